#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/udp_socket.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {

struct UdpSocket::State {
  UniqueFd fd;
};

namespace {

sockaddr_in to_sockaddr(const UdpEndpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.port);
  std::memcpy(&sa.sin_addr, endpoint.address.data(), 4);
  return sa;
}

UdpEndpoint from_sockaddr(const sockaddr_in& sa) {
  UdpEndpoint endpoint;
  std::memcpy(endpoint.address.data(), &sa.sin_addr, 4);
  endpoint.port = ntohs(sa.sin_port);
  return endpoint;
}

Result<void> check(int rc) {
  if (rc < 0) return fail(os_error(errno));
  return {};
}

std::expected<std::size_t, ReceiveError> receive_result(ssize_t n) {
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = errno;
  const bool transient = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ||
                         code == EINTR || code == ECONNREFUSED || code == ECONNRESET;
  return std::unexpected(ReceiveError{transient, os_error(code)});
}

Result<void> set_int_option(int fd, int option, int value) {
  return check(::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value));
}

// The plain option is capped at net.core.[rw]mem_max without a word; the forcing one lifts
// the cap for a privileged process. The kernel doubles what it stores (for its own
// bookkeeping) and reports the doubled size.
Result<std::size_t> set_buffer(int fd, int force_option, int option, std::size_t bytes) {
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX / 2));
  if (!set_int_option(fd, force_option, value)) {
    if (auto r = set_int_option(fd, option, value); !r) return fail(r.error());
  }
  int granted = 0;
  socklen_t size = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, option, &granted, &size) < 0) return fail(os_error(errno));
  return static_cast<std::size_t>(granted) / 2;
}

}  // namespace

Result<UdpSocket> UdpSocket::create_ipv4() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fail(os_error(errno));
  // Needs CAP_NET_ADMIN; without it the datagrams are merely diverted and passed as before.
  const int mark = static_cast<int>(kOwnTrafficMark);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return UdpSocket(std::make_unique<State>(State{std::move(fd)}));
}

UdpSocket::UdpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
UdpSocket::UdpSocket(UdpSocket&& other) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept = default;
UdpSocket::~UdpSocket() = default;

Result<std::size_t> UdpSocket::set_receive_buffer(std::size_t bytes) {
  return set_buffer(fd_of(state_), SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

Result<std::size_t> UdpSocket::set_send_buffer(std::size_t bytes) {
  return set_buffer(fd_of(state_), SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

Result<void> UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return check(::setsockopt(fd_of(state_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

Result<void> UdpSocket::bind(UdpEndpoint local) {
  const sockaddr_in sa = to_sockaddr(local);
  return check(::bind(fd_of(state_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

Result<void> UdpSocket::connect(UdpEndpoint peer) {
  const sockaddr_in sa = to_sockaddr(peer);
  return check(::connect(fd_of(state_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

Result<UdpEndpoint> UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_of(state_), reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return fail(os_error(errno));
  return from_sockaddr(sa);
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> datagram) const {
  const ssize_t n = ::send(fd_of(state_), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(os_error(errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                       UdpEndpoint to) const {
  const sockaddr_in sa = to_sockaddr(to);
  const ssize_t n = ::sendto(fd_of(state_), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return fail(os_error(errno));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, ReceiveError> UdpSocket::receive(std::span<std::uint8_t> buffer) const {
  return receive_result(::recv(fd_of(state_), buffer.data(), buffer.size(), 0));
}

std::expected<std::size_t, ReceiveError> UdpSocket::receive_from(std::span<std::uint8_t> buffer,
                                                                 UdpEndpoint& from) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const ssize_t n = ::recvfrom(fd_of(state_), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&sa), &len);
  if (n >= 0) from = from_sockaddr(sa);
  return receive_result(n);
}

}  // namespace pomu::platform
