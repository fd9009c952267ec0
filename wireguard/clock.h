#pragma once

// The time a tunnel reads: a monotonic clock for its timers and the wall clock for the
// TAI64N timestamps of handshake initiations. Injected so that tests drive the timers
// without sleeping.

#include <chrono>

namespace pomu::wg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Any fixed origin; never goes backwards.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  // Since the Unix epoch. Only used for handshake timestamps.
  virtual std::chrono::nanoseconds wall() const = 0;
};

// The process's steady and system clocks.
const Clock& system_clock();

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds wall_start = std::chrono::hours(24 * 365 * 50))
      : wall_start_(wall_start) {}

  std::chrono::nanoseconds monotonic() const override { return now_; }
  std::chrono::nanoseconds wall() const override { return wall_start_ + now_; }

  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  std::chrono::nanoseconds wall_start_;
  std::chrono::nanoseconds now_{std::chrono::seconds(1)};
};

}  // namespace pomu::wg
