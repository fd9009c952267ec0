// The nfqueue device on real traffic, in network namespaces made here (the fixture's "pc"
// and "peer"). Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/udp.h"
#include "platform/child_process.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/registration.h"
#include "platform/routes.h"
#include "platform/tests/nfqueue_device_fixture.h"
#include "platform/udp_socket.h"

namespace pomu::platform {
namespace {

using namespace testing;

// An IPv4 TCP segment (no options) in a frame, marked to go up to the stack.
abi::PacketBuffer tcp_frame(const char* from, std::uint16_t sport, const char* to,
                            std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags, std::string_view data = {}) {
  abi::PacketBuffer buffer{};
  buffer.device_flags = abi::kPacketToStack;
  std::uint8_t* tcp = ipv4_frame(buffer, from, to, 6, 20 + data.size());
  const std::uint8_t* ip = tcp - 20;
  const std::uint32_t words[] = {std::uint32_t{sport} << 16 | dport, seq, ack};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b)
      tcp[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
  }
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp[14] = 0xFF;  // window 65,535
  tcp[15] = 0xFF;
  // Not memcpy: an empty view's data() may be null, which memcpy may not be given.
  std::ranges::copy(data, tcp + 20);
  std::vector<std::uint8_t> pseudo(ip + 12, ip + 20);
  const std::size_t length = 20 + data.size();
  pseudo.insert(pseudo.end(),
                {0, 6, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  pseudo.insert(pseudo.end(), tcp, tcp + length);
  const std::uint16_t tcp_sum = checksum(pseudo);
  tcp[16] = static_cast<std::uint8_t>(tcp_sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(tcp_sum);
  return buffer;
}

TEST_F(NfqueueDevice, OutboundUdpIsReadAsAFrameHeldAndDeliveredUnchangedWhenSentBack) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7001); });
  Fd sender = udp_socket(kPcAddress, 6001);
  auto event = Event::create();
  ASSERT_TRUE(event);
  bind_event(*event);
  divert(abi::kModeDivertSent);

  send_udp(sender, kPeerAddress, 7001, "hello through the device");
  EXPECT_EQ(event->wait(kPatience), true) << "arrival signals the bound event";
  std::vector<abi::PacketBuffer> buffers(8);
  ASSERT_EQ(read(buffers), 1u);
  const abi::PacketBuffer& got = buffers[0];
  ASSERT_EQ(got.length, 14u + 20 + 8 + 24);
  EXPECT_EQ(std::memcmp(got.frame, kPeerMacBytes.data(), 6), 0) << "gateway MAC as destination";
  EXPECT_EQ(std::memcmp(got.frame + 6, kPcMacBytes.data(), 6), 0) << "adapter MAC as source";
  EXPECT_EQ(got.frame[12], 0x08);
  EXPECT_EQ(got.frame[13], 0x00);
  EXPECT_EQ(got.frame[14 + 9], 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.frame + 42), 24),
            "hello through the device");
  EXPECT_FALSE(receive_udp(receiver, 100ms)) << "a read packet is held until sent back";

  send(std::span(buffers).first(1));
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "hello through the device");
  EXPECT_EQ(arrived->second.sin_port, htons(6001));
}

TEST_F(NfqueueDevice, ANewGatewayMacIsTakenUpOnceTheQueueHasRunEmpty) {
  open_device();
  Fd sender = udp_socket(kPcAddress, 6001);
  divert(abi::kModeDivertSent);
  // The gateway moves to another MAC. A read that finds the queue empty looks it up again
  // (at most once a second); the next packet is addressed to the new one.
  run("ip -n " + pc_ + " neigh replace " + kPeerAddress + " lladdr 02:00:00:77:00:99 nud " +
      "permanent dev " + ifname_);
  std::this_thread::sleep_for(1100ms);
  std::vector<abi::PacketBuffer> buffers(8);
  abi::MultiPacketRequest empty{
      .adapter_handle = adapter_, .packet_count = 1, .success_count = 1, .buffers = {}};
  empty.buffers[0] = reinterpret_cast<std::uintptr_t>(&buffers[0]);
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&empty), sizeof empty);
  for (int i = 0; i < 100 && empty.success_count != 0; ++i) {  // past the kernel's chatter
    ASSERT_TRUE(device_->control(abi::kReadPackets, bytes, bytes));
  }
  ASSERT_EQ(empty.success_count, 0u);

  send_udp(sender, kPeerAddress, 7001, "to the new gateway");
  ASSERT_EQ(read(buffers), 1u);
  const std::array<std::uint8_t, 6> moved = {2, 0, 0, 0x77, 0, 0x99};
  EXPECT_EQ(std::memcmp(buffers[0].frame, moved.data(), 6), 0);
}

TEST_F(NfqueueDevice, TcpSynIsReadAndTheConnectionCompletesWhenPacketsAreSentBack) {
  open_device();
  Fd listener;
  in_peer([&] {
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto local = ipv4(kPeerAddress, 7002);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  });
  divert(abi::kModeDivertSent);

  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto peer = ipv4(kPeerAddress, 7002);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer), -1);
  ASSERT_EQ(errno, EINPROGRESS);

  std::vector<abi::PacketBuffer> buffers(8);
  ASSERT_EQ(read(buffers), 1u);
  const std::uint8_t* tcp = buffers[0].frame + 14 + 20;
  EXPECT_EQ(buffers[0].frame[14 + 9], 6);
  EXPECT_EQ(tcp[13] & 0x12, 0x02) << "a pure SYN";
  EXPECT_EQ((tcp[2] << 8) | tcp[3], 7002);

  // Pass everything on, as a capture loop would, until the peer has the connection.
  send(std::span(buffers).first(1));
  bool accepted = false;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    pollfd entry{.fd = listener.get(), .events = POLLIN, .revents = 0};
    accepted = ::poll(&entry, 1, 10) > 0;
    abi::MultiPacketRequest request{.adapter_handle = adapter_, .packet_count = 8};
    for (std::size_t i = 0; i < 8; ++i) {
      request.buffers[i] = reinterpret_cast<std::uintptr_t>(&buffers[i]);
    }
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&request), sizeof request);
    ASSERT_TRUE(device_->control(abi::kReadPackets, bytes, bytes));
    if (request.success_count > 0) send(std::span(buffers).first(request.success_count));
  }
  ASSERT_TRUE(accepted);
  sockaddr_in from{};
  socklen_t size = sizeof from;
  Fd connection(::accept(listener.get(), reinterpret_cast<sockaddr*>(&from), &size));
  ASSERT_GE(connection.get(), 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), kPcAddress);
}

TEST_F(NfqueueDevice, BulkTcpStreamPassesIntactThroughAPassEverythingLoop) {
  open_device();
  Fd listener;
  in_peer([&] {
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto local = ipv4(kPeerAddress, 7010);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  });
  auto created = Event::create();
  ASSERT_TRUE(created);
  Event event = std::move(*created);
  bind_event(event);
  divert(abi::kModeDivertSent);

  // A capture loop that passes everything, as the engine does for direct flows; asked to
  // stop (and joined) however the test ends.
  std::atomic<std::uint64_t> passed = 0;
  std::jthread pump([&](const std::stop_token& stopping) {
    std::vector<abi::PacketBuffer> buffers(abi::kMultiRequestPackets);
    auto request = std::make_unique<abi::MultiPacketRequest>();
    while (!stopping.stop_requested()) {
      (void)event.wait(50ms);
      (void)event.reset();
      for (;;) {
        *request = {.adapter_handle = adapter_, .packet_count = abi::kMultiRequestPackets};
        for (std::size_t i = 0; i < buffers.size(); ++i) {
          request->buffers[i] = reinterpret_cast<std::uintptr_t>(&buffers[i]);
        }
        auto bytes = std::span(reinterpret_cast<std::uint8_t*>(request.get()), sizeof *request);
        if (!device_->control(abi::kReadPackets, bytes, bytes) || request->success_count == 0) {
          break;
        }
        request->packet_count = request->success_count;
        (void)device_->control(abi::kSendPacketsToAdapter, bytes, {});
        passed += request->success_count;
      }
    }
  });

  // 4 MiB with a pattern, in large writes (the stack builds segments far above the MTU).
  std::vector<std::uint8_t> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::jthread writer([&] {
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto peer = ipv4(kPeerAddress, 7010);
    timeval limit{.tv_sec = kPatience.count() / 1000, .tv_usec = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return;
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(client.get(), data.data() + sent,
                               std::min<std::size_t>(256 * 1024, data.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  pollfd entry{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_GT(::poll(&entry, 1, static_cast<int>(kPatience.count())), 0) << "no connection";
  Fd connection(::accept(listener.get(), nullptr, nullptr));
  timeval limit{.tv_sec = kPatience.count() / 1000, .tv_usec = 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::uint8_t> received;
  received.reserve(data.size());
  std::array<std::uint8_t, 65536> chunk{};
  while (received.size() < data.size()) {
    const ssize_t n = ::recv(connection.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  pump.request_stop();
  pump.join();
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_GT(passed.load(), data.size() / 1500) << "the stream went through the device";
}

TEST_F(NfqueueDevice, PacketsNotSentBackOrFlushedNeverArrive) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7003); });
  Fd sender = udp_socket(kPcAddress, 6003);
  divert(abi::kModeDivertSent);
  std::vector<abi::PacketBuffer> buffers(8);

  send_udp(sender, kPeerAddress, 7003, "consumed");
  ASSERT_EQ(read(buffers), 1u);  // read, never sent back

  send_udp(sender, kPeerAddress, 7003, "flushed");
  // Let it reach the queue before flushing (the read after the flush proves it is gone).
  std::this_thread::sleep_for(50ms);
  const abi::AdapterHandle handle = adapter_;
  ASSERT_TRUE(request(abi::kFlushAdapterQueue, handle));

  send_udp(sender, kPeerAddress, 7003, "passed");
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].frame + 42), 6), "passed");
  send(std::span(buffers).first(1));

  // The veth keeps order: anything still coming would have come before "passed".
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "passed");
  EXPECT_FALSE(receive_udp(receiver, 100ms));
}

// A packet the caller consumed and replaced (sent through a tunnel) must be let go before
// the reply comes back: only its verdict confirms the new connection, and a stateful input
// policy refuses a reply to an unconfirmed one. Dropped at once, no later read is needed.
TEST_F(NfqueueDevice, AReplyToADroppedPacketPassesAStatefulFirewallWithoutAnotherRead) {
  open_device();
  refuse_unconfirmed_input();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7012); });
  Fd game = udp_socket(kPcAddress, 6012);
  divert(abi::kModeDivertSent);
  std::vector<abi::PacketBuffer> buffers(8);

  send_udp(game, kPeerAddress, 7012, "first of a flow");
  ASSERT_EQ(read(buffers), 1u);
  auto dropped = batch_request(std::span(buffers).first(1));
  auto done = request(abi::kDropPackets, dropped);
  ASSERT_TRUE(done) << done.error().message();

  indicate(udp_frame(kPeerAddress, 7012, kPcAddress, 6012, "its reply"));
  auto arrived = receive_udp(game, kPatience);
  ASSERT_TRUE(arrived) << "the firewall refused the reply: the connection was not confirmed";
  EXPECT_EQ(arrived->first, "its reply");
  EXPECT_FALSE(receive_udp(receiver, 100ms)) << "a dropped packet left";
}

TEST_F(NfqueueDevice, OwnUdpSocketsBypassTheQueueWhileOtherTrafficIsDiverted) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7010); });
  auto own = UdpSocket::create_ipv4();
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(own->connect({{10, 77, 0, 1}, 7010}));
  Fd sender = udp_socket(kPcAddress, 6010);
  divert(abi::kModeDivertSent);

  const std::string text = "own datagram";
  ASSERT_TRUE(own->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived) << "nobody reads the queue, so only a bypass lets it out";
  EXPECT_EQ(arrived->first, text);

  send_udp(sender, kPeerAddress, 7010, "diverted");
  std::vector<abi::PacketBuffer> buffers(8);
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].frame + 42), 8), "diverted");
  send(std::span(buffers).first(1));
  arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "diverted");
}

TEST_F(NfqueueDevice, APacketGivenBackMayBypassLetsItsConnectionByUntilAnotherDeviceDiverts) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7020); });
  Fd settled = udp_socket(kPcAddress, 6020);
  Fd watched = udp_socket(kPcAddress, 6021);
  // A program's own mark on its packets is theirs still when they leave, bypass or not.
  const int mark = 0x5;
  ASSERT_EQ(::setsockopt(settled.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  run("iptables -w -t mangle -A POSTROUTING -o " + ifname_ + " -m mark --mark 0x5 -j RETURN");
  auto left_with_mark = [&] {
    return std::stoi("0" + run("iptables -w -t mangle -L POSTROUTING -v -x -n | "
                               "awk '$NF == \"0x5\" {print $1}'"));
  };
  divert(abi::kModeDivertSent);
  std::vector<abi::PacketBuffer> buffers(8);

  // Each flow's first packet is read and given back, only the first one with the flag.
  send_udp(settled, kPeerAddress, 7020, "settled 1");
  ASSERT_EQ(read(buffers), 1u);
  buffers[0].device_flags |= abi::kPacketMayBypass;
  send(std::span(buffers).first(1));
  send_udp(watched, kPeerAddress, 7020, "watched 1");
  ASSERT_EQ(read(buffers), 1u);
  send(std::span(buffers).first(1));
  for (const char* text : {"settled 1", "watched 1"}) {
    auto arrived = receive_udp(receiver, kPatience);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->first, text);
  }

  // Nobody reads the queue now: the settled flow's packets leave all the same, the other
  // flow's wait in the queue.
  send_udp(settled, kPeerAddress, 7020, "settled 2");
  send_udp(watched, kPeerAddress, 7020, "watched 2");
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "settled 2");
  EXPECT_FALSE(receive_udp(receiver, 200ms));
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].frame + 42), 9), "watched 2");
  send(std::span(buffers).first(1));
  arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "watched 2");
  EXPECT_EQ(left_with_mark(), 2) << "the given-back packet and the one that bypassed";

  // A new device draws a new token: the connection is diverted again.
  device_.reset();
  adapter_ = 0;
  open_device();
  divert(abi::kModeDivertSent);
  send_udp(settled, kPeerAddress, 7020, "settled 3");
  EXPECT_FALSE(receive_udp(receiver, 200ms));
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].frame + 42), 9), "settled 3");
  send(std::span(buffers).first(1));
  arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "settled 3");
  device_.reset();
  EXPECT_EQ(rules().find("pomu-q"), std::string::npos) << rules();
}

TEST_F(NfqueueDevice, PacketsGivenBackMeetTheHostsOwnOutboundRulesWithTheirOwnMark) {
  open_device();
  Fd allowed, blocked;
  in_peer([&] {
    allowed = udp_socket(kPeerAddress, 7050);
    blocked = udp_socket(kPeerAddress, 7051);
  });
  Fd sender = udp_socket(kPcAddress, 6050);
  const int mark = 0x5;
  ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  divert(abi::kModeDivertSent);
  // The host's firewall, after the device's chain in OUTPUT: nothing to port 7051.
  run("iptables -w -A OUTPUT -o " + ifname_ + " -p udp --dport 7051 -j DROP");
  run("iptables -w -t mangle -A POSTROUTING -o " + ifname_ + " -m mark --mark 0x5 -j RETURN");
  const auto counted = [&](const std::string& table, const std::string& chain,
                           const std::string& last_field) {
    return std::stoi("0" + run("iptables -w -t " + table + " -L " + chain +
                               " -v -x -n | awk '$NF == \"" + last_field + "\" {print $1}'"));
  };
  const auto dropped = [&] { return counted("filter", "OUTPUT", "dpt:7051"); };
  const auto left_with_mark = [&] { return counted("mangle", "POSTROUTING", "0x5"); };
  const std::string long_text(3000, 'x');

  enum class Back { kUnchanged, kChanged, kWholeFromFragments, kSettling };
  std::vector<abi::PacketBuffer> buffers(8);
  int sent_to_blocked = 0;
  int arrived_allowed = 0;
  for (const Back back :
       {Back::kUnchanged, Back::kChanged, Back::kWholeFromFragments, Back::kSettling}) {
    for (const std::uint16_t port : {7051, 7050}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(back) << " to " << port);
      const bool fragments = back == Back::kWholeFromFragments;
      const std::string text = fragments ? long_text : "datagram";
      const std::uint32_t parts = fragments ? 3 : 1;
      send_udp(sender, kPeerAddress, port, text);
      ASSERT_EQ(read(buffers, parts), parts);
      // No UDP checksum: the bytes are new and the packet still arrives.
      if (back == Back::kChanged) buffers[0].frame[14 + 20 + 6] = buffers[0].frame[14 + 20 + 7] = 0;
      if (back == Back::kSettling) buffers[0].device_flags |= abi::kPacketMayBypass;
      send(std::span(buffers).first(parts));
      auto arrived =
          receive_udp(port == 7050 ? allowed : blocked, port == 7050 ? kPatience : 300ms);
      if (port == 7051) {
        ++sent_to_blocked;
        EXPECT_FALSE(arrived) << "the host's rule lets nothing to port 7051 by";
        EXPECT_EQ(dropped(), sent_to_blocked);
        continue;
      }
      ASSERT_TRUE(arrived);
      EXPECT_EQ(arrived->first, text);
      EXPECT_EQ(left_with_mark(), ++arrived_allowed) << "the packet's own mark is kept";
    }
  }

  // The connection to port 7050 is settled and leaves unread; a rule the host adds now
  // against it still applies.
  send_udp(sender, kPeerAddress, 7050, "settled");
  ASSERT_TRUE(receive_udp(allowed, kPatience));
  EXPECT_EQ(left_with_mark(), ++arrived_allowed);
  run("iptables -w -A OUTPUT -o " + ifname_ + " -p udp --dport 7050 -j DROP");
  // Unqueued, the packet meets the rule within the send, which reports it.
  const auto peer = ipv4(kPeerAddress, 7050);
  EXPECT_EQ(::sendto(sender.get(), "blocked", 7, 0, reinterpret_cast<const sockaddr*>(&peer),
                     sizeof peer),
            -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(receive_udp(allowed, 300ms));
  EXPECT_EQ(read(buffers, 1, 2s), 0u) << "a settled connection's packet is not queued";
  EXPECT_EQ(counted("filter", "OUTPUT", "dpt:7050"), 1);
}

TEST_F(NfqueueDevice, ASynOnASettledConnectionsPortsIsDivertedAndUnsettlesIt) {
  open_device();
  Fd listener;
  in_peer([&] {
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto local = ipv4(kPeerAddress, 7031);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  });
  divert(abi::kModeDivertSent);

  // The connection's SYN is given back settled: the handshake and the data leave unread.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto peer = ipv4(kPeerAddress, 7031);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer), -1);
  std::vector<abi::PacketBuffer> buffers(8);
  ASSERT_EQ(read(buffers), 1u);
  buffers[0].device_flags |= abi::kPacketMayBypass;
  send(std::span(buffers).first(1));
  pollfd accepting{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&accepting, 1, static_cast<int>(kPatience.count())), 1)
      << "the handshake's ACK left unread";
  Fd connection(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(connection.get(), 0);
  ASSERT_EQ(::send(client.get(), "data", 4, 0), 4);
  pollfd reading{.fd = connection.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&reading, 1, static_cast<int>(kPatience.count())), 1) << "the data left unread";
  char text[8];
  ASSERT_EQ(::recv(connection.get(), text, sizeof text, 0), 4);

  // A SYN on the same ports opens a new connection as far as the engine knows: it is read,
  // and the connection's packets after it are read too, until given back settled again.
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  const auto syn = tcp_frame(kPcAddress, ntohs(local.sin_port), kPeerAddress, 7031, 1, 0, 0x02);
  Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  ASSERT_GE(raw.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::sendto(raw.get(), syn.frame + 14, syn.length - 14, 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(syn.length - 14))
      << std::strerror(errno);
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(buffers[0].frame[14 + 20 + 13], 0x02) << "the SYN";
  ASSERT_EQ(::send(client.get(), "more", 4, 0), 4);
  ASSERT_EQ(read(buffers), 1u);
  const std::size_t data = 14 + 20 + (buffers[0].frame[14 + 20 + 12] >> 4) * 4;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].frame + data), 4), "more");
}

TEST_F(NfqueueDevice, DatagramLongerThanAFrameIsReadAsFragmentsAndLeavesWholeOnlyWhenAllReturn) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7011); });
  Fd sender = udp_socket(kPcAddress, 6011);
  divert(abi::kModeDivertSent);
  std::string text(3000, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  enum class Back { kNone, kAll, kFirstChangedLast };
  for (const Back back : {Back::kNone, Back::kAll, Back::kFirstChangedLast}) {
    SCOPED_TRACE(static_cast<int>(back));
    const bool send_back = back != Back::kNone;
    send_udp(sender, kPeerAddress, 7011, text);
    std::vector<abi::PacketBuffer> buffers(8);
    ASSERT_EQ(read(buffers, 3), 3u) << "3008 bytes of UDP in fragments of 1480, 1480 and 48";
    std::string data;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint8_t* ip = buffers[i].frame + 14;
      const unsigned field = (ip[6] << 8) | ip[7];
      EXPECT_EQ(field & 0x1FFF, i * 1480 / 8) << "offset of fragment " << i;
      EXPECT_EQ((field & 0x2000) != 0, i < 2) << "more fragments on all but the last";
      EXPECT_EQ(checksum({ip, 20}), 0) << "header checksum of fragment " << i;
      const std::size_t total = (ip[2] << 8) | ip[3];
      // By value: the packed field of an odd buffer is misaligned for a reference.
      EXPECT_EQ(std::size_t{buffers[i].length}, 14 + total);
      data.append(reinterpret_cast<const char*>(ip + 20), total - 20);
    }
    EXPECT_EQ(data.substr(8), text) << "the UDP payload after its header";
    if (back == Back::kAll) send(std::span(buffers).first(3));
    if (back == Back::kFirstChangedLast) {
      // The other two come back unchanged first; once the first comes back changed (no UDP
      // checksum), all three go out as they are and the peer reassembles them.
      send(std::span(buffers).subspan(1, 2));
      buffers[0].frame[14 + 20 + 6] = buffers[0].frame[14 + 20 + 7] = 0;
      send(std::span(buffers).first(1));
    }
    auto arrived = receive_udp(receiver, send_back ? kPatience : 300ms);
    if (!send_back) {
      EXPECT_FALSE(arrived) << "consumed fragments let nothing out";
      continue;
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->first, text);
  }

  // Given back whole with the flag on every fragment, the datagram settles its connection:
  // the next one leaves unread. A fragment without the flag would have settled nothing.
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every);
    send_udp(sender, kPeerAddress, 7011, text);
    std::vector<abi::PacketBuffer> buffers(8);
    ASSERT_EQ(read(buffers, 3), 3u);
    for (std::size_t i = every ? 0 : 1; i < 3; ++i)
      buffers[i].device_flags |= abi::kPacketMayBypass;
    send(std::span(buffers).first(3));
    auto arrived = receive_udp(receiver, kPatience);
    ASSERT_TRUE(arrived);
    send_udp(sender, kPeerAddress, 7011, "next");
    arrived = receive_udp(receiver, every ? kPatience : 300ms);
    EXPECT_EQ(arrived.has_value(), every);
    if (!every) {
      ASSERT_EQ(read(buffers), 1u);
      send(std::span(buffers).first(1));
      ASSERT_TRUE(receive_udp(receiver, kPatience));
    }
  }
}

TEST_F(NfqueueDevice, DontFragmentPacketLongerThanAFrameIsAnsweredWithTheFrameLimit) {
  // A link with jumbo frames: the stack sends a 3000-byte packet that may not be fragmented
  // as it is; the sender learns the 1500 bytes a frame holds ("fragmentation needed", or
  // "packet too big" for IPv6) and refuses such sends from then on.
  run("ip -n " + pc_ + " link set " + ifname_ + " mtu 9000");
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7012); });
  divert(abi::kModeDivertSent);
  struct Case {
    int family;
    const char* peer;
    int level, discover, discover_always, mtu_option;
  };
  const Case cases[] = {
      {AF_INET, kPeerAddress, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO, IP_MTU},
      {AF_INET6, "fd77::1", IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO, IPV6_MTU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Fd sender(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::setsockopt(sender.get(), c.level, c.discover, &c.discover_always,
                           sizeof c.discover_always),
              0);
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof(sockaddr_in);
    if (c.family == AF_INET) {
      *reinterpret_cast<sockaddr_in*>(&peer) = ipv4(c.peer, 7012);
    } else {
      auto* six = reinterpret_cast<sockaddr_in6*>(&peer);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(7012);
      ::inet_pton(AF_INET6, c.peer, &six->sin6_addr);
      peer_size = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&peer), peer_size), 0);

    const std::string text(3000, 'x');
    ASSERT_EQ(::send(sender.get(), text.data(), text.size(), 0), 3000) << std::strerror(errno);
    std::vector<abi::PacketBuffer> buffers(8);
    EXPECT_EQ(read(buffers, 1, 2s), 0u) << "nothing that fits a frame";
    int mtu = 0;
    socklen_t size = sizeof mtu;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (mtu != 1500 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      ASSERT_EQ(::getsockopt(sender.get(), c.level, c.mtu_option, &mtu, &size), 0);
    }
    EXPECT_EQ(mtu, 1500) << "the path MTU learnt from the error";
    EXPECT_EQ(::send(sender.get(), text.data(), text.size(), 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
  }
  EXPECT_FALSE(receive_udp(receiver, 300ms));
}

TEST_F(NfqueueDevice, ChangedBytesLeaveAsChanged) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7004); });
  Fd sender = udp_socket(kPcAddress, 6004);
  divert(abi::kModeDivertSent);
  send_udp(sender, kPeerAddress, 7004, "original");
  std::vector<abi::PacketBuffer> buffers(1);
  ASSERT_EQ(read(buffers), 1u);
  std::memcpy(buffers[0].frame + 42, "REWRITE!", 8);
  buffers[0].frame[14 + 20 + 6] = 0;  // UDP checksum: none
  buffers[0].frame[14 + 20 + 7] = 0;
  send(buffers);
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "REWRITE!");
}

// One request's verdicts may be more than one send to the kernel carries (the socket's send
// buffer, 208 KiB by default): 200 full-size packets given back changed make 290 KiB.
TEST_F(NfqueueDevice, ChangedPacketsBeyondOneSendOfVerdictsAllLeave) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7014); });
  Fd sender = udp_socket(kPcAddress, 6014);
  ASSERT_NO_FATAL_FAILURE(make_room(sender, receiver));
  divert(abi::kModeDivertSent);
  std::vector<abi::PacketBuffer> buffers(200);
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(read_numbered_and_change(sender, 7014, 0, buffers, expected));
  send(buffers);
  EXPECT_EQ(receive_beginnings(receiver, expected.size()), expected);
}

TEST_F(NfqueueDevice, EveryPacketOfAMixedBatchMeetsItsOwnFate) {
  // P passes unchanged, X passes changed, C is not given back (consumed by the next read).
  const std::string fates = "PPCXPCCPXPPCCCPX";
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7013); });
  Fd sender = udp_socket(kPcAddress, 6013);
  divert(abi::kModeDivertSent);
  // How the packets given back are split into requests: all at once, or the later half first.
  for (const bool later_half_first : {false, true}) {
    SCOPED_TRACE(later_half_first ? "later half first" : "one request");
    for (std::size_t i = 0; i < fates.size(); ++i) {
      send_udp(sender, kPeerAddress, 7013, fmt::format("{}-{:02}", fates[i], i));
    }
    std::vector<abi::PacketBuffer> buffers(fates.size());
    ASSERT_EQ(read(buffers, fates.size()), fates.size());
    std::vector<abi::PacketBuffer> first, second;
    std::vector<std::string> expected_first, expected_second;
    for (std::size_t i = 0; i < fates.size(); ++i) {
      abi::PacketBuffer& packet = buffers[i];
      std::string text(reinterpret_cast<const char*>(packet.frame + 42), 4);
      ASSERT_EQ(text, fmt::format("{}-{:02}", fates[i], i)) << "read in the order sent";
      if (fates[i] == 'C') continue;
      if (fates[i] == 'X') {
        text = fmt::format("x+{:02}", i);
        std::memcpy(packet.frame + 42, text.data(), 4);
        packet.frame[14 + 20 + 6] = packet.frame[14 + 20 + 7] = 0;  // UDP checksum: none
      }
      const bool later = later_half_first && i >= fates.size() / 2;
      (later ? first : second).push_back(packet);
      (later ? expected_first : expected_second).push_back(text);
    }
    if (!first.empty()) send(first);
    send(second);
    std::vector<abi::PacketBuffer> rest(4);
    (void)read_once(rest);  // consumes the C packets

    std::vector<std::string> expected = expected_first;
    expected.insert(expected.end(), expected_second.begin(), expected_second.end());
    std::vector<std::string> arrived;
    while (auto datagram =
               receive_udp(receiver, arrived.size() < expected.size() ? kPatience : 200ms)) {
      arrived.push_back(datagram->first);
    }
    EXPECT_EQ(arrived, expected) << "given back in this order; no consumed packet leaves";
  }
}

TEST_F(NfqueueDevice, OtherFramesAreTransmittedOnTheInterface) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7005); });
  auto frame = udp_frame(kPcAddress, 6005, kPeerAddress, 7005, "made up");
  std::memcpy(frame.frame, kPeerMacBytes.data(), 6);
  std::memcpy(frame.frame + 6, kPcMacBytes.data(), 6);
  divert(abi::kModeDivertSent);
  send(std::span(&frame, 1));
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "made up");
  std::vector<abi::PacketBuffer> buffers(1);
  abi::MultiPacketRequest request{.adapter_handle = adapter_, .packet_count = 1};
  request.buffers[0] = reinterpret_cast<std::uintptr_t>(&buffers[0]);
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&request), sizeof request);
  ASSERT_TRUE(device_->control(abi::kReadPackets, bytes, bytes));
  EXPECT_EQ(request.success_count, 0u) << "a transmitted frame is not diverted again";
}

TEST_F(NfqueueDevice, IndicatedPacketReachesALocalSocketAsFromTheNetwork) {
  open_device();
  divert(abi::kModeDivertSent);
  Fd local = udp_socket(kPcAddress, 6006);
  // A remote source that routes through the veth, not through the device's TUN.
  indicate(udp_frame("203.0.113.7", 5000, kPcAddress, 6006, "from afar"));
  auto arrived = receive_udp(local, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "from afar");
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &arrived->second.sin_addr, text, sizeof text), "203.0.113.7");
  EXPECT_EQ(arrived->second.sin_port, htons(5000));
}

// The packets the device's TUN has handed to the stack so far (one per write).
std::uint64_t injected_writes() {
  const std::string table = run("cat /proc/net/dev");
  const auto at = table.find("pomu-inj");
  if (at == std::string::npos) return 0;
  std::istringstream line(table.substr(table.find(':', at) + 1));
  std::uint64_t bytes = 0, packets = 0;
  line >> bytes >> packets;
  return packets;
}

TEST_F(NfqueueDevice, ABatchOfTcpSegmentsReachesALocalSocketByteForByte) {
  open_device();
  divert(abi::kModeDivertSent);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto local = ipv4(kPcAddress, 6010);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const char* remote = "203.0.113.7";
  const auto inject = [&](std::vector<abi::PacketBuffer>& packets) {
    auto done = request(abi::kSendPacketsToMstcp, batch_request(packets));
    ASSERT_TRUE(done) << done.error().message();
  };

  // The handshake, as a remote peer: the SYN-ACK leaves on the diverted link and is read.
  std::vector<abi::PacketBuffer> syn = {tcp_frame(remote, 5010, kPcAddress, 6010, 5000, 0, 0x02)};
  inject(syn);
  std::vector<abi::PacketBuffer> read_back(8);
  ASSERT_GE(read(read_back), 1u);
  const std::uint8_t* syn_ack = read_back[0].frame + 14;
  ASSERT_EQ(syn_ack[9], 6);
  ASSERT_EQ(syn_ack[20 + 13], 0x12) << "SYN-ACK";
  std::uint32_t isn = 0;
  for (int b = 0; b < 4; ++b) isn = isn << 8 | syn_ack[20 + 4 + b];
  std::vector<abi::PacketBuffer> ack = {
      tcp_frame(remote, 5010, kPcAddress, 6010, 5001, isn + 1, 0x10)};
  inject(ack);
  pollfd waiting{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(kPatience.count())), 1);
  Fd connection(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(connection.get(), 0);

  // Text that shows a misplaced or lost byte: every segment's bytes differ.
  std::string text;
  for (int i = 0; text.size() < 17000; ++i) text += std::to_string(i) + ",";
  text.resize(17000);
  const auto segment = [&](std::size_t index, std::uint8_t flags = 0x10) {
    return tcp_frame(remote, 5010, kPcAddress, 6010,
                     static_cast<std::uint32_t>(5001 + index * 1000), isn + 1, flags,
                     std::string_view(text).substr(index * 1000, 1000));
  };
  const auto receive = [&](std::size_t bytes) {
    std::string got;
    while (got.size() < bytes) {
      pollfd entry{.fd = connection.get(), .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, static_cast<int>(kPatience.count())) != 1) break;
      char chunk[65536];
      const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  };

  // Twelve segments in order, the last pushed: one write, all of it delivered.
  std::vector<abi::PacketBuffer> run_of_twelve;
  for (std::size_t i = 0; i < 12; ++i) run_of_twelve.push_back(segment(i, i == 11 ? 0x18 : 0x10));
  const std::uint64_t writes_before = injected_writes();
  inject(run_of_twelve);
  EXPECT_EQ(injected_writes() - writes_before, 1u) << "coalesced into one write";
  EXPECT_EQ(receive(12000), text.substr(0, 12000));

  // A hole: 12, 13, 15, 16 now and 14 later; the stack holds back what follows the hole
  // until it is filled, then delivers everything once, in order.
  std::vector<abi::PacketBuffer> with_hole = {segment(12), segment(13), segment(15), segment(16)};
  inject(with_hole);
  EXPECT_EQ(receive(2000), text.substr(12000, 2000));
  std::vector<abi::PacketBuffer> filler = {segment(14)};
  inject(filler);
  EXPECT_EQ(receive(3000), text.substr(14000, 3000));
}

TEST_F(NfqueueDevice, ABatchOfDatagramsReachesALocalSocketOneByOne) {
  open_device();
  divert(abi::kModeDivertSent);
  Fd local = udp_socket(kPcAddress, 6011);
  std::vector<std::string> texts;
  std::vector<abi::PacketBuffer> packets;
  for (int i = 0; i < 10; ++i) {
    texts.push_back(i < 9 ? fmt::format("datagram {:03}", i) : "last");
    packets.push_back(udp_frame("203.0.113.7", 5011, kPcAddress, 6011, texts.back()));
    packets.back().device_flags = abi::kPacketToStack;
  }
  const std::uint64_t writes_before = injected_writes();
  auto done = request(abi::kSendPacketsToMstcp, batch_request(packets));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(injected_writes() - writes_before, 1u) << "one write for the flow's datagrams";
  for (const auto& text : texts) {
    auto arrived = receive_udp(local, kPatience);
    ASSERT_TRUE(arrived) << text;
    EXPECT_EQ(arrived->first, text) << "each datagram by itself, in order";
    EXPECT_EQ(arrived->second.sin_port, htons(5011));
  }
  EXPECT_FALSE(receive_udp(local, 100ms)) << "nothing more";
}

TEST_F(NfqueueDevice, Ipv6PacketsAreDivertedToo) {
  open_device();
  divert(abi::kModeDivertSent);
  Fd sender(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(7007);
  ::inet_pton(AF_INET6, "fd77::1", &to.sin6_addr);
  ASSERT_EQ(::sendto(sender.get(), "six", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            3)
      << std::strerror(errno);
  std::vector<abi::PacketBuffer> buffers(4);
  ASSERT_EQ(read(buffers), 1u);
  EXPECT_EQ(buffers[0].frame[12], 0x86);
  EXPECT_EQ(buffers[0].frame[13], 0xDD);
  EXPECT_EQ(buffers[0].frame[14] >> 4, 6);
  EXPECT_EQ(buffers[0].length, 14u + 40 + 8 + 3);
}

TEST_F(NfqueueDevice, ModeZeroAndClosingRestoreNormalTrafficAndLeaveNoRule) {
  open_device();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7008); });
  Fd sender = udp_socket(kPcAddress, 6008);

  divert(abi::kModeDivertSent);
  EXPECT_NE(rules().find("pomu-q"), std::string::npos);
  divert(abi::kModeNone);
  EXPECT_EQ(rules().find("pomu-q"), std::string::npos) << rules();
  send_udp(sender, kPeerAddress, 7008, "direct");
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "direct");

  divert(abi::kModeDivertSent);
  device_.reset();  // closing without mode 0
  EXPECT_EQ(rules().find("pomu-q"), std::string::npos) << rules();
  EXPECT_EQ(run("ip -o link show").find("pomu-inj"), std::string::npos) << "the TUN went too";
  send_udp(sender, kPeerAddress, 7008, "after close");
  arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "after close");
}

// A table of the device's name that another program made, here left dormant so that it would
// hold the device's chains without a packet ever meeting them: the device cannot own it, so
// it goes, and the device's own takes its place.
TEST_F(NfqueueDevice, ATableOfTheDevicesNameThatAnotherProgramMadeMakesWay) {
  run("nft add table ip pomu-40000 '{ flags dormant; }' && "
      "nft add table ip6 pomu-40000 '{ flags dormant; }'");
  open_device();
  divert(abi::kModeDivertSent);
  EXPECT_EQ(rules().find("dormant"), std::string::npos) << rules();
  Fd sender = udp_socket(kPcAddress, 6011);
  send_udp(sender, kPeerAddress, 7011, "diverted");
  std::vector<abi::PacketBuffer> buffers(4);
  EXPECT_EQ(read(buffers), 1u) << "the packet left undiverted";
}

// What the TUN injects comes from remote hosts whose route leads through another interface.
// It passes the kernel's reverse-path check, off, strict or loose, and a firewall's reverse-
// path rule (firewalld's, for both families), and the host's own settings read the same
// before, while and after the device diverts.
TEST_F(NfqueueDevice, InjectedPacketsPassReversePathChecksThatStayAsTheHostSetThem) {
  run("nft -f - <<'EOF'\n"
      "table inet pomu-test-rpfilter {\n"
      "  chain prerouting { type filter hook prerouting priority raw + 10; policy accept;\n"
      "    fib saddr . mark . iif oif missing drop; }\n"
      "}\n"
      "EOF");
  Fd local = udp_socket(kPcAddress, 6010);
  Fd local6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(6010);
  ::inet_pton(AF_INET6, "fd77::2", &at.sin6_addr);
  ASSERT_EQ(::bind(local6.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
      << std::strerror(errno);
  const std::string settings =
      "sysctl -n net.ipv4.conf.all.rp_filter net.ipv4.conf.default.rp_filter";
  for (const char* value : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("rp_filter ") + value);
    run(fmt::format(
        "sysctl -qw net.ipv4.conf.all.rp_filter={0} net.ipv4.conf.default.rp_filter={0}", value));
    const std::string host = run(settings);
    open_device();
    divert(abi::kModeDivertSent);
    EXPECT_EQ(run(settings), host) << "while diverting";
    indicate(udp_frame("203.0.113.7", 5000, kPcAddress, 6010, "four"));
    indicate(udp6_frame("2001:db8::7", 5000, "fd77::2", 6010, "six"));
    auto arrived = receive_udp(local, kPatience);
    EXPECT_TRUE(arrived && arrived->first == "four") << "IPv4 refused";
    pollfd entry{.fd = local6.get(), .events = POLLIN, .revents = 0};
    char text[16] = {};
    EXPECT_TRUE(::poll(&entry, 1, static_cast<int>(kPatience.count())) == 1 &&
                ::recv(local6.get(), text, sizeof text, 0) == 3 && std::string(text) == "six")
        << "IPv6 refused";
    device_.reset();
    EXPECT_EQ(run(settings), host) << "after closing";
  }
}

// A killed process's tables go with it (its socket owned them), so its traffic flows at once;
// the routing rules it leaves, one set per run however many runs were killed, go with the
// next device that diverts.
TEST_F(NfqueueDevice, AKilledProcessLeavesTrafficFlowingAndItsRoutingRulesGoWithTheNextDevice) {
  const std::string host_rules = routing_rules();
  open_device();
  const std::uint64_t adapter = adapter_;
  device_.reset();
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7009); });
  Fd sender = udp_socket(kPcAddress, 6009);

  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(::testing::Message() << "killed run " << run);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Diverts and then waits to be killed; the parent has no other threads to trip over.
      auto device = DeviceHandle::open(abi::kDevicePath);
      abi::AdapterMode mode{.adapter_handle = adapter, .flags = abi::kModeDivertSent};
      const bool ok =
          device &&
          device->control(abi::kSetAdapterMode,
                          {reinterpret_cast<const std::uint8_t*>(&mode), sizeof mode}, {});
      const char byte = ok ? 'y' : 'n';
      [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const std::string text = "after kill " + std::to_string(run);
    send_udp(sender, kPeerAddress, 7009, text);
    auto arrived = receive_udp(receiver, kPatience);
    ASSERT_TRUE(arrived) << "the dead process's rules still divert";
    EXPECT_EQ(arrived->first, text);
  }
  // The table goes with the socket once the kernel has let it go (a moment after the kill).
  EXPECT_TRUE(eventually([&] { return rules().find("pomu-q") == std::string::npos; })) << rules();
  // One set (two rules of each family, the last run's) however many runs were killed: each
  // run's device took away what the run before left.
  const std::string left = routing_rules();
  std::size_t device_rules = 0;
  for (auto at = left.find("lookup 40000"); at != std::string::npos;
       at = left.find("lookup 40000", at + 1)) {
    ++device_rules;
  }
  EXPECT_EQ(device_rules, 4u) << left;

  open_device();
  divert(abi::kModeDivertSent);
  divert(abi::kModeNone);
  device_.reset();
  EXPECT_EQ(routing_rules(), host_rules) << "only the host's own rules are left";
}

// A netfilter queue socket of another program's in the thread's namespace, closed with the
// object.
class OtherQueue {
 public:
  OtherQueue() : socket_(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC)) {}
  ~OtherQueue() {
    if (socket_) mnl_socket_close(socket_);
  }
  OtherQueue(const OtherQueue&) = delete;
  OtherQueue& operator=(const OtherQueue&) = delete;

  // Binds queue `number`; returns 0 or the system's error number.
  int bind(std::uint16_t number) {
    if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) return errno;
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
    message->nlmsg_flags |= NLM_F_ACK;
    nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return errno;
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
    if (n < 0) return errno;
    const int result = mnl_cb_run(buffer, static_cast<std::size_t>(n), 0,
                                  mnl_socket_get_portid(socket_), nullptr, nullptr);
    return result == MNL_CB_ERROR ? errno : 0;
  }

 private:
  mnl_socket* socket_;
};

TEST_F(NfqueueDevice, AQueueNumberAnotherProgramHoldsIsPassedOver) {
  OtherQueue other;
  ASSERT_EQ(other.bind(40000), 0) << "the device's first number, taken";
  ASSERT_NO_FATAL_FAILURE(open_device());
  Fd receiver;
  in_peer([&] { receiver = udp_socket(kPeerAddress, 7040); });
  Fd sender = udp_socket(kPcAddress, 6040);
  divert(abi::kModeDivertSent);
  const std::string listed = rules();
  EXPECT_EQ(listed.find("queue num 40000"), std::string::npos) << listed;
  EXPECT_NE(listed.find("queue num 4000"), std::string::npos) << listed;

  send_udp(sender, kPeerAddress, 7040, "through another queue");
  std::vector<abi::PacketBuffer> buffers(8);
  ASSERT_EQ(read(buffers), 1u);
  send(std::span(buffers).first(1));
  auto arrived = receive_udp(receiver, kPatience);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->first, "through another queue");
}

TEST_F(NfqueueDevice, OpeningWithoutPrivilegeFailsWithTheSystemError) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string message = "still root";
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      auto device = DeviceHandle::open(abi::kDevicePath);
      message = device ? "opened" : device.error().message();
    }
    [[maybe_unused]] auto n = ::write(result[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(result[1]);
  char text[256] = {};
  const ssize_t n = ::read(result[0], text, sizeof text - 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text), os_error(EPERM).message());
}

TEST_F(NfqueueDevice, RouteQueriesNameTheInterfaceThatCarriesTheRoute) {
  auto interfaces = list_interfaces();
  ASSERT_TRUE(interfaces);
  std::string veth_guid;
  for (const auto& info : *interfaces) {
    if (info.name == ifname_) veth_guid = info.guid;
  }
  ASSERT_FALSE(veth_guid.empty());
  auto guid = best_interface_guid({198, 51, 100, 1});  // through the default route
  ASSERT_TRUE(guid) << guid.error().message();
  EXPECT_EQ(*guid, veth_guid);

  auto gateway = gateway_mac(if_nametoindex(ifname_.c_str()), false);
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(*gateway);
  EXPECT_EQ(**gateway, kPeerMacBytes);

  run("ip route del default");
  auto none = best_interface_guid({198, 51, 100, 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            fmt::format("no route to 198.51.100.1 (error {})", ENETUNREACH));

  // Moving the route to another interface changes the answer.
  run("ip link add pdmv type veth peer name pdmw && ip link set pdmv up && ip link set pdmw up && "
      "ip route add default dev pdmv");
  guid = best_interface_guid({198, 51, 100, 1});
  ASSERT_TRUE(guid);
  EXPECT_NE(*guid, veth_guid);
}

}  // namespace
}  // namespace pomu::platform
