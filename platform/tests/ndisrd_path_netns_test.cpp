// The nfqueue device's path while other programs change the namespace's routing, in the
// fixture's namespaces with the kernel's reverse-path check strict: the device asks the kernel
// where the packets of a flow it consumes go, moves its routing rules before another program's
// rule only where that rule takes them elsewhere, puts back what was taken, and gives its path
// up (every read then fails) only where the kernel routes them elsewhere whatever it does.
// Needs root.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/nfqueue_netlink_linux.h"
#include "platform/ndisrd/nfqueue_path_linux.h"
#include "platform/ndisrd/nfqueue_rules_linux.h"
#include "platform/tests/nfqueue_device_fixture.h"

namespace pomu::platform {
namespace {

using namespace testing;
namespace nfq = ndisrd::nfq;

constexpr std::uint16_t kGamePort = 6050;
constexpr std::uint16_t kServerPort = 7050;

class NfqueuePath : public NfqueueDevice {
 protected:
  void SetUp() override {
    NfqueueDevice::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1");
    // Another program's table, which routes everything out through the veth.
    run(std::string("ip route add default via ") + kPeerAddress + " table 100");
    game_ = udp_socket(kPcAddress, kGamePort);
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(open_device());
    divert(abi::kModeDivertSent);
  }

  // One exchange of the game's flow through the device: a datagram read and consumed, and a
  // reply injected as if it came back through a tunnel. Whether the reply reached the game's
  // socket (past the kernel's reverse-path check) within `patience`.
  bool round_trip(std::chrono::milliseconds patience = kPatience) {
    send_udp(game_, kPeerAddress, kServerPort, "request");
    std::vector<abi::PacketBuffer> buffers(8);
    if (read(buffers) != 1) return false;
    const auto consumed = batch_request(std::span(buffers).first(1));
    if (!request(abi::kDropPackets, consumed)) return false;
    indicate(udp_frame(kPeerAddress, kServerPort, kPcAddress, kGamePort, "reply"));
    auto arrived = receive_udp(game_, patience);
    return arrived && arrived->first == "reply";
  }

  // Reads, which is when the device looks at its path, until `holds` or a read fails; the
  // failed read's error, or what holds never came to.
  std::optional<std::string> read_until(const std::function<bool()>& holds) {
    std::vector<abi::PacketBuffer> buffers(8);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= deadline) return "it never came to hold";
      abi::MultiPacketRequest batch = batch_request(buffers);
      auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&batch), sizeof batch);
      auto done = device_->control(abi::kReadPackets, bytes, bytes);
      if (!done) return done.error().chain();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Reads for a short while: what the device does after announcements it has had time for.
  void read_a_while() {
    const auto until = std::chrono::steady_clock::now() + 200ms;
    (void)read_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  // The priority of the device's routing rule for consumed packets (IPv4), "" without one.
  std::string rule_priority() {
    std::smatch found;
    const std::string rules = run("ip -4 rule show");
    static const std::regex rule(R"((\d+):\s+from all fwmark 0x504d5532 lookup 40000)");
    return std::regex_search(rules, found, rule) ? found[1].str() : "";
  }

  Fd game_;
};

// What the device asks the kernel (as `ip route get` does, rules, marks, protocol and ports
// included), and what it answers: where a consumed packet leaves, and whether a reply arriving
// on the TUN passes the reverse-path check of the TUN's settings.
TEST_F(NfqueuePath, TheKernelSaysWhereAPacketOfTheDevicesGoes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip()) << "the path is in place";
  nfq::Netlink route(NETLINK_ROUTE);
  ASSERT_TRUE(route.ok());
  const std::uint32_t tun = ::if_nametoindex("pomu-inj40000");
  const std::uint32_t veth = ::if_nametoindex(ifname_.c_str());
  ASSERT_NE(tun, 0u);
  std::array<std::uint8_t, 4> pc{}, peer{};
  ::inet_pton(AF_INET, kPcAddress, pc.data());
  ::inet_pton(AF_INET, kPeerAddress, peer.data());
  const std::uint32_t injected = nfq::injected_mark(tun);
  // A consumed packet of the game's flow, leaving; a reply to it arriving on the TUN.
  const auto leaving = [&](std::uint16_t port) {
    return nfq::ask_route(route, AF_INET, pc.data(), peer.data(), nfq::kConsumedMark, 0, 17,
                          kGamePort, port);
  };
  const auto arriving = [&](std::uint32_t mark) {
    return nfq::ask_route(route, AF_INET, peer.data(), pc.data(), mark, tun, 17, kServerPort,
                          kGamePort);
  };
  struct Case {
    const char* rule;  // another program's, after "ip rule add" ("": none)
    std::uint32_t leaves_through;
    std::uint32_t table;
    std::uint32_t other_port_leaves_through;
    bool reply_passes;
  } cases[] = {
      {"", tun, 40000, tun, true},
      {"pref 0 lookup 100", veth, 100, veth, false},
      // The reverse path is looked up with the ports the other way round: the rule takes it too.
      {"pref 0 ipproto udp dport 7050 lookup 100", veth, 100, tun, false},
      {"pref 0 to 192.0.2.0/24 lookup 100", tun, 40000, tun, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.rule ? c.rule : "no rule of another program");
    if (*c.rule) run(std::string("ip rule add ") + c.rule);
    const nfq::RouteAnswer consumed = leaving(kServerPort);
    EXPECT_EQ(consumed.error, 0);
    EXPECT_EQ(consumed.oif, c.leaves_through);
    EXPECT_EQ(consumed.table, c.table);
    EXPECT_EQ(leaving(kServerPort + 1).oif, c.other_port_leaves_through);
    EXPECT_EQ(arriving(injected).error == 0, c.reply_passes) << arriving(injected).error;
    // Without the mark, the reverse path leads through the veth: refused.
    EXPECT_NE(arriving(0).error, 0);
    if (*c.rule) run(std::string("ip rule del ") + c.rule);
  }
  // The TUN's src_valid_mark is what lets the check look the source up with the mark.
  run("sysctl -qw net.ipv4.conf.pomu-inj40000.src_valid_mark=0");
  EXPECT_NE(arriving(injected).error, 0);
}

// A rule of another program that comes before the device's is passed where it takes the
// device's packets elsewhere, left alone where it does not (another destination, another
// mark), and where nothing may go before it, the path is given up: the reads fail with why.
TEST_F(NfqueuePath, AnotherProgramsRuleAheadIsPassedLeftAloneOrEndsThePathAsTheKernelRoutes) {
  struct Case {
    const char* rule;      // after "ip rule add"
    const char* priority;  // where the device's rules stand then; "" when the path is lost
  } cases[] = {
      {"pref 100 lookup 100", "99"},
      {"lookup 100", "3998"},  // no priority: just before the device's, at 3999
      {"pref 100 to 192.0.2.0/24 lookup 100", "4000"},
      {"pref 0 to 192.0.2.0/24 lookup 100", "4000"},
      {"pref 0 fwmark 0x1 lookup 100", "4000"},
      {"pref 0 lookup 100", ""},
      {"pref 1 lookup 100", ""},
      {"pref 0 ipproto udp dport 7050 lookup 100", ""},  // the flow's own port
      {"pref 2 lookup 100", ""},  // the device never goes to 1: later rules would land at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(round_trip()) << "before the rule";
    run(std::string("ip rule add ") + c.rule);
    if (*c.priority == '\0') {
      const auto failed = read_until([] { return false; });
      ASSERT_TRUE(failed);
      EXPECT_NE(failed->find("lost its routes and rules to another program"), std::string::npos)
          << *failed;
      EXPECT_NE(failed->find("comes before the device's"), std::string::npos) << *failed;
    } else {
      EXPECT_EQ(read_until([&] { return rule_priority() == c.priority; }), std::nullopt)
          << "the rules stand at " << rule_priority() << "\n"
          << run("ip rule");
      EXPECT_TRUE(round_trip()) << "the reply was refused";
      read_a_while();
      EXPECT_EQ(rule_priority(), c.priority) << run("ip rule");
    }
    device_.reset();
    run(std::string("ip rule del ") + c.rule);
    if (HasFailure()) return;
  }
}

// What another program takes of the path is put back, and the game's replies come through
// again: among them what the kernel does not announce (the IPv4 route a TUN set down loses,
// the TUN's src_valid_mark).
TEST_F(NfqueuePath, WhatAnotherProgramTookIsPutBack) {
  // (Commands that may find nothing while the TUN is made anew still succeed.)
  const auto shows = [this](const std::string& command, const std::string& text) {
    return run(command + " 2>&1; true").find(text) != std::string::npos;
  };
  const auto routes = [&] {
    return shows("ip -4 route show table 40000", "default dev pomu-inj") &&
           shows("ip -6 route show table 40000", "default dev pomu-inj");
  };
  struct Case {
    const char* change;
    std::function<bool()> back;
  } cases[] = {
      {"ip -batch - <<'EOF'\nlink set dev pomu-inj40000 down\nlink set dev pomu-inj40000 up\nEOF",
       routes},
      {"sysctl -qw net.ipv4.conf.pomu-inj40000.src_valid_mark=0",
       [&] { return shows("sysctl -n net.ipv4.conf.pomu-inj40000.src_valid_mark", "1"); }},
      {"ip link set dev pomu-inj40000 mtu 1200",
       [&] { return shows("ip link show dev pomu-inj40000", "mtu 1500") && routes(); }},
      {"ip -4 route flush table 40000", routes},
      {"ip -4 rule del fwmark 0x504d5532", [this] { return !rule_priority().empty(); }},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(round_trip()) << "before";
    run(c.change);
    EXPECT_EQ(read_until(c.back), std::nullopt) << run("ip link; ip route show table all");
    EXPECT_TRUE(round_trip()) << "the reply was refused";
  }
}

// Ordinary changes are no repairs: another program's catch-all rule coming and going (the
// device's rules move before it and back), and a burst of announcements that overflows the
// device's watch (everything looked at, nothing missing). A path that has to be put back
// again and again is given up.
TEST_F(NfqueuePath, OrdinaryChangesAreNoRepairsButAPathTakenAgainAndAgainIsGivenUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    run("ip rule add lookup 100");
    ASSERT_EQ(read_until([&] { return rule_priority() != "4000"; }), std::nullopt);
    run("ip rule del lookup 100");
    ASSERT_EQ(read_until([&] { return rule_priority() == "4000"; }), std::nullopt);
  }
  char folder[] = "/tmp/pomu-path-test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string burst = std::string(folder) + "/burst";
  {
    std::ofstream file(burst);
    for (int i = 0; i < 20000; ++i) {
      file << fmt::format("route add 10.200.{}.{}/32 via {} table 300\n", i / 250, i % 250 + 1,
                          kPeerAddress);
    }
  }
  for (int round = 0; round < 3; ++round) {
    run("ip -batch " + burst + " && ip route flush table 300");
    read_a_while();
  }
  run(std::string("rm -r ") + folder);
  EXPECT_TRUE(round_trip()) << "the path was given up";
  EXPECT_EQ(rule_priority(), "4000");

  // Taken again as soon as it is back.
  std::optional<std::string> failed;
  for (int taken = 0; taken < 30 && !failed; ++taken) {
    run("ip -4 rule del fwmark 0x504d5532");
    failed = read_until([&] { return !rule_priority().empty(); });
  }
  ASSERT_TRUE(failed) << "the path was put back again and again";
  EXPECT_NE(failed->find("lost its routes and rules to another program: its path had to be put "
                         "back 11 times within 10 s"),
            std::string::npos)
      << *failed;
}

}  // namespace
}  // namespace pomu::platform
