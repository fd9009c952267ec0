#pragma once

// Types the session's parts share with its callers: the per-packet error, the key-log hook
// and the sizes of the queue and of a datagram. The internals (handshake, queue) include this
// and not the public tunnel.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "wireguard/keys.h"

namespace pomu::wg {

// Why a call produced no datagram or packet. Per-packet failures are a plain enum, so that
// the data path never allocates an error text.
enum class TunnelError : std::uint8_t {
  kBufferTooSmall,       // `out` cannot hold the result
  kInvalidPacket,        // encapsulate: not an IPv4 or IPv6 packet / decapsulate: bad inner packet
  kInvalidMessage,       // unknown type or wrong length for its type
  kInvalidMac,           // mac1 (or, under load, mac2) does not match
  kUnknownIndex,         // the receiver index names no handshake or keypair of ours
  kDecryptionFailed,     // AEAD authentication failed
  kWrongPeer,            // an initiation from a static key that is not our peer
  kStaleTimestamp,       // an initiation whose timestamp is not newer than the last one
  kHandshakeFlood,       // handshake messages arriving faster than we accept or look at them
  kReplayed,             // a transport counter already seen or left behind by the window
  kExpired,              // the keypair is older than REJECT_AFTER_TIME or used up
  kNoSession,            // no usable keypair
  kHandshakeInProgress,  // the peer answered an initiation we no longer wait for
  kConnectionExpired,    // update_timers: the handshake was given up after 90 s
};

std::string_view to_string(TunnelError error);

// The keys one handshake used, for a test tool's key log (tshark's WireGuard dissector).
// TEST ONLY: the service never installs this hook.
struct HandshakeKeys {
  std::span<const std::uint8_t, kKeySize> local_static_private;
  std::span<const std::uint8_t, kKeySize> remote_static_public;
  std::span<const std::uint8_t, kKeySize> local_ephemeral_private;
  std::span<const std::uint8_t, kKeySize> preshared;  // all zero when none is set
};
using KeyLogHook = std::function<void(const HandshakeKeys&)>;

inline constexpr std::size_t kMaxQueuedPackets = 128;
inline constexpr std::size_t kMaxDatagramSize = 65'536;

}  // namespace pomu::wg
