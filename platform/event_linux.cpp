#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/event.h"

namespace pomu::platform {

Result<Event> Event::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(os_error(errno));
  if (fd == 0) {
    // 0 is the "no event" handle of SET_EVENT; keep the event off it.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int error = errno;
    ::close(fd);
    if (moved < 0) return fail(os_error(error));
    fd = moved;
  }
  return Event(fd);
}

Event::Event(Event&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Event::set() {
  const std::uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) == sizeof one) return {};
  // A full counter means signalled already.
  if (errno == EAGAIN) return {};
  return fail(os_error(errno));
}

Result<void> Event::reset() {
  std::uint64_t count = 0;
  if (::read(fd_, &count, sizeof count) == sizeof count) return {};
  if (errno == EAGAIN) return {};  // not signalled
  return fail(os_error(errno));
}

Result<bool> Event::wait(std::chrono::milliseconds timeout) const {
  // poll() leaves the counter alone, so the event stays signalled for every waiter.
  pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
  const long long ms = std::max<long long>(0, timeout.count());
  const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, INT32_MAX)));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return fail(os_error(errno));
  }
  return ready > 0;
}

std::uint64_t Event::native_handle() const { return static_cast<std::uint64_t>(fd_); }

}  // namespace pomu::platform
