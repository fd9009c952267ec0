#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/udp_socket.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {

struct UdpSocket::State {
  UniqueFd fd;
  // Runs of equal-sized datagrams leave as one segmented send (UDP GSO) until the system
  // refuses one.
  std::atomic<bool> segment{true};
  // stop_receiving was called: a shut-down socket's receive gives empty messages at once.
  std::atomic<bool> receiving_stopped{false};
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

// One segmented send carries at most one IPv4 packet's worth of datagrams (65,535 bytes
// less the IPv4 and UDP headers) in at most this many segments (the system's own limit,
// 64 or 128 by its version).
constexpr std::size_t kMaxSegmentedBytes = 0xFFFF - 20 - 8;
constexpr std::size_t kMaxSegments = 64;

// Errors by which the system refuses segmented sends as such: no support for the option,
// or a device or socket that cannot checksum the segments.
bool refuses_segmentation(int code) {
  return code == EINVAL || code == EIO || code == EOPNOTSUPP || code == ENOPROTOOPT;
}

using Datagrams = std::span<const std::span<const std::uint8_t>>;

// At most kSendManyChunk datagrams, in as few messages of one sendmmsg as the system
// allows; returns how many datagrams it took.
std::size_t send_chunk(int fd, std::atomic<bool>& segment, Datagrams datagrams) {
  if (datagrams.size() == 1) {
    // Alone (a game's packet between frames): the plain call, which costs a little less.
    for (bool retried = false;;) {
      if (::send(fd, datagrams[0].data(), datagrams[0].size(), MSG_NOSIGNAL) >= 0) return 1;
      if (errno == EINTR) continue;
      if (errno != ECONNREFUSED || std::exchange(retried, true)) return 0;
    }
  }
  constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(std::uint16_t));
  struct Control {
    alignas(cmsghdr) std::array<std::uint8_t, kControlBytes> bytes;
  };
  std::array<iovec, kSendManyChunk> iov;
  std::array<mmsghdr, kSendManyChunk> messages;
  std::array<Control, kSendManyChunk> controls;
  std::array<std::size_t, kSendManyChunk> first;  // each message's first datagram
  std::array<std::size_t, kSendManyChunk> count;  // and its number of datagrams
  const std::size_t n = datagrams.size();
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  }

  // The messages for the datagrams from `from` on: with segmentation, each run of
  // equal-sized datagrams, and a shorter one right after it, is one message.
  const auto build = [&](std::size_t from) {
    const bool segmented = segment.load(std::memory_order_relaxed);
    std::size_t m = 0;
    for (std::size_t i = from; i < n; ++m) {
      const std::size_t size = datagrams[i].size();
      std::size_t end = i + 1;
      std::size_t bytes = size;
      const auto fits = [&](std::size_t next) {
        return end - i < kMaxSegments && bytes + next <= kMaxSegmentedBytes;
      };
      if (segmented && size > 0) {
        while (end < n && datagrams[end].size() == size && fits(size))
          bytes += datagrams[end++].size();
        const std::size_t last = end < n ? datagrams[end].size() : 0;
        if (last > 0 && last < size && fits(last)) bytes += datagrams[end++].size();
      }
      messages[m] = {};
      msghdr& header = messages[m].msg_hdr;
      header.msg_iov = &iov[i];
      header.msg_iovlen = end - i;
      if (end - i > 1) {
        header.msg_control = controls[m].bytes.data();
        header.msg_controllen = kControlBytes;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment_size = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
      }
      first[m] = i;
      count[m] = end - i;
      i = end;
    }
    return m;
  };

  std::size_t messages_left = build(0);
  std::size_t m = 0;
  std::size_t taken = 0;
  bool retried = false;
  while (m < messages_left) {
    const int sent =
        ::sendmmsg(fd, &messages[m], static_cast<unsigned>(messages_left - m), MSG_NOSIGNAL);
    if (sent > 0) {
      for (std::size_t k = m; k < m + static_cast<std::size_t>(sent); ++k) taken += count[k];
      m += static_cast<std::size_t>(sent);
      retried = false;
      continue;
    }
    const int code = sent < 0 ? errno : EIO;
    if (code == EINTR) continue;
    if (count[m] > 1 && refuses_segmentation(code)) {
      // Asked once: the rest, this message's datagrams first, as messages of their own.
      segment.store(false, std::memory_order_relaxed);
      messages_left = build(first[m]);
      m = 0;
    } else if (code == ECONNREFUSED && !retried) {
      // An earlier datagram's port-unreachable report, handed to this send: this one
      // was not refused.
      retried = true;
    } else {
      ++m;  // lost, as a failed send() loses its datagram
      retried = false;
    }
  }
  return taken;
}

}  // namespace

Result<UdpSocket> UdpSocket::create_ipv4() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fail(os_error(errno));
  // Needs CAP_NET_ADMIN; without it the datagrams are merely diverted and passed as before.
  const int mark = static_cast<int>(kOwnTrafficMark);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  auto state = std::make_unique<State>();
  state->fd = std::move(fd);
  return UdpSocket(std::move(state));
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

std::size_t UdpSocket::send_many(std::span<const std::span<const std::uint8_t>> datagrams) const {
  if (!state_) return 0;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < datagrams.size(); at += kSendManyChunk) {
    const std::size_t n = std::min(kSendManyChunk, datagrams.size() - at);
    taken += send_chunk(state_->fd.get(), state_->segment, datagrams.subspan(at, n));
  }
  return taken;
}

bool UdpSocket::segments_sends() const {
  return state_ && state_->segment.load(std::memory_order_relaxed);
}

Result<void> UdpSocket::send_without_checksums_for_testing() {
  return set_int_option(fd_of(state_), SO_NO_CHECK, 1);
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

std::expected<std::size_t, ReceiveError> UdpSocket::receive_many(
    std::span<const std::span<std::uint8_t>> buffers,
    std::vector<std::span<std::uint8_t>>& datagrams) const {
  datagrams.clear();
  const std::size_t count = std::min(buffers.size(), kReceiveBatch);
  if (count == 0) return 0;
  struct Control {
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> bytes;
  };
  std::array<iovec, kReceiveBatch> pieces;
  std::array<mmsghdr, kReceiveBatch> messages;
  std::array<Control, kReceiveBatch> controls;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = {buffers[i].data(), buffers[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes.data();
    messages[i].msg_hdr.msg_controllen = controls[i].bytes.size();
  }
  const int n = ::recvmmsg(fd_of(state_), messages.data(), static_cast<unsigned>(count),
                           MSG_WAITFORONE, nullptr);
  if (n < 0) return receive_result(n);
  if (state_->receiving_stopped.load()) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const std::span<std::uint8_t> message = buffers[i].first(messages[i].msg_len);
    // The size of each datagram of a coalesced message (the last may be shorter).
    std::size_t segment = 0;
    msghdr& header = messages[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment = size > 0 ? static_cast<std::size_t>(size) : 0;
      }
    }
    if (segment == 0 || segment >= message.size()) {
      datagrams.push_back(message);
      continue;
    }
    for (std::size_t at = 0; at < message.size(); at += segment) {
      datagrams.push_back(message.subspan(at, std::min(segment, message.size() - at)));
    }
  }
  return datagrams.size();
}

void UdpSocket::stop_receiving() {
  state_->receiving_stopped.store(true);
  (void)::shutdown(fd_of(state_), SHUT_RD);
}

bool UdpSocket::receive_coalesced() {
  const int on = 1;
  return ::setsockopt(fd_of(state_), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

}  // namespace pomu::platform
