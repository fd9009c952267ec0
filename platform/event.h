#pragma once

// A manual-reset event, as CreateEvent(manual reset, not signalled) gives on Windows: once
// set it stays set, waking every waiter, until reset. The packet-filter device signals it
// when packets arrive, once SET_EVENT has bound it (see native_handle()).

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

  // The handle that the packet-filter device's SET_EVENT takes; never 0, which SET_EVENT
  // reads as "unbind". What it is made of is the system's own (see its source).
  std::uint64_t native_handle() const;

 private:
  struct State;  // the system's objects, defined by each system's source
  explicit Event(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pomu::platform
