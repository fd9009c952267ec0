// The nfqueue device when the kernel refuses a send of verdicts (ENOBUFS under memory
// pressure). This program replaces the C library's sendto, so it runs apart from the other
// tests. Needs root.

#include <dlfcn.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/tests/nfqueue_device_fixture.h"

namespace {

// While above 0, a send on a netfilter netlink socket (the queue's verdicts) fails with
// ENOBUFS and counts it down.
std::atomic<int> netfilter_sends_to_fail{0};

bool is_netfilter_socket(int fd) {
  int domain = 0;
  int protocol = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
  size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) return false;
  return domain == AF_NETLINK && protocol == NETLINK_NETFILTER;
}

bool take_failure() {
  int left = netfilter_sends_to_fail.load();
  while (left > 0 && !netfilter_sends_to_fail.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                          socklen_t to_size) {
  using Sendto = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Sendto>(::dlsym(RTLD_NEXT, "sendto"));
  if (netfilter_sends_to_fail.load() > 0 && is_netfilter_socket(fd) && take_failure()) {
    errno = ENOBUFS;
    return -1;
  }
  return real(fd, data, size, flags, to, to_size);
}

namespace pomu::platform {
namespace {

using namespace testing;

// Three packets read at once: A of flow X, then B and C of flow Y. A's drop meets a refused
// send; B and C are given back to settle their connection, which, should A's verdict be
// lost, would be one batch verdict that passes A with them and settles flow X. A is let go
// by the next request that reaches the kernel, the drop asked again (as the capture thread's
// next round does) or the one that gives B and C back, and a reply to A then passes a
// stateful firewall: A's verdict confirmed its connection.
TEST_F(NfqueueDevice, AVerdictTheKernelRefusedGoesAheadOfTheNextOnes) {
  open_device();
  refuse_unconfirmed_input();
  // No router solicitation or MLD report of the fresh link among the test's packets: they
  // would be read in between and change which verdicts go as one batch.
  run("ip netns exec " + pc_ + " sysctl -qw net.ipv6.conf." + ifname_ + ".disable_ipv6=1");
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7030); });
  divert(abi::kModeDivertSent);

  struct Case {
    const char* name;
    bool drop_asked_again;
    std::uint16_t x_port;
    std::uint16_t y_port;
  };
  const Case cases[] = {{"drop asked again", true, 6030, 6031},
                        {"B and C given back at once", false, 6032, 6033}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd flow_x = udp_socket(kPcAddress, c.x_port);
    Fd flow_y = udp_socket(kPcAddress, c.y_port);
    send_udp(flow_x, kPeerAddress, 7030, "A");
    send_udp(flow_y, kPeerAddress, 7030, "B");
    send_udp(flow_y, kPeerAddress, 7030, "C");
    std::vector<abi::PacketBuffer> buffers(8);
    ASSERT_EQ(read(buffers, 3), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(std::string(1, static_cast<char>(buffers[i].frame[42])), std::string(1, "ABC"[i]));
    }

    netfilter_sends_to_fail = 1;
    auto dropped = request(abi::kDropPackets, batch_request(std::span(buffers).first(1)));
    ASSERT_EQ(netfilter_sends_to_fail, 0) << "the verdicts' send did not meet the failure";
    ASSERT_FALSE(dropped) << "a refused drop is reported";
    EXPECT_EQ(dropped.error().message(), os_error(ENOBUFS).message());
    const auto expect_a_let_go = [&] {
      indicate(udp_frame(kPeerAddress, 7030, kPcAddress, c.x_port, "reply to A"));
      const auto reply = receive_udp(flow_x, kPatience);
      EXPECT_TRUE(reply && reply->first == "reply to A")
          << "the firewall refused the reply: A's connection was not confirmed";
    };
    if (c.drop_asked_again) {
      dropped = request(abi::kDropPackets, batch_request(std::span(buffers).first(1)));
      ASSERT_TRUE(dropped) << dropped.error().message();
      expect_a_let_go();
    }
    buffers[1].device_flags |= abi::kPacketMayBypass;
    buffers[2].device_flags |= abi::kPacketMayBypass;
    send(std::span(buffers).subspan(1, 2));
    if (!c.drop_asked_again) expect_a_let_go();

    std::vector<std::string> arrived;
    while (auto datagram = receive_udp(receiver, arrived.size() < 2 ? kPatience : 200ms)) {
      arrived.push_back(datagram->first);
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"B", "C"})) << "A is consumed, never sent";

    // Flow Y is settled and leaves unread; flow X is still diverted.
    send_udp(flow_y, kPeerAddress, 7030, "Y");
    auto settled = receive_udp(receiver, kPatience);
    ASSERT_TRUE(settled) << "flow Y's packet waits in the queue";
    EXPECT_EQ(settled->first, "Y");
    send_udp(flow_x, kPeerAddress, 7030, "X");
    EXPECT_FALSE(receive_udp(receiver, 200ms)) << "flow X left unread: its connection settled";
    EXPECT_TRUE(read(buffers, 1) == 1 && buffers[0].frame[42] == 'X') << "flow X is diverted";
  }
}

// While sends keep failing, the verdicts of requests after requests wait, beyond the buffer's
// usual size (half a megabyte: 400 packets given back changed make 580 KiB), and all go once
// a send goes through again, in order.
TEST_F(NfqueueDevice, VerdictsOfRefusedSendsAllWaitBeyondTheBuffersSize) {
  constexpr std::size_t kRounds = 2;
  constexpr std::size_t kPackets = 200;
  open_device();
  // No router solicitation or MLD report among a round's packets: one takes a buffer, so the
  // round needs a second read, which consumes the first one's packets; given back, those
  // leave at once as frames of their own while sends still fail.
  run("ip netns exec " + pc_ + " sysctl -qw net.ipv6.conf." + ifname_ + ".disable_ipv6=1");
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7034); });
  Fd sender = udp_socket(kPcAddress, 6034);
  ASSERT_NO_FATAL_FAILURE(make_room(sender, receiver));
  divert(abi::kModeDivertSent);

  netfilter_sends_to_fail = 1 << 20;
  std::vector<std::string> expected;
  std::vector<abi::PacketBuffer> buffers(kPackets);
  for (std::size_t round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(
        read_numbered_and_change(sender, 7034, round * kPackets, buffers, expected));
    auto given = request_send(batch_request(buffers));
    ASSERT_FALSE(given) << "a refused send is reported";
  }
  EXPECT_FALSE(receive_udp(receiver, 100ms));
  netfilter_sends_to_fail = 0;

  std::vector<abi::PacketBuffer> none(1);
  (void)read_once(none);
  EXPECT_EQ(receive_beginnings(receiver, expected.size()), expected);
}

}  // namespace
}  // namespace pomu::platform
