/*
 * RouteSocket sends one request at a time through libmnl and hands each reply message to a
 * callback until libmnl reports the dump or answer is over; RouteWatch is a nonblocking raw socket
 * joined to rtnetlink multicast groups and drained in bounded reads. A RouteSocket request is
 * built by start() in the socket's own buffer and then passed to run(), which sends it and reuses
 * that same buffer for replies.
 */
#include "platform/netlink_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace pomu::platform::netlink {

// The kernel picks the port id at bind (MNL_SOCKET_AUTOPID); run() passes it to mnl_cb_run so
// replies addressed elsewhere are rejected.
Result<RouteSocket> RouteSocket::open() {
  std::unique_ptr<mnl_socket, Closer> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return fail(os_error(errno));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(os_error(errno));
  const std::uint32_t port = mnl_socket_get_portid(socket.get());
  return RouteSocket(std::move(socket), port);
}

// Each call overwrites buffer_ from its start and takes a fresh sequence number, so only the
// latest request can be run.
nlmsghdr* RouteSocket::start(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | flags;
  header->nlmsg_seq = sequence_++;
  return header;
}

int RouteSocket::run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each) {
  // Copied before receiving, because the replies are read into buffer_, the same memory that holds
  // the request.
  const std::uint32_t sequence = request->nlmsg_seq;
  if (mnl_socket_sendto(socket_.get(), request, request->nlmsg_len) < 0) return errno;
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(message);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_.get(), buffer_.data(), buffer_.size());
    if (n < 0) return errno;
    // MNL_CB_OK means more reply messages may follow, so the loop reads again; libmnl checks each
    // message's sequence and port against this request's.
    const int result = mnl_cb_run(buffer_.data(), static_cast<std::size_t>(n), sequence, port_,
                                  callback, const_cast<void*>(static_cast<const void*>(&each)));
    // A failure reported without errno set becomes EPROTO, so run() never returns 0 for an error.
    if (result == MNL_CB_ERROR) return errno ? errno : EPROTO;
    if (result == MNL_CB_STOP) return 0;
  }
}

Result<RouteWatch> RouteWatch::open(std::initializer_list<unsigned> groups, int buffer) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fail(os_error(errno));
  // Past the system's limit for others where the process may (root); within it otherwise.
  if (buffer > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  // A zero nl_pid lets the kernel assign the port.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail(os_error(errno));
  }
  for (const unsigned group : groups) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return fail(os_error(errno));
    }
  }
  return RouteWatch(std::move(fd));
}

bool RouteWatch::take(const std::function<void(const nlmsghdr*)>& each, std::size_t reads) {
  bool complete = true;
  alignas(nlmsghdr) char buffer[8192];
  for (std::size_t read = 0; read < reads; ++read) {
    // MSG_TRUNC makes recv report the datagram's full length, so a result larger than the buffer
    // shows the excess was discarded.
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n > static_cast<ssize_t>(sizeof buffer)) {
      complete = false;  // cut short: it cannot be read
      continue;
    }
    if (n >= 0) {
      int left = static_cast<int>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(m, left);
           m = mnl_nlmsg_next(m, &left)) {
        each(m);
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return complete;
    // ENOBUFS: announcements were lost (the next ones are read as usual). Anything else:
    // the watch cannot be trusted.
    if (errno != ENOBUFS) return false;
    complete = false;
  }
  return complete;
}

}  // namespace pomu::platform::netlink
