#pragma once

// The fixture of the nfqueue device's namespace tests: a "pc" namespace that runs the device
// (on the test's thread, moved into it with setns) and a "peer" namespace behind a veth link,
// with the sockets and frames the tests send. Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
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
#include "platform/udp_socket.h"

namespace pomu::platform::testing {

using namespace std::chrono_literals;
namespace abi = ndisrd;
using pomu::testing::ipv4;

// How long a test waits for a packet, datagram or connection it expects: a bound for a busy
// machine, never the time it should take. Waits for what must not come stay short.
inline constexpr std::chrono::milliseconds kPatience = 20s;

inline constexpr const char* kPcAddress = "10.77.0.2";
inline constexpr const char* kPeerAddress = "10.77.0.1";
inline constexpr const char* kPcMac = "02:00:00:77:00:02";
inline constexpr std::array<std::uint8_t, 6> kPcMacBytes = {2, 0, 0, 0x77, 0, 2};
inline constexpr std::array<std::uint8_t, 6> kPeerMacBytes = {2, 0, 0, 0x77, 0, 1};
inline constexpr const char* kPeerMac = "02:00:00:77:00:01";

// Whether `holds` comes true within kPatience.
inline bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string run(const std::string& command) {
  auto done = run_program({"/bin/sh", "-c", command});
  EXPECT_TRUE(done) << command;
  if (!done) return {};
  EXPECT_EQ(done->code, 0) << command << ": " << done->err;
  return done->out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline Fd udp_socket(const char* address, std::uint16_t port) {
  Fd socket(pomu::testing::bound_udp_socket(address, port));
  EXPECT_GE(socket.get(), 0) << "bind " << address << ":" << port << ": " << std::strerror(errno);
  return socket;
}

inline void send_udp(const Fd& socket, const char* address, std::uint16_t port,
                     std::string_view text) {
  const auto to = ipv4(address, port);
  ASSERT_EQ(::sendto(socket.get(), text.data(), text.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()))
      << std::strerror(errno);
}

// The next datagram within `timeout`, with its sender; absent when none came.
inline std::optional<std::pair<std::string, sockaddr_in>> receive_udp(
    const Fd& socket, std::chrono::milliseconds timeout) {
  pollfd entry{.fd = socket.get(), .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  static char buffer[65536];
  sockaddr_in from{};
  socklen_t size = sizeof from;
  const ssize_t n =
      ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) return std::nullopt;
  return std::pair(std::string(buffer, static_cast<std::size_t>(n)), from);
}

inline std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet of `protocol` in a frame, its header's checksum right, with room for
// `transport` bytes after the header; returns where they go.
inline std::uint8_t* ipv4_frame(abi::PacketBuffer& buffer, const char* from, const char* to,
                                std::uint8_t protocol, std::size_t transport) {
  std::uint8_t* f = buffer.frame;
  f[12] = 0x08;
  std::uint8_t* ip = f + 14;
  const std::size_t total = 20 + transport;
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[8] = 64;
  ip[9] = protocol;
  ::inet_pton(AF_INET, from, ip + 12);
  ::inet_pton(AF_INET, to, ip + 16);
  const std::uint16_t sum = checksum({ip, 20});
  ip[10] = static_cast<std::uint8_t>(sum >> 8);
  ip[11] = static_cast<std::uint8_t>(sum);
  buffer.length = static_cast<std::uint32_t>(14 + total);
  return ip + 20;
}

// An IPv4 UDP packet (UDP checksum 0: none) in a frame.
inline abi::PacketBuffer udp_frame(const char* from, std::uint16_t sport, const char* to,
                                   std::uint16_t dport, std::string_view text) {
  abi::PacketBuffer buffer{};
  std::uint8_t* udp = ipv4_frame(buffer, from, to, 17, 8 + text.size());
  udp[0] = static_cast<std::uint8_t>(sport >> 8);
  udp[1] = static_cast<std::uint8_t>(sport);
  udp[2] = static_cast<std::uint8_t>(dport >> 8);
  udp[3] = static_cast<std::uint8_t>(dport);
  udp[4] = static_cast<std::uint8_t>((8 + text.size()) >> 8);
  udp[5] = static_cast<std::uint8_t>(8 + text.size());
  std::ranges::copy(text, udp + 8);
  return buffer;
}

// An IPv6 UDP packet in a frame, its checksum right.
inline abi::PacketBuffer udp6_frame(const char* from, std::uint16_t sport, const char* to,
                                    std::uint16_t dport, std::string_view text) {
  abi::PacketBuffer buffer{};
  std::uint8_t* f = buffer.frame;
  f[12] = 0x86;
  f[13] = 0xDD;
  std::uint8_t* ip = f + 14;
  const std::size_t length = 8 + text.size();
  ip[0] = 0x60;
  ip[4] = static_cast<std::uint8_t>(length >> 8);
  ip[5] = static_cast<std::uint8_t>(length);
  ip[6] = 17;
  ip[7] = 64;
  ::inet_pton(AF_INET6, from, ip + 8);
  ::inet_pton(AF_INET6, to, ip + 24);
  std::uint8_t* udp = ip + 40;
  const std::uint16_t fields[] = {sport, dport, static_cast<std::uint16_t>(length), 0};
  for (int i = 0; i < 4; ++i) {
    udp[i * 2] = static_cast<std::uint8_t>(fields[i] >> 8);
    udp[i * 2 + 1] = static_cast<std::uint8_t>(fields[i]);
  }
  std::ranges::copy(text, udp + 8);
  std::vector<std::uint8_t> pseudo(ip + 8, ip + 40);
  pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length), 0, 0, 0, 17});
  pseudo.insert(pseudo.end(), udp, udp + length);
  const std::uint16_t sum = checksum(pseudo);
  udp[6] = static_cast<std::uint8_t>(sum >> 8);
  udp[7] = static_cast<std::uint8_t>(sum);
  buffer.length = static_cast<std::uint32_t>(14 + 40 + length);
  return buffer;
}

// Room in both sockets' buffers for hundreds of full-size datagrams: those waiting in the
// queue still count against the sender's.
inline void make_room(const Fd& sender, const Fd& receiver) {
  const int room = 8 << 20;
  ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
  ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
}

// The first four bytes of each datagram that arrives, until `count` have or none comes.
inline std::vector<std::string> receive_beginnings(const Fd& receiver, std::size_t count) {
  std::vector<std::string> arrived;
  while (arrived.size() < count) {
    auto datagram = receive_udp(receiver, kPatience);
    if (!datagram) break;
    arrived.push_back(datagram->first.substr(0, 4));
  }
  return arrived;
}

class NfqueueDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, netfilter queue)";
    ::setenv("POMU_FILTER_BACKEND", "nfqueue", 1);
    auto registration = ndisrd::TemporaryRegistration::create();
    ASSERT_TRUE(registration) << registration.error().chain();
    registration_.emplace(std::move(*registration));
    original_ = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    prefix_ = "pomu-drv" + std::to_string(::getpid());
    pc_ = prefix_ + "-pc";
    peer_ = prefix_ + "-peer";
    ifname_ = "pd" + std::to_string(::getpid() % 100000) + "a";
    const std::string peer_if = "pd" + std::to_string(::getpid() % 100000) + "b";
    run("ip netns add " + pc_ + " && ip netns add " + peer_);
    run("ip -n " + pc_ + " link set lo up && ip -n " + peer_ + " link set lo up");
    run("ip link add " + ifname_ + " address " + kPcMac + " netns " + pc_ + " type veth peer " +
        peer_if + " address " + kPeerMac + " netns " + peer_);
    run("ip -n " + pc_ + " addr add " + kPcAddress + "/24 dev " + ifname_);
    run("ip -n " + peer_ + " addr add " + kPeerAddress + "/24 dev " + peer_if);
    run("ip -n " + pc_ + " addr add fd77::2/64 dev " + ifname_ + " nodad");
    run("ip -n " + peer_ + " addr add fd77::1/64 dev " + peer_if + " nodad");
    run("ip -n " + pc_ + " link set " + ifname_ + " up && ip -n " + peer_ + " link set " + peer_if +
        " up");
    // The peer is the pc's gateway, with a known neighbour entry (no ARP race).
    run("ip -n " + pc_ + " route add default via " + kPeerAddress);
    run("ip -n " + pc_ + " neigh replace " + kPeerAddress + " lladdr " + kPeerMac +
        " nud permanent dev " + ifname_);
    run("ip -n " + pc_ + " neigh replace fd77::1 lladdr " + kPeerMac + " nud permanent dev " +
        ifname_);
    run("ip -n " + peer_ + " neigh replace " + kPcAddress + " lladdr " + kPcMac +
        " nud permanent dev " + peer_if);
    enter(pc_);
  }

  void TearDown() override {
    device_.reset();
    if (original_.get() >= 0) ::setns(original_.get(), CLONE_NEWNET);
    if (!prefix_.empty()) {
      (void)run_program({"/bin/sh", "-c", "ip netns del " + pc_});
      (void)run_program({"/bin/sh", "-c", "ip netns del " + peer_});
    }
  }

  void enter(const std::string& ns) {
    Fd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(target.get(), 0);
    ASSERT_EQ(::setns(target.get(), CLONE_NEWNET), 0) << std::strerror(errno);
  }

  // Runs `body` in the peer namespace (sockets made there stay there).
  void in_peer(const std::function<void()>& body) {
    Fd here(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    enter(peer_);
    body();
    ASSERT_EQ(::setns(here.get(), CLONE_NEWNET), 0);
  }

  // Opens the device and finds the veth's adapter by the GUID of the route to the peer.
  void open_device() {
    auto device = DeviceHandle::open(abi::kDevicePath);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
    auto guid = best_interface_guid({10, 77, 0, 1});
    ASSERT_TRUE(guid) << guid.error().message();
    auto list = std::make_unique<abi::AdapterList>();
    auto done = device_->control(abi::kGetTcpipInterfaces, {},
                                 {reinterpret_cast<std::uint8_t*>(list.get()), sizeof *list});
    ASSERT_TRUE(done) << done.error().message();
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(list->adapter_count, 32); ++i) {
      const std::string name(reinterpret_cast<const char*>(list->name[i]));
      if (name.find(*guid) != std::string::npos) {
        adapter_ = list->handle[i];
        EXPECT_EQ(std::memcmp(list->mac[i], kPcMacBytes.data(), 6), 0);
        EXPECT_NE(name.find(ifname_), std::string::npos) << name;
      }
    }
    ASSERT_NE(adapter_, 0u) << "no adapter holds " << *guid;
  }

  Result<std::uint32_t> request(std::uint32_t code, const auto& in) {
    return device_->control(code, {reinterpret_cast<const std::uint8_t*>(&in), sizeof in}, {});
  }

  void divert(std::uint32_t mode) {
    abi::AdapterMode request_mode{.adapter_handle = adapter_, .flags = mode};
    auto done = request(abi::kSetAdapterMode, request_mode);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Indicates one frame up to the local stack (SEND_PACKET_TO_MSTCP).
  void indicate(abi::PacketBuffer packet) {
    packet.device_flags = abi::kPacketToStack;
    abi::PacketRequest inject{.adapter_handle = adapter_,
                              .buffer = reinterpret_cast<std::uintptr_t>(&packet)};
    auto done = request(abi::kSendPacketToMstcp, inject);
    ASSERT_TRUE(done) << done.error().message();
  }

  // A stateful input policy in the pc namespace, as ufw and firewalld set one up: what
  // arrives passes only on a connection that tracking has confirmed.
  void refuse_unconfirmed_input() {
    run("ip netns exec " + pc_ +
        " nft -f - <<'EOF'\n"
        "table inet pomu-test-fw {\n"
        "  chain input {\n"
        "    type filter hook input priority filter; policy drop;\n"
        "    ct state established,related accept\n"
        "    iifname lo accept\n"
        "  }\n"
        "}\n"
        "EOF");
  }

  // Sends full-size datagrams numbered from `first` ("042" and padding), one per buffer,
  // reads them into `buffers` and changes each to begin "042!" (UDP checksum: none); adds
  // those beginnings to `expected`. The sender and receiver need room for them all.
  void read_numbered_and_change(const Fd& sender, std::uint16_t port, std::size_t first,
                                std::vector<abi::PacketBuffer>& buffers,
                                std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      std::string text = fmt::format("{:03}", first + i);
      expected.push_back(text + "!");
      text.resize(1400, '.');
      send_udp(sender, kPeerAddress, port, text);
    }
    ASSERT_EQ(read(buffers, buffers.size()), buffers.size());
    for (abi::PacketBuffer& packet : buffers) {
      packet.frame[42 + 3] = '!';
      packet.frame[14 + 20 + 6] = packet.frame[14 + 20 + 7] = 0;
    }
  }

  void bind_event(const Event& event) {
    abi::AdapterEvent bind{.adapter_handle = adapter_, .event_handle = event.native_handle()};
    auto done = request(abi::kSetEvent, bind);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The kernel's own IPv6 chatter on a fresh link (router solicitations, MLD reports behind
  // a hop-by-hop header) is diverted like everything else; the tests look past it.
  static bool is_kernel_chatter(const abi::PacketBuffer& packet) {
    const bool ipv6 = packet.frame[12] == 0x86 && packet.frame[13] == 0xDD;
    const std::uint8_t next_header = packet.frame[14 + 6];
    return ipv6 && (next_header == 58 || next_header == 0);
  }

  // Reads what is queued now, waiting up to `patience` for `want` packets; kernel chatter is
  // read (and so dropped) but not counted or kept.
  std::uint32_t read(std::vector<abi::PacketBuffer>& buffers, std::size_t want = 1,
                     std::chrono::milliseconds patience = kPatience) {
    std::uint32_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (total < want && std::chrono::steady_clock::now() < deadline) {
      const std::uint32_t end = total + read_once(std::span(buffers).subspan(total));
      for (std::uint32_t i = total; i < end; ++i) {
        if (!is_kernel_chatter(buffers[i])) buffers[total++] = buffers[i];
      }
      if (total < want) std::this_thread::sleep_for(5ms);
    }
    return total;
  }

  // One read of what is queued now, without waiting; returns how many frames it filled.
  std::uint32_t read_once(std::span<abi::PacketBuffer> buffers) {
    abi::MultiPacketRequest request = batch_request(buffers);
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&request), sizeof request);
    auto done = device_->control(abi::kReadPackets, bytes, bytes);
    EXPECT_TRUE(done) << done.error().message();
    return request.success_count;
  }

  abi::MultiPacketRequest batch_request(std::span<abi::PacketBuffer> packets) const {
    abi::MultiPacketRequest request{.adapter_handle = adapter_,
                                    .packet_count = static_cast<std::uint32_t>(packets.size()),
                                    .success_count = 0,
                                    .buffers = {}};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      request.buffers[i] = reinterpret_cast<std::uintptr_t>(&packets[i]);
    }
    return request;
  }

  void send(std::span<abi::PacketBuffer> packets) {
    const abi::MultiPacketRequest request = batch_request(packets);
    auto done = request_send(request);
    ASSERT_TRUE(done) << done.error().message();
  }
  Result<std::uint32_t> request_send(const abi::MultiPacketRequest& request) {
    return this->request(abi::kSendPacketsToAdapter, request);
  }

  // The namespace's nftables rules, the device's tables among them.
  std::string rules() { return run("nft list ruleset"); }
  // The routing rules of both families.
  std::string routing_rules() { return run("ip -4 rule; ip -6 rule"); }

  std::optional<ndisrd::TemporaryRegistration> registration_;
  Fd original_;
  std::string prefix_, pc_, peer_, ifname_;
  std::optional<DeviceHandle> device_;
  std::uint64_t adapter_ = 0;
};

}  // namespace pomu::platform::testing
