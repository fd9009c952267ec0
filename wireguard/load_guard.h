#pragma once

// Protection against a flood of handshake messages. Each initiation or response with a
// valid mac1 costs a Diffie-Hellman before it can be judged, and mac1 only proves that the
// sender knows our public key. So the session counts these messages: when more arrive in
// one interval than a peer ever sends, it is under load for a while, and then
//   - a message without a valid mac2 is answered with a cookie reply and not processed
//     (a peer that can receive at its address comes back with the cookie), and
//   - a message with a valid mac2 passes only within its source's rate.
// The same rules and limits as wireguard-go, which measures load by the backlog of
// handshake messages waiting for its workers; a session here has no backlog of its own,
// so the count per interval stands in for it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

namespace pomu::wg {

// Handshake messages per interval above which the session is under load. A peer sends one
// handshake message per REKEY_TIMEOUT (5 s) at most, so a legitimate exchange stays far
// below it.
inline constexpr std::uint32_t kLoadThreshold = 16;
inline constexpr std::chrono::nanoseconds kLoadInterval = std::chrono::seconds(1);
// Handshake messages looked at per interval at most, as wireguard-go's queue of handshake
// messages holds 1,024: past it a message is dropped before any cryptography, so a flood
// costs the receiving thread little more than the receive itself.
inline constexpr std::uint32_t kMaxHandshakesPerInterval = 1024;
// How long the session stays under load after the interval that crossed the threshold.
inline constexpr std::chrono::nanoseconds kUnderLoadAfterTime = std::chrono::seconds(1);
// Per source while under load: a token bucket of 20 messages a second, 5 at once.
inline constexpr std::uint32_t kSourcePacketsPerSecond = 20;
inline constexpr std::uint32_t kSourcePacketsBurstable = 5;
// Sources remembered at once; idle ones are forgotten first, and a full table of busy
// ones refuses newcomers (a flood of forged addresses must not grow it).
inline constexpr std::size_t kMaxSources = 4096;

class LoadGuard {
 public:
  using Time = std::chrono::nanoseconds;

  // Whether one more handshake message may be looked at in this interval (counted).
  bool admit(Time now);

  // Counts one handshake message that passed mac1; returns whether the session is now
  // under load.
  bool on_handshake_message(Time now);
  bool under_load(Time now) const;

  // Whether a message from `source` (any stable byte form of its address, up to 18
  // bytes: IPv6 and port) may be processed now; takes one token when it may.
  bool allow(std::span<const std::uint8_t> source, Time now);

  std::size_t sources() const { return sources_.size(); }

 private:
  struct Key {
    std::array<std::uint8_t, 18> bytes{};
    std::uint8_t size = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Bucket {
    Time last{};
    std::int64_t tokens = 0;  // nanoseconds of refill; one message costs 1 s / rate
  };

  Time interval_start_{};
  std::uint32_t in_interval_ = 0;
  bool counted_ = false;
  Time admit_start_{};
  std::uint32_t admitted_ = 0;
  bool admitting_ = false;
  std::optional<Time> under_load_until_;
  std::unordered_map<Key, Bucket, KeyHash> sources_;
};

}  // namespace pomu::wg
