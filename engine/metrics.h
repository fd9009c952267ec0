#pragma once

// The engine's clock: WireGuard timers every 100 ms, probes, connection state, link assist,
// status and history every second, the network check every 3 s, housekeeping every 5 s.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/probes.h"
#include "records/status.h"

namespace pomu::engine {

inline constexpr std::size_t kHistoryCapacity = 900;
// Link assist stays wanted until the probe window has been free of losses this long.
inline constexpr auto kLinkAssistQuiet = std::chrono::seconds(120);

struct LinkAssistState {
  std::optional<Instant> quiet_since;
  bool wanted = false;
};

// One second's link-assist decision from the lost probes of the window; returns `wanted`.
bool decide_link_assist(LinkAssistState& state, std::size_t lost, Instant now);

// A handshake younger than this, with probes still answered, counts as connected.
inline constexpr std::uint64_t kHandshakeFreshS = 180;

// One second's connection state. Connecting holds until the first good second; after that a
// bad second is Reconnecting, never Connecting again.
records::SessionState next_session_state(records::SessionState previous,
                                         std::optional<std::uint64_t> handshake_age_s,
                                         bool last_five_lost);

// "Connecting", "Connected", "Reconnecting": the names the status line prints.
const char* state_name(records::SessionState state);

struct EngineShared;

// What the metrics thread carries from one second to the next.
struct MetricsRun {
  std::uint64_t seconds = 0;  // completed per-second steps
  std::uint64_t last_tx = 0;  // totals one second earlier, for the rates
  std::uint64_t last_rx = 0;
};

// Body of the metrics thread: returns once the running flag is found clear.
void metrics_loop(EngineShared& shared);

// One per-second step at monotonic `now` and wall-clock `t_ms` (Unix milliseconds).
void metrics_second(EngineShared& shared, MetricsRun& run, Instant now, std::uint64_t t_ms);

// A fixed-capacity ring, oldest first; a push into a full ring drops the oldest.
template <class T>
class HistoryRing {
 public:
  explicit HistoryRing(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }

  void push(T item) {
    if (capacity_ == 0) return;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }

  std::vector<T> copy() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
      out.push_back(items_[(head_ + i) % items_.size()]);
    return out;
  }

  std::size_t size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest item once the ring is full
  std::vector<T> items_;
};

}  // namespace pomu::engine
