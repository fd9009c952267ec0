#include "platform/netlink_linux.h"

#include <linux/netlink.h>

#include <cerrno>
#include <ctime>

namespace pomu::platform::netlink {

Result<RouteSocket> RouteSocket::open() {
  std::unique_ptr<mnl_socket, Closer> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return fail(os_error(errno));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(os_error(errno));
  const std::uint32_t port = mnl_socket_get_portid(socket.get());
  return RouteSocket(std::move(socket), port);
}

nlmsghdr* RouteSocket::start(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | flags;
  header->nlmsg_seq = sequence_++;
  return header;
}

int RouteSocket::run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each) {
  const std::uint32_t sequence = request->nlmsg_seq;
  if (mnl_socket_sendto(socket_.get(), request, request->nlmsg_len) < 0) return errno;
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(message);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_.get(), buffer_.data(), buffer_.size());
    if (n < 0) return errno;
    const int result = mnl_cb_run(buffer_.data(), static_cast<std::size_t>(n), sequence, port_,
                                  callback, const_cast<void*>(static_cast<const void*>(&each)));
    if (result == MNL_CB_ERROR) return errno ? errno : EPROTO;
    if (result == MNL_CB_STOP) return 0;
  }
}

}  // namespace pomu::platform::netlink
