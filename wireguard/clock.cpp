/*
 * Supplies the real Clock, monotonic time from steady_clock and wall time from system_clock,
 * through one shared instance.
 */
#include "wireguard/clock.h"

namespace pomu::wg {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::chrono::nanoseconds wall() const override {
    return std::chrono::system_clock::now().time_since_epoch();
  }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static, created on first call and then shared.
  static const SystemClock clock;
  return clock;
}

}  // namespace pomu::wg
