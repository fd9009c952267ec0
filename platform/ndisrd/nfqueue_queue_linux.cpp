#include "platform/ndisrd/nfqueue_queue_linux.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace pomu::platform::ndisrd::nfq {
namespace {

constexpr std::uint16_t kFirstQueue = 40000;
constexpr int kQueueTries = 512;
// A bulk TCP transfer through the tunnel keeps a few hundred packets queued at most (its
// losses are elsewhere); a flood meets either limit, and what does not fit is dropped.
constexpr std::uint32_t kQueueLength = 4096;
constexpr int kReceiveBuffer = 8 << 20;
constexpr std::size_t kVerdictBuffer = 512 * 1024;
// A verdict message's headers and attributes, but for a packet's new bytes.
constexpr std::size_t kMessageRoom = 256;

std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

}  // namespace

std::set<std::uint16_t> bound_queues() {
  std::set<std::uint16_t> queues;
  std::ifstream file("/proc/thread-self/net/netfilter/nfnetlink_queue");
  unsigned number = 0;
  std::string rest;
  while (file >> number) {
    queues.insert(static_cast<std::uint16_t>(number));
    std::getline(file, rest);
  }
  return queues;
}

template <class Fill>
int QueueSocket::configure(std::uint16_t number, Fill fill) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
  message->nlmsg_flags |= NLM_F_ACK;
  message->nlmsg_seq = ++sequence_;
  fill(message);
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return errno;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
    if (n < 0) return errno;
    const int result =
        mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence_, port_, nullptr, nullptr);
    if (result == MNL_CB_ERROR) return errno ? errno : EPROTO;
    if (result == MNL_CB_STOP) return 0;
  }
}

Result<std::unique_ptr<QueueSocket>> QueueSocket::bind_free() {
  mnl_socket* raw = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!raw) return os_fail(errno);
  std::unique_ptr<QueueSocket> queue(new QueueSocket(raw));
  if (mnl_socket_bind(raw, 0, MNL_SOCKET_AUTOPID) < 0) return os_fail(errno);
  queue->port_ = mnl_socket_get_portid(raw);
  const int fd = mnl_socket_get_fd(raw);
  const int on = 1;
  // An overrun drops the packets that did not fit; the error report would only cut a read
  // short.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  int send_buffer = 0;
  socklen_t size = sizeof send_buffer;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &size) < 0) return os_fail(errno);
  // The kernel refuses (EMSGSIZE) a send longer than the send buffer less 32 bytes.
  queue->max_send_ = static_cast<std::size_t>(send_buffer) - 32;

  const auto bind = [&](std::uint16_t number) {
    return queue->configure(number, [](nlmsghdr* message) {
      nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    });
  };
  int error = EBUSY;
  for (int i = 0; i < kQueueTries && error == EBUSY; ++i) {
    const auto number = static_cast<std::uint16_t>(kFirstQueue + i);
    error = bind(number);
    // The kernel refuses a number another socket holds with EPERM, as it refuses every number
    // to a process without the right. A number listed as bound is taken; one not listed was
    // refused for want of the right, unless its holder let it go just now.
    if (error == EPERM) error = bound_queues().contains(number) ? EBUSY : bind(number);
    if (error == 0) queue->number_ = number;
  }
  if (error != 0) return os_fail(error);
  error = queue->configure(queue->number_, [](nlmsghdr* message) {
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, kCopyRange);
    nfq_nlmsg_cfg_put_qmaxlen(message, kQueueLength);
    // Fail closed: no NFQA_CFG_F_FAIL_OPEN (the flag is cleared, whatever a queue had).
    mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(0));
    mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
  });
  if (error != 0) return os_fail(error);
  return queue;
}

QueueSocket::~QueueSocket() { mnl_socket_close(socket_); }

int QueueSocket::fd() const { return mnl_socket_get_fd(socket_); }

int QueueSocket::send(const char* data, std::size_t size) {
  if (size == 0) return 0;
  return mnl_socket_sendto(socket_, data, size) < 0 ? errno : 0;
}

void Verdicts::put(QueueSocket& queue, std::uint32_t id, int verdict,
                   std::span<const std::uint8_t> payload, std::optional<std::uint32_t> mark) {
  if (used_ + payload.size() + kMessageRoom > buffer_.size()) {
    make_room(queue, payload.size() + kMessageRoom);
  }
  nlmsghdr* message = nfq_nlmsg_put(buffer_.data() + used_, NFQNL_MSG_VERDICT, queue.number());
  nfq_nlmsg_verdict_put(message, static_cast<int>(id), verdict);
  if (mark) nfq_nlmsg_verdict_put_mark(message, *mark);
  if (!payload.empty()) {
    nfq_nlmsg_verdict_put_pkt(message, payload.data(), static_cast<std::uint32_t>(payload.size()));
  }
  used_ += message->nlmsg_len;
}

void Verdicts::put_batch(QueueSocket& queue, std::uint32_t id, int verdict,
                         std::optional<std::uint32_t> mark) {
  if (used_ + kMessageRoom > buffer_.size()) make_room(queue, kMessageRoom);
  nlmsghdr* message =
      nfq_nlmsg_put(buffer_.data() + used_, NFQNL_MSG_VERDICT_BATCH, queue.number());
  nfq_nlmsg_verdict_put(message, static_cast<int>(id), verdict);
  if (mark) nfq_nlmsg_verdict_put_mark(message, *mark);
  used_ += message->nlmsg_len;
}

int Verdicts::flush(QueueSocket& queue) {
  std::size_t sent = 0;
  int error = 0;
  while (sent < used_ && error == 0) {
    const std::size_t size =
        used_ - sent <= queue.max_send() ? used_ - sent : whole_messages(sent, queue.max_send());
    error = queue.send(buffer_.data() + sent, size);
    if (error == 0) sent += size;
  }
  if (sent != 0 && sent < used_) std::memmove(buffer_.data(), buffer_.data() + sent, used_ - sent);
  used_ -= sent;
  return error;
}

// A full buffer is sent. While sends fail it grows instead, for none of its messages may be
// lost; what the kernel holds bounds them (a verdict per queued packet, kQueueLength packets).
void Verdicts::make_room(QueueSocket& queue, std::size_t bytes) {
  flush(queue);
  if (used_ + bytes > buffer_.size()) {
    buffer_.resize(std::max({kVerdictBuffer, buffer_.size() * 2, used_ + bytes}));
  }
}

// How many bytes from `from` one send of at most `limit` bytes takes: whole messages, and
// at least one.
std::size_t Verdicts::whole_messages(std::size_t from, std::size_t limit) const {
  std::size_t size = 0;
  while (from + size < used_) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data() + from + size);
    const std::size_t length = NLMSG_ALIGN(message->nlmsg_len);
    if (size != 0 && size + length > limit) break;
    size += length;
  }
  return size;
}

bool parse_packet(const nlmsghdr* message, QueuedPacket& packet) {
  if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) return false;
  nlattr* attributes[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return false;
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
  packet.id = ntohl(header->packet_id);
  if (attributes[NFQA_PAYLOAD]) {
    packet.payload = {
        static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
        mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
  } else {
    packet.payload = {};
  }
  packet.whole = attributes[NFQA_CAP_LEN] == nullptr;
  packet.mark = attributes[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])) : 0;
  return true;
}

}  // namespace pomu::platform::ndisrd::nfq
