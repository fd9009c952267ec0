#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/event.h"

namespace pomu::platform {

namespace {

// Keeps a descriptor off 0, so that no handle half reads as "no event".
int off_zero(int fd) {
  if (fd != 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

}  // namespace

Result<Event> Event::create() {
  const int counter = off_zero(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (counter < 0) return fail(os_error(errno));
  const int set = off_zero(::epoll_create1(EPOLL_CLOEXEC));
  if (set < 0) {
    const int error = errno;
    ::close(counter);
    return fail(os_error(error));
  }
  Event event(counter, set);
  epoll_event entry{.events = EPOLLIN, .data = {.u64 = 0}};
  if (::epoll_ctl(set, EPOLL_CTL_ADD, counter, &entry) < 0) return fail(os_error(errno));
  return event;
}

Event::Event(Event&& other) noexcept
    : counter_(std::exchange(other.counter_, -1)), set_(std::exchange(other.set_, -1)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    close();
    counter_ = std::exchange(other.counter_, -1);
    set_ = std::exchange(other.set_, -1);
  }
  return *this;
}

Event::~Event() { close(); }

void Event::close() {
  if (counter_ >= 0) ::close(counter_);
  if (set_ >= 0) ::close(set_);
  counter_ = set_ = -1;
}

Result<void> Event::set() {
  const std::uint64_t one = 1;
  if (::write(counter_, &one, sizeof one) == sizeof one) return {};
  // A full counter means signalled already.
  if (errno == EAGAIN) return {};
  return fail(os_error(errno));
}

Result<void> Event::reset() {
  std::uint64_t count = 0;
  if (::read(counter_, &count, sizeof count) == sizeof count) return {};
  if (errno == EAGAIN) return {};  // not signalled
  return fail(os_error(errno));
}

Result<bool> Event::wait(std::chrono::milliseconds timeout) const {
  // Everything in the set is level-triggered and epoll_wait consumes nothing, so the event
  // stays signalled for every waiter.
  epoll_event ready{};
  const auto ms = std::clamp<long long>(timeout.count(), 0, INT32_MAX);
  const int n = ::epoll_wait(set_, &ready, 1, static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return false;
    return fail(os_error(errno));
  }
  return n > 0;
}

std::uint64_t Event::native_handle() const {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(counter_)) << 32) |
         static_cast<std::uint32_t>(set_);
}

}  // namespace pomu::platform
