#pragma once

// The Noise_IKpsk2 handshake of WireGuard for one peer, both roles, and the transport
// keypairs it derives.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/blake2s.h"
#include "wireguard/keys.h"
#include "wireguard/replay.h"
#include "wireguard/types.h"
#include "wireguard/wire_format.h"

namespace pomu::wg {

using Timestamp = std::array<std::uint8_t, kTimestampSize>;

// TAI64N of a Unix time, with the nanoseconds rounded down to 2^24 ns so the timestamp
// does not reveal the sender's clock more finely than needed.
Timestamp tai64n(std::chrono::nanoseconds unix_time);

struct Keypair {
  ~Keypair();

  Hash send_key{};
  Hash receive_key{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  std::chrono::nanoseconds created{};
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
};

class Handshake {
 public:
  enum class State : std::uint8_t { kNone, kInitiationSent, kInitiationConsumed };

  Handshake(const SecretKey& private_key, const PublicKey& peer_public,
            const std::optional<SecretKey>& preshared);
  ~Handshake();

  // False when the peer's key gives no shared secret.
  bool valid() const { return static_static_ok_; }
  State state() const { return state_; }
  std::uint32_t local_index() const { return local_index_; }
  const PublicKey& our_public() const { return our_public_; }

  // Writes an initiation (without macs) into `out` (initiation::kSize bytes).
  void create_initiation(std::span<std::uint8_t> out, std::uint32_t local_index,
                         const Timestamp& timestamp, const KeyLogHook& hook);

  // Responder: reads an initiation whose macs were checked. On success the handshake waits
  // for create_response.
  std::optional<TunnelError> consume_initiation(std::span<const std::uint8_t> message,
                                                std::chrono::nanoseconds now);

  // Responder: writes the response (without macs) into `out` and returns its keypair.
  std::unique_ptr<Keypair> create_response(std::span<std::uint8_t> out, std::uint32_t local_index,
                                           std::chrono::nanoseconds now, const KeyLogHook& hook);

  // Initiator: reads a response whose macs were checked; its keypair on success.
  std::unique_ptr<Keypair> consume_response(std::span<const std::uint8_t> message,
                                            std::chrono::nanoseconds now, TunnelError& error);

  // Forgets the handshake in progress (keys wiped).
  void clear();

 private:
  std::unique_ptr<Keypair> derive(bool initiator, std::chrono::nanoseconds now);
  // A fresh ephemeral key pair for the message being written; returns its public half.
  PublicKey new_ephemeral(const KeyLogHook& hook);

  SecretKey private_key_;
  PublicKey our_public_{};
  PublicKey peer_public_;
  SecretKey preshared_;
  Hash static_static_{};  // DH(our static, peer static), fixed for the peer
  bool static_static_ok_ = false;
  Hash initial_chain_{};  // HASH(construction)
  // HASH(HASH(HASH(construction) || identifier) || responder's static public key), for
  // handshakes we start and for those the peer starts.
  Hash initial_hash_to_peer_{};
  Hash initial_hash_to_us_{};

  State state_ = State::kNone;
  Hash chain_{};
  Hash hash_{};
  SecretKey ephemeral_private_;
  PublicKey remote_ephemeral_{};
  std::uint32_t local_index_ = 0;
  std::uint32_t remote_index_ = 0;

  Timestamp last_timestamp_{};  // newest initiation timestamp accepted from the peer
  std::optional<std::chrono::nanoseconds> last_initiation_consumed_;
};

}  // namespace pomu::wg
