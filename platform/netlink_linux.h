#pragma once

// A NETLINK_ROUTE socket for one question at a time (libmnl), shared by the route queries
// and the packet-filter stand-in, and a watch on the kernel's announcements of changed
// links, routes, neighbours and routing rules. Linux only; included by *_linux.cpp files.

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::netlink {

class RouteSocket {
 public:
  // Failure: the system's error.
  static Result<RouteSocket> open();

  // Starts a request of `type` with `flags` (NLM_F_REQUEST is added) in the socket's buffer.
  nlmsghdr* start(std::uint16_t type, std::uint16_t flags);

  // Sends the request started last and hands every reply message to `each` until the
  // kernel says it is done. Returns 0 or the system's error number.
  int run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each);

 private:
  struct Closer {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
  };
  RouteSocket(std::unique_ptr<mnl_socket, Closer> socket, std::uint32_t port)
      : socket_(std::move(socket)), port_(port), buffer_(32768) {}

  std::unique_ptr<mnl_socket, Closer> socket_;
  std::uint32_t port_ = 0;
  std::uint32_t sequence_ = 1;
  std::vector<char> buffer_;
};

// Listens to the kernel's announcements on rtnetlink groups (RTNLGRP_*: changed links,
// routes, neighbour entries, routing rules) in this network namespace, so that what was read
// from those tables is read again, or put back, only when it may have changed, not at every
// turn of a timer.
class RouteWatch {
 public:
  // With room for `buffer` bytes of announcements waiting (0: the system's default). Failure:
  // the system's error.
  static Result<RouteWatch> open(std::initializer_list<unsigned> groups, int buffer = 0);

  // Readable while announcements wait (for an epoll set).
  int fd() const { return fd_.get(); }

  // Hands the announcements waiting to `each`, those of at most `reads` reads of the socket
  // (the rest stay for the next call); never waits itself. False when announcements were
  // lost because too many came at once (or the watch failed): anything may have changed.
  bool take(const std::function<void(const nlmsghdr*)>& each, std::size_t reads = SIZE_MAX);

 private:
  explicit RouteWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pomu::platform::netlink
