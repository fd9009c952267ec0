#pragma once

// The netfilter queue of the nfqueue device: one bound queue socket, the verdicts that go
// back on it, and the queued packets it delivers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace pomu::platform::ndisrd::nfq {

// The queue copies whole packets, the largest IP datagram included.
inline constexpr std::uint32_t kCopyRange = 65535;

// The queue numbers bound in the calling thread's namespace, by any process.
std::set<std::uint16_t> bound_queues();

// One bound netfilter queue: a NETLINK_NETFILTER socket with its own queue number.
class QueueSocket {
 public:
  // Binds the first queue number nobody has bound, copying whole packets; a full queue
  // drops (fails closed). EPERM when the process may not bind queues.
  static Result<std::unique_ptr<QueueSocket>> bind_free();

  ~QueueSocket();
  QueueSocket(const QueueSocket&) = delete;
  QueueSocket& operator=(const QueueSocket&) = delete;

  std::uint16_t number() const { return number_; }
  int fd() const;

  // Sends a batch of verdict messages. Returns 0 or the system's error number; the kernel
  // handles none of the messages of a send it refused.
  int send(const char* data, std::size_t size);
  // The most one send may carry: the kernel refuses more than the socket's send buffer.
  std::size_t max_send() const { return max_send_; }

 private:
  explicit QueueSocket(mnl_socket* socket) : socket_(socket) {}

  // A configuration request with an acknowledgement; no packets flow on the queue yet.
  template <class Fill>
  int configure(std::uint16_t number, Fill fill);

  mnl_socket* socket_;
  std::uint32_t port_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint16_t number_ = 0;
  std::size_t max_send_ = 0;
};

// Appends verdict messages for one queue into a buffer that goes out in one send, or in
// several when it holds more than one send carries. The messages of a send the kernel
// refused stay and go first at the next flush, so the kernel meets every verdict in the order
// it was put: a batch verdict put later never covers a packet whose own verdict is lost.
class Verdicts {
 public:
  void put(QueueSocket& queue, std::uint32_t id, int verdict,
           std::span<const std::uint8_t> payload = {}, std::optional<std::uint32_t> mark = {});
  // Every packet still queued in the kernel with an id up to `id` gets `verdict` (and the
  // mark): the kernel walks its queue in order and stops at the first later id, so the
  // packets meant are a prefix of what is still queued.
  void put_batch(QueueSocket& queue, std::uint32_t id, int verdict,
                 std::optional<std::uint32_t> mark = {});
  // Returns 0 or the error of the send that failed; what it did not send waits.
  int flush(QueueSocket& queue);

 private:
  void make_room(QueueSocket& queue, std::size_t bytes);
  std::size_t whole_messages(std::size_t from, std::size_t limit) const;

  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// One queued packet as the kernel delivered it.
struct QueuedPacket {
  std::uint32_t id = 0;
  std::span<const std::uint8_t> payload;
  bool whole = true;       // false when the kernel cut it to the copy range
  std::uint32_t mark = 0;  // the packet's mark as it was queued
};

// Parses one queue message; false for anything that is not a queued packet.
bool parse_packet(const nlmsghdr* message, QueuedPacket& packet);

}  // namespace pomu::platform::ndisrd::nfq
