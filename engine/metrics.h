#pragma once

// What the metrics thread (engine/metrics_thread.h) decides each second, apart from the
// run's shared state: link assist, the connection state and its name, and the history ring.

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
inline bool decide_link_assist(LinkAssistState& state, std::size_t lost, Instant now) {
  if (lost >= 2) {
    state.wanted = true;
    state.quiet_since.reset();
  } else if (lost == 1) {
    // One loss in the window restarts the quiet stretch without switching anything.
    state.quiet_since.reset();
  } else if (state.wanted) {
    if (!state.quiet_since) state.quiet_since = now;
    if (now > *state.quiet_since && now - *state.quiet_since >= kLinkAssistQuiet) {
      state.wanted = false;
      state.quiet_since.reset();
    }
  }
  return state.wanted;
}

// A handshake younger than this, with probes still answered, counts as connected.
inline constexpr std::uint64_t kHandshakeFreshS = 180;

// One second's connection state. Connecting holds until the first good second; after that a
// bad second is Reconnecting, never Connecting again.
inline records::SessionState next_session_state(records::SessionState previous,
                                                std::optional<std::uint64_t> handshake_age_s,
                                                bool last_five_lost) {
  using records::SessionState;
  if (handshake_age_s && *handshake_age_s < kHandshakeFreshS && !last_five_lost) {
    return SessionState::Connected;
  }
  return previous == SessionState::Connecting ? SessionState::Connecting
                                              : SessionState::Reconnecting;
}

// "Connecting", "Connected", "Reconnecting": the names the status line prints.
inline const char* state_name(records::SessionState state) {
  switch (state) {
    case records::SessionState::Connecting:
      return "Connecting";
    case records::SessionState::Connected:
      return "Connected";
    case records::SessionState::Reconnecting:
      return "Reconnecting";
  }
  return "Connecting";
}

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
