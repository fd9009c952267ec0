// The nfqueue device's path while other programs change the namespace's routing, in the
// fixture's namespaces with the kernel's reverse-path check strict: the device asks the kernel
// where the packets of a flow it consumes go, moves its routing rules before another program's
// rule only where that rule takes them elsewhere, puts back what was taken, and gives its path
// up (every read then fails) only where the kernel routes them elsewhere whatever it does.
// Needs root.

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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
#include "platform/netlink_linux.h"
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
  // socket (past the kernel's reverse-path check) within `patience`. The game's socket is
  // `game_` (kPcAddress, kGamePort) unless another is given, with its address and port.
  bool round_trip(std::chrono::milliseconds patience = kPatience) {
    return round_trip_from(game_, kPcAddress, kGamePort, patience);
  }
  bool round_trip_from(const Fd& game, const char* address, std::uint16_t port,
                       std::chrono::milliseconds patience = kPatience) {
    send_udp(game, kPeerAddress, kServerPort, "request");
    std::vector<abi::PacketBuffer> buffers(8);
    if (read(buffers) != 1) return false;
    const auto consumed = batch_request(std::span(buffers).first(1));
    if (!request(abi::kDropPackets, consumed)) return false;
    indicate(udp_frame(kPeerAddress, kServerPort, address, port, "reply"));
    auto arrived = receive_udp(game, patience);
    return arrived && arrived->first == "reply";
  }

  // The error of a read, none while reads work.
  std::optional<std::string> read_error() {
    std::vector<abi::PacketBuffer> buffers(8);
    abi::MultiPacketRequest batch = batch_request(buffers);
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&batch), sizeof batch);
    auto done = device_->control(abi::kReadPackets, bytes, bytes);
    if (!done) return done.error().chain();
    return std::nullopt;
  }

  // The game keeps playing, a round trip every 20 ms, until `enough` has been played or a read
  // fails; the failed read's error. The replies may be lost meanwhile.
  std::optional<std::string> play_until_a_read_fails(std::chrono::milliseconds enough = kPatience) {
    const auto until = std::chrono::steady_clock::now() + enough;
    while (std::chrono::steady_clock::now() < until) {
      send_udp(game_, kPeerAddress, kServerPort, "request");
      std::vector<abi::PacketBuffer> buffers(8);
      abi::MultiPacketRequest batch = batch_request(buffers);
      auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&batch), sizeof batch);
      auto done = device_->control(abi::kReadPackets, bytes, bytes);
      if (!done) return done.error().chain();
      indicate(udp_frame(kPeerAddress, kServerPort, kPcAddress, kGamePort, "reply"));
      (void)receive_udp(game_, 20ms);
    }
    return std::nullopt;
  }

  // Reads until `holds` or a read fails (the path's keeper looks at the path on its own;
  // a read tells whether it was lost); the failed read's error, or what holds never came to.
  std::optional<std::string> read_until(const std::function<bool()>& holds,
                                        std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= deadline) return "it never came to hold";
      if (auto failed = read_error()) return failed;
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

// Rules of other programs that come before the device's: the device's rules move just before
// the one that takes its packets elsewhere (a consumed packet, or the reverse path of a reply),
// past rules that take none of them; rules that take none stay ahead; where nothing may go
// before the one that takes them, the path is given up and the reads fail with why. Once the
// last rule added is gone again, the rules move back toward priority 4000, as far as no other
// program's rule is passed.
TEST_F(NfqueuePath, AnotherProgramsRuleAheadIsPassedLeftAloneOrEndsThePathAsTheKernelRoutes) {
  run("ip route add default via " + std::string(kPeerAddress) + " table 101");
  struct Case {
    std::vector<std::string> rules;  // after "ip rule add", in this order
    const char* priority;            // where the device's rules stand then; "" when lost
    const char* back;                // ... and once the last rule is gone again
  } cases[] = {
      {{"pref 100 lookup 100"}, "99", "4000"},
      {{"lookup 100"}, "3998", "4000"},  // no priority: just before the device's, at 3999
      {{"pref 100 to 192.0.2.0/24 lookup 100"}, "4000", "4000"},
      {{"pref 0 to 192.0.2.0/24 lookup 100"}, "4000", "4000"},
      {{"pref 0 fwmark 0x1 lookup 100"}, "4000", "4000"},
      // Only consumed packets, or only the reverse path of replies.
      {{"pref 100 fwmark 0x504d5532/0xfffffffe lookup 100"}, "99", "4000"},
      {{"pref 100 fwmark 0x504e0000/0xffff0000 lookup 100"}, "99", "4000"},
      // Rules that take nothing of the device's before the one that does: not passed.
      {{"pref 2 to 192.0.2.0/24 lookup 101", "pref 100 lookup 100"}, "99", "4000"},
      {{"pref 2 lookup 101", "pref 50 lookup 100"}, "", ""},  // table 101 takes them too
      // Two that take them: before both, one after the other.
      {{"pref 50 lookup 100", "pref 100 lookup 100"}, "49", "49"},
      // Back as far as the next rule of another program.
      {{"pref 500 to 192.0.2.0/24 lookup 101", "pref 100 lookup 100"}, "99", "499"},
      {{"pref 0 lookup 100"}, "", ""},
      {{"pref 1 lookup 100"}, "", ""},
      {{"pref 0 ipproto udp dport 7050 lookup 100"}, "", ""},  // the flow's own port
      {{"pref 2 lookup 100"}, "", ""},  // the device never goes to 1: later rules would land at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.rules, "; ")));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(round_trip()) << "before the rules";
    for (const std::string& rule : c.rules) run("ip rule add " + rule);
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
      run("ip rule del " + c.rules.back());
      EXPECT_EQ(read_until([&] { return rule_priority() == c.back; }), std::nullopt)
          << "the rules stand at " << rule_priority() << "\n"
          << run("ip rule");
      EXPECT_TRUE(round_trip()) << "the reply was refused";
    }
    device_.reset();
    for (const std::string& rule : c.rules) run("ip rule del " + rule + " 2>/dev/null; true");
    if (HasFailure()) return;
  }
}

// The device's rules move without a moment when they are missing: the new ones come before
// the old ones go, as the kernel's announcements of rules show.
TEST_F(NfqueuePath, TheRulesMoveNewOnesFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  auto watch = netlink::RouteWatch::open({RTNLGRP_IPV4_RULE});
  ASSERT_TRUE(watch) << watch.error().chain();
  run("ip rule add pref 100 lookup 100");
  ASSERT_EQ(read_until([&] { return rule_priority() == "99"; }), std::nullopt) << run("ip rule");
  std::vector<std::string> seen;  // the device's rule for consumed packets: "+99", "-4000"
  (void)watch->take([&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWRULE && message->nlmsg_type != RTM_DELRULE) return;
    std::uint32_t priority = 0, mark = 0, table = 0;
    nfq::for_each_attribute(message, sizeof(fib_rule_hdr), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == FRA_PRIORITY) priority = mnl_attr_get_u32(a);
      if (mnl_attr_get_type(a) == FRA_FWMARK) mark = mnl_attr_get_u32(a);
      if (mnl_attr_get_type(a) == FRA_TABLE) table = mnl_attr_get_u32(a);
    });
    if (mark != nfq::kConsumedMark || table != 40000) return;
    seen.push_back((message->nlmsg_type == RTM_NEWRULE ? "+" : "-") + std::to_string(priority));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"+99", "-4000"}));
  run("ip rule del pref 100 lookup 100");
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

// Changes of the host that are no fault of anyone's: IPv6 switched off (for every interface,
// or for the TUN alone, as VPN clients' leak protection does) and on again, and a local
// address that carried a flow of the game's removed (a new lease, another network). The game's
// IPv4 replies keep coming and the reads keep working; IPv6's path is back once IPv6 is.
TEST_F(NfqueuePath, IPv6SwitchedOffOrAnAddressGoneIsNoFault) {
  const auto ipv6_path = [this] {
    return run("ip -6 route show table 40000 2>&1; true").find("default dev pomu-inj") !=
               std::string::npos &&
           run("ip -6 rule show").find("fwmark 0x504d5532 lookup 40000") != std::string::npos;
  };
  constexpr const char* kSecondAddress = "10.77.0.3";
  struct Case {
    std::string before;  // with the game's flow from the second address consumed after it
    std::string change;
    std::string undo;
  } cases[] = {
      {fmt::format("ip addr add {}/24 dev {}", kSecondAddress, ifname_),
       fmt::format("ip addr del {}/24 dev {}", kSecondAddress, ifname_), ""},
      {"", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
       "sysctl -qw net.ipv6.conf.all.disable_ipv6=0"},
      {"", "sysctl -qw net.ipv6.conf.pomu-inj40000.disable_ipv6=1",
       "sysctl -qw net.ipv6.conf.pomu-inj40000.disable_ipv6=0"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(round_trip()) << "before";
    if (!c.before.empty()) {
      run(c.before);
      Fd second = udp_socket(kSecondAddress, kGamePort + 1);
      ASSERT_TRUE(round_trip_from(second, kSecondAddress, kGamePort + 1))
          << "the flow from the second address";
    }
    run(c.change);
    // Longer than the device takes to give up a path it cannot hold.
    EXPECT_EQ(play_until_a_read_fails(2s), std::nullopt);
    EXPECT_TRUE(round_trip()) << "the reply was refused";
    if (!c.undo.empty()) {
      run(c.undo);
      EXPECT_TRUE(eventually(ipv6_path)) << "IPv6's path is not back\n"
                                         << run("ip -6 rule; ip -6 route show table all");
    }
    EXPECT_EQ(read_error(), std::nullopt);
  }
}

// What the device injects must arrive: where a firewall rule drops every reply it injects
// before the host delivers it (an anti-spoofing rule for the servers' network, a reverse-path
// rule that ignores the mark), no routing question shows it; the device counts what arrives
// and, with nothing arriving while it goes on injecting, gives the path up: the reads fail
// with why, instead of a connected session whose replies are all lost.
TEST_F(NfqueuePath, RepliesThatDoNotArriveEndThePath) {
  const std::string table =
      "table inet other {\nchain pre {\ntype filter hook prerouting "
      "priority raw; policy accept;\n";
  const std::string rules[] = {
      table + "iifname != \"" + ifname_ + "\" ip saddr 10.77.0.0/24 drop\n}\n}",
      table + "fib saddr . iif oif missing drop\n}\n}",
      "table inet other {\nchain in {\ntype filter hook input priority filter; policy accept;\n"
      "iifname \"pomu-inj*\" drop\n}\n}",
  };
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(round_trip()) << "before the rule";
    run("nft -f - <<'EOF'\n" + rule + "\nEOF");
    const auto failed = play_until_a_read_fails();
    ASSERT_TRUE(failed) << "the replies were lost, and the reads went on";
    EXPECT_NE(failed->find("the replies the device injects do not arrive: none of the "),
              std::string::npos)
        << *failed;
    EXPECT_NE(failed->find("IPv4 packets written into its TUN pomu-inj40000"), std::string::npos)
        << *failed;
    device_.reset();
    run("nft delete table inet other");
  }
}

// A program that puts its rule first again whenever the device's come before it (a daemon
// that re-asserts its rules): a fight the device gives up, as it gives up a path taken again
// as fast as it is put back, instead of moving its rules forward until the game's replies
// are all lost.
TEST_F(NfqueuePath, AProgramThatPutsItsRuleFirstAgainAndAgainIsGivenUpOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  char folder[] = "/tmp/pomu-path-test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string going = std::string(folder) + "/going";
  run("touch " + going);
  run("sh -c 'while [ -e " + going +
      " ]; do ip -4 rule show | sed -n 2p | grep -q \"lookup 100\" || ip rule add lookup 100; "
      "sleep 0.01; done' >/dev/null 2>&1 &");
  const auto failed = read_until([] { return false; });
  run("rm -r " + std::string(folder));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("lost its routes and rules to another program: another program put its "
                         "routing rule before the device's again: its rules moved 11 times "
                         "within 10 s"),
            std::string::npos)
      << *failed;
  device_.reset();
  run("sleep 0.2; while ip rule del lookup 100 2>/dev/null; do :; done");
}

// A flow's first packet checked while another program's rule took consumed packets elsewhere
// (added while the game was silent: nothing to ask the kernel about then) left its connection
// unconfirmed; once the rules have moved, the flow's next packet is checked again, so that a
// stateful input policy lets the replies in, not a second later.
TEST_F(NfqueuePath, AFlowCheckedWhileThePathWasElsewhereIsCheckedAgain) {
  run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
  refuse_unconfirmed_input();
  ASSERT_NO_FATAL_FAILURE(start());
  run("ip rule add pref 100 lookup 100");
  (void)round_trip(200ms);  // its reply is refused: the connection was not confirmed
  ASSERT_EQ(read_until([&] { return rule_priority() == "99"; }), std::nullopt) << run("ip rule");
  EXPECT_TRUE(round_trip()) << "the reply was refused";
  run("ip rule del pref 100 lookup 100");
}

// With nothing consumed yet, the kernel's announcements are what has the path looked at: what
// another program took and the kernel announced is put back. What it does not announce is put
// back once the game plays.
TEST_F(NfqueuePath, BeforeTheGamePlaysTheKernelsAnnouncementsBringALook) {
  ASSERT_NO_FATAL_FAILURE(start());
  run("ip -4 rule del fwmark 0x504d5532");
  EXPECT_EQ(read_until([this] { return !rule_priority().empty(); }), std::nullopt)
      << run("ip rule");
  run("sysctl -qw net.ipv4.conf.pomu-inj40000.src_valid_mark=0");
  (void)round_trip(2s);  // the game plays (its reply may come before the setting is back)
  EXPECT_EQ(read_until([] {
              return run("sysctl -n net.ipv4.conf.pomu-inj40000.src_valid_mark") == "1\n";
            }),
            std::nullopt);
  EXPECT_TRUE(round_trip()) << "the reply was refused";
}

}  // namespace
}  // namespace pomu::platform
