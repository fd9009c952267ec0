#include "platform/ndisrd/nfqueue_netlink_linux.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <vector>

namespace pomu::platform::ndisrd::nfq {
namespace {

// The kernel answers as soon as it has run a request: one not answered by then has failed.
constexpr int kAnswerTimeoutSeconds = 5;
// A dump that overlapped a change is asked again this often in all.
constexpr int kDumpTries = 4;

}  // namespace

Netlink::Netlink(int bus)
    : socket_(mnl_socket_open2(bus, SOCK_CLOEXEC)), buffer_(MNL_SOCKET_BUFFER_SIZE * 4) {
  if (!socket_) return;
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return;
  }
  const timeval timeout{.tv_sec = kAnswerTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // rtnetlink's dumps take the filters they carry (a routing table's routes alone).
  if (bus == NETLINK_ROUTE) {
    const int strict = 1;
    ::setsockopt(fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
  }
}

Netlink::~Netlink() {
  if (socket_) mnl_socket_close(socket_);
}

int Netlink::request(const void* data, std::size_t size, std::uint32_t first, std::uint32_t last) {
  if (mnl_socket_sendto(socket_, data, size) < 0) return errno;
  int first_error = 0;
  for (;;) {
    // After an error the rest of the answers are already here (the kernel sends them
    // together): do not wait for one that may never come.
    const ssize_t n = ::recv(fd(), buffer_.data(), buffer_.size(), first_error ? MSG_DONTWAIT : 0);
    if (n <= 0) {
      if (first_error) return first_error;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++unanswered_;
      return n < 0 ? errno : EPROTO;
    }
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data());
         mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
      if (message->nlmsg_type != NLMSG_ERROR) continue;
      if (message->nlmsg_seq - first > last - first) continue;
      const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
      if (answer->error != 0 && first_error == 0) first_error = -answer->error;
      if (message->nlmsg_seq == last) return first_error;
    }
  }
}

int Netlink::dump(const nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each,
                  const std::function<void()>& restart) {
  std::vector<char> again;  // the request renumbered, for a dump asked again
  const nlmsghdr* asked = request;
  for (int attempt = 1;; ++attempt) {
    if (mnl_socket_sendto(socket_, asked, asked->nlmsg_len) < 0) return errno;
    bool interrupted = false;
    int error = -1;
    while (error < 0) {
      const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) ++unanswered_;
        return errno;
      }
      int left = static_cast<int>(n);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data());
           mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_seq != asked->nlmsg_seq) continue;
        if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (message->nlmsg_type == NLMSG_DONE) {
          error = 0;
          break;
        }
        if (message->nlmsg_type == NLMSG_ERROR) {
          // An error ends the answer, and so does the acknowledgement of a question.
          error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message))->error;
          break;
        }
        each(message);
      }
    }
    if (error != 0 || !interrupted) return error;
    if (attempt == kDumpTries) {
      ++unanswered_;
      return EAGAIN;
    }
    if (restart) restart();
    if (again.empty()) {
      again.assign(reinterpret_cast<const char*>(request),
                   reinterpret_cast<const char*>(request) + request->nlmsg_len);
    }
    auto* renumbered = reinterpret_cast<nlmsghdr*>(again.data());
    renumbered->nlmsg_seq = next_sequence();
    asked = renumbered;
  }
}

}  // namespace pomu::platform::ndisrd::nfq
