#pragma once

// One WireGuard peer session: the handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), transport
// data, replay protection, cookies and the protocol's timers, for exactly one peer. No
// sockets and no threads: the caller moves datagrams and serialises every call (the engine
// holds its peer lock around each one).
//
// How the engine's tunnel uses it:
//
//   create a peer session     Tunnel::create(PeerConfig{private_key, peer_public, preshared,
//                                            persistent_keepalive, index})
//                             (`guard_handshakes` on: cookies and a rate limit under load)
//   encapsulate               tunnel.encapsulate(ip_packet, out)
//   decapsulate               tunnel.decapsulate(datagram, out); after a kWriteToNetwork
//                             result, call tunnel.decapsulate({}, out) again and send each
//                             further kWriteToNetwork until another kind comes back
//   handshake initiation      tunnel.format_handshake_initiation(out, /*force=*/false)
//   update timers             tunnel.update_timers(out)
//   statistics                tunnel.time_since_last_handshake() (or stats())
//
// Results: a `TunnelResult` of one kind. `kWriteToNetwork` holds a datagram to send to the
// peer, `kWriteToTunnelV4` / `kWriteToTunnelV6` a decrypted IP packet (padding removed);
// both are spans into the caller's `out` buffer and valid until it is reused. `kDone` means
// nothing to do, `kError` carries a `TunnelError`. Nothing on the data path allocates:
// `out` must hold the result (an encapsulated packet needs packet size + 32 bytes, rounded
// up to 16 for the padding; 65,536 bytes always suffice) or the call yields
// `TunnelError::kBufferTooSmall`.
//
// Packets passed to `encapsulate` while no session key is usable are queued (up to
// `kMaxQueuedPackets`, oldest dropped first) and a handshake is started if none is under
// way; they come out, encrypted, from the empty `decapsulate` calls that follow the
// handshake's completion. `update_timers` also sends queued packets once a session is
// usable, one per call.
//
// `update_timers` yields `TunnelError::kConnectionExpired` when the handshake was retried
// for REKEY_ATTEMPT_TIME (90 s) without an answer; the session then stays idle until the
// caller sends data or asks for an initiation again (the engine does the latter at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "wireguard/clock.h"
#include "wireguard/keys.h"
#include "wireguard/types.h"

namespace pomu::wg {

struct TunnelResult {
  enum class Kind : std::uint8_t {
    kDone,
    kWriteToNetwork,
    kWriteToTunnelV4,
    kWriteToTunnelV6,
    kError,
  };

  Kind kind = Kind::kDone;
  std::span<std::uint8_t> bytes;  // the datagram or packet, inside the caller's buffer
  TunnelError error = TunnelError::kInvalidMessage;  // meaningful for kError only

  static TunnelResult done() { return {}; }
  static TunnelResult failure(TunnelError e) { return {Kind::kError, {}, e}; }
  static TunnelResult network(std::span<std::uint8_t> b) { return {Kind::kWriteToNetwork, b}; }
};

struct PeerConfig {
  SecretKey private_key;  // our static private key
  PublicKey peer_public;  // the peer's static public key
  std::optional<SecretKey> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 or absent: off
  // Session index, 24 bits (higher bits must be zero). Our on-wire indices are
  // (index << 8) | n, with n counting handshakes, so several sessions can share a socket
  // and tell their datagrams apart by index >> 8.
  std::uint32_t index = 0;
  // When set and returning true, handshake messages without a valid mac2 are answered
  // with a cookie reply instead of being processed. Empty: never under load by this test.
  std::function<bool()> under_load;
  // Guards against handshake floods on its own (see load_guard.h): looks at no more than
  // 1,024 handshake messages a second, counts those with a valid mac1, and while more
  // arrive than a peer sends, answers those without mac2 with cookie replies and lets
  // those with mac2 pass at 20 a second per source. Off: only `under_load` decides, and
  // nothing is dropped for its rate.
  bool guard_handshakes = false;
};

struct TunnelStats {
  std::optional<std::chrono::nanoseconds> time_since_last_handshake;
  std::uint64_t tx_bytes = 0;  // datagram bytes produced by encapsulate (transport only)
  std::uint64_t rx_bytes = 0;  // datagram bytes accepted by decapsulate (transport only)
  std::uint64_t handshakes_completed = 0;
};

class TunnelImpl;

class Tunnel {
 public:
  // Fails when the peer's public key is a low-order point (no shared secret) or the index
  // does not fit 24 bits. `clock` must outlive the tunnel.
  static Result<std::unique_ptr<Tunnel>> create(PeerConfig config,
                                                const Clock& clock = system_clock());
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Encrypts one IP packet for the peer, or queues it (and may yield a handshake
  // initiation instead) while no session key is usable. An empty packet is a keepalive.
  TunnelResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

  // Handles one datagram from the peer. `source` is the sender's address in any stable
  // byte form (IP and port); it only matters for cookies under load and may be empty.
  // An empty datagram yields the next queued datagram to send, if any (see above).
  TunnelResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                           std::span<const std::uint8_t> source = {});

  // A handshake initiation. Not forced: yields kDone when a handshake message (initiation
  // or response) went out less than REKEY_TIMEOUT ago. Forced: always a new one.
  TunnelResult format_handshake_initiation(std::span<std::uint8_t> out, bool force = false);

  // Runs the protocol's timers: retransmitted initiations, rekeying, keepalives,
  // persistent keepalive, expiry of old keys. Call it often (every 100 ms or so).
  TunnelResult update_timers(std::span<std::uint8_t> out);

  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;
  TunnelStats stats() const;

  // TEST ONLY: called with the keys of every handshake this side starts or answers.
  void set_key_log_hook_for_testing(KeyLogHook hook);

 private:
  friend class TunnelTestAccess;  // unit tests reach the internals (counters) through it
  explicit Tunnel(std::unique_ptr<TunnelImpl> impl);
  std::unique_ptr<TunnelImpl> impl_;
};

}  // namespace pomu::wg
