#pragma once

// The one owner of a Linux descriptor in platform/: closes it exactly once, moves, never
// copies. Only Linux sources include it; the portable headers keep their descriptors in
// state that each system's source defines.

#include <unistd.h>

#include <memory>
#include <utility>

namespace pomu::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The descriptor in the state of a portable object (a member `fd`); -1 when the object was
// moved from and has no state, so that its calls fail as on a closed descriptor.
template <class State>
int fd_of(const std::unique_ptr<State>& state) {
  return state ? state->fd.get() : -1;
}

}  // namespace pomu::platform
