#pragma once

// A value under its own mutex: the only way to the value is `with`, which holds the lock for
// the duration of one call.

#include <mutex>
#include <utility>

namespace pomu {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs `f` on the value with the lock held, for the duration of the call only.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  mutable T value_;
};

}  // namespace pomu
