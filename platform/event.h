#pragma once

// A manual-reset event, as CreateEvent(manual reset, not signalled) gives on Windows: once
// set it stays set, waking every waiter, until reset. Built on an eventfd whose counter is
// the state (non-zero = signalled), so a device can signal it by writing to the descriptor.

#include <chrono>
#include <cstdint>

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

  // The handle that the packet-filter device's SET_EVENT takes: the eventfd's number
  // (never 0, which SET_EVENT reads as "unbind").
  std::uint64_t native_handle() const;

 private:
  explicit Event(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pomu::platform
