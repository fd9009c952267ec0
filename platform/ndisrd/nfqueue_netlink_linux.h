#pragma once

// The netlink sockets of the nfqueue device (nftables and rtnetlink), kept open with the
// device: closing a netlink socket takes milliseconds, as long as a whole switch, and the
// device's nftables tables live as long as the socket that owns them.

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pomu::platform::ndisrd::nfq {

// A netlink socket of the namespace of the thread that made it, closed with the object.
class Netlink {
 public:
  // `bus`: NETLINK_NETFILTER or NETLINK_ROUTE. ok() says whether it opened.
  explicit Netlink(int bus);
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  bool ok() const { return socket_ != nullptr; }
  int fd() const { return mnl_socket_get_fd(socket_); }
  std::uint32_t portid() const { return mnl_socket_get_portid(socket_); }

  std::uint32_t next_sequence() { return ++sequence_; }

  // How many requests the kernel did not answer in time (its lock of network configuration
  // held long by another program) or did not answer whole (a dump interrupted again and
  // again): such a failure says nothing of what the request was about.
  std::uint64_t unanswered() const { return unanswered_; }

  // Sends `size` bytes of messages numbered from `first` to `last`, the last of which asks
  // for an answer (the kernel answers the others only with an error), and waits for that
  // answer. Returns 0 or the first error the kernel reported. Answers left over from an
  // earlier request that gave up are skipped.
  int request(const void* data, std::size_t size, std::uint32_t first, std::uint32_t last);

  // Sends a request that the kernel answers with messages (a dump, or a question such as
  // RTM_GETROUTE asked with NLM_F_ACK) and hands each of them to `each`. Returns 0 or the
  // system's error number (ENOENT when what was to be listed does not exist). A dump that
  // overlapped a change of what it lists (the kernel marks it NLM_F_DUMP_INTR) may be
  // inconsistent: it is asked again, `restart` first forgetting what `each` was handed, a few
  // times, and is EAGAIN when it never came whole.
  int dump(const nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each,
           const std::function<void()>& restart = {});

 private:
  mnl_socket* socket_;
  std::uint32_t sequence_ = 0;
  std::uint64_t unanswered_ = 0;
  std::vector<char> buffer_;  // the kernel's answers, made once
};

// Hands each attribute of a message, after its fixed header of `offset` bytes, to `each`.
template <class Each>
void for_each_attribute(const nlmsghdr* message, std::size_t offset, Each each) {
  const auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  while (
      mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)))) {
    each(attribute);
    attribute = mnl_attr_next(attribute);
  }
}

}  // namespace pomu::platform::ndisrd::nfq
