// The event on Linux: an eventfd (its counter is the set/reset state) inside an epoll set. A
// device that signals the event on packet arrival may also put its own descriptor into the
// set (level-triggered): the event then also counts as signalled while that descriptor is
// readable, so the kernel itself wakes the waiter when packets are queued, with no thread in
// between. A reset clears only the set/reset state. The native handle carries the eventfd's
// number in its upper 32 bits and the epoll set's in the lower.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/event.h"
#include "platform/unique_fd_linux.h"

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

// The descriptors of an event; -1 once it was moved from, so that its calls fail as on a
// closed descriptor.
template <class State>
int counter(const std::unique_ptr<State>& state) {
  return state ? state->counter.get() : -1;
}
template <class State>
int epoll_set(const std::unique_ptr<State>& state) {
  return state ? state->set.get() : -1;
}

}  // namespace

struct Event::State {
  UniqueFd counter;  // eventfd
  UniqueFd set;      // epoll
};

Result<Event> Event::create() {
  UniqueFd counter(off_zero(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!counter) return fail(os_error(errno));
  UniqueFd set(off_zero(::epoll_create1(EPOLL_CLOEXEC)));
  if (!set) return fail(os_error(errno));
  epoll_event entry{.events = EPOLLIN, .data = {.u64 = 0}};
  if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, counter.get(), &entry) < 0) {
    return fail(os_error(errno));
  }
  return Event(std::make_unique<State>(State{std::move(counter), std::move(set)}));
}

Event::Event(std::unique_ptr<State> state) : state_(std::move(state)) {}
Event::Event(Event&& other) noexcept = default;
Event& Event::operator=(Event&& other) noexcept = default;
Event::~Event() = default;

Result<void> Event::set() {
  const std::uint64_t one = 1;
  if (::write(counter(state_), &one, sizeof one) == sizeof one) return {};
  // A full counter means signalled already.
  if (errno == EAGAIN) return {};
  return fail(os_error(errno));
}

Result<void> Event::reset() {
  std::uint64_t count = 0;
  if (::read(counter(state_), &count, sizeof count) == sizeof count) return {};
  if (errno == EAGAIN) return {};  // not signalled
  return fail(os_error(errno));
}

Result<bool> Event::wait(std::chrono::milliseconds timeout) const {
  // Everything in the set is level-triggered and epoll_wait consumes nothing, so the event
  // stays signalled for every waiter.
  epoll_event ready{};
  const auto ms = std::clamp<long long>(timeout.count(), 0, INT32_MAX);
  const int n = ::epoll_wait(epoll_set(state_), &ready, 1, static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return false;
    return fail(os_error(errno));
  }
  return n > 0;
}

std::uint64_t Event::native_handle() const {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(counter(state_))) << 32) |
         static_cast<std::uint32_t>(epoll_set(state_));
}

}  // namespace pomu::platform
