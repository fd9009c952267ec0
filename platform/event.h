#pragma once

// A manual-reset event, as CreateEvent(manual reset, not signalled) gives on Windows: once
// set it stays set, waking every waiter, until reset.
//
// Built on an eventfd (its counter is the set/reset state) inside an epoll set. A device
// that signals the event on packet arrival may also put its own descriptor into the set
// (level-triggered): the event then also counts as signalled while that descriptor is
// readable, so the kernel itself wakes the waiter when packets are queued, with no thread in
// between. A reset clears only the set/reset state.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace pomu::platform {

class Event {
 public:
  // A new event, not signalled. Failure: the system's error.
  static Result<Event> create();

  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  Result<void> set();
  Result<void> reset();
  // True when the event is (or becomes) signalled within `timeout`; false on time-out.
  // Does not reset it.
  Result<bool> wait(std::chrono::milliseconds timeout) const;

  // The handle that the packet-filter device's SET_EVENT takes: the eventfd's number in the
  // upper 32 bits, the epoll set's in the lower (never 0, which SET_EVENT reads as "unbind").
  std::uint64_t native_handle() const;

 private:
  struct State;  // the system's objects, defined by each system's source
  explicit Event(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pomu::platform
