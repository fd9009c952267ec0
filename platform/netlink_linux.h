#pragma once

// A NETLINK_ROUTE socket for one question at a time (libmnl), shared by the route queries
// and the packet-filter stand-in, and a watch on the kernel's announcements of changed
// routes and neighbours. Linux only; included by *_linux.cpp files.

#include <libmnl/libmnl.h>

#include <cstdint>
#include <functional>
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

// Listens to the kernel's announcements of changed routes (IPv4 and IPv6) and neighbour
// entries in this network namespace, so that what was read from those tables is read again
// only when it may have changed, not at every turn of a timer.
class RouteWatch {
 public:
  // Failure: the system's error.
  static Result<RouteWatch> open();

  // Whether an announcement that `matters` was made since the last call (or announcements
  // were lost because too many came at once). Takes every announcement waiting; never waits
  // itself.
  bool changed(const std::function<bool(const nlmsghdr*)>& matters);

 private:
  explicit RouteWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pomu::platform::netlink
