#pragma once

// Probes of the relay node: ICMP echo requests sent through the tunnel once a second, and
// the window of their results from which node ping, loss and jitter are derived.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace pomu::engine {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kProbeBytes = 1380;
// Identifier of our echo requests; a reply must carry it to count as a probe reply.
inline constexpr std::array<std::uint8_t, 2> kProbeIdentifier = {0x5B, 0x01};
inline constexpr std::size_t kProbeWindow = 60;
inline constexpr auto kProbeExpiry = std::chrono::seconds(2);

class ProbeTracker {
 public:
  // Takes the next sequence number (the first probe carries 1; wraps to 0 after 65535) and
  // records the probe as pending from `now`.
  std::uint16_t start_probe(Instant now);

  // An echo reply: completes the oldest pending probe with this sequence. Unknown sequences
  // (late, duplicate, stray) are ignored.
  void on_reply(std::uint16_t sequence, Instant at);

  // Turns probes sent 2 s or more before `now` into lost results, oldest first.
  void expire(Instant now);

  // Lost results among the last 30, in percent; 0 without results.
  float loss_percent() const;
  // Average of the most recent up to 3 answered results among the last 5.
  std::optional<float> node_ping() const;
  // Mean absolute difference of consecutive answered results among the last 30.
  float jitter() const;
  // At least 5 results, and the last 5 all lost.
  bool last_five_lost() const;
  // Lost results in the whole window.
  std::size_t lost_in_window() const;

  const std::deque<std::optional<float>>& results() const { return results_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::uint16_t sequence;
    Instant sent;
  };
  void push_result(std::optional<float> rtt_ms);

  std::deque<Pending> pending_;
  std::deque<std::optional<float>> results_;  // absent = lost
  std::uint16_t next_sequence_ = 0;
};

// The 1,380-byte IPv4 echo request to the node with both checksums filled in.
std::vector<std::uint8_t> build_probe_packet(std::array<std::uint8_t, 4> source,
                                             std::array<std::uint8_t, 4> node,
                                             std::uint16_t sequence);

// Milliseconds from `from` to `to` as f32, 0 when `to` lies before `from`.
float elapsed_ms(Instant from, Instant to);

}  // namespace pomu::engine
