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
#include <sys/socket.h>

#include <chrono>
#include <cstring>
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
    if (!consume_one()) return false;
    indicate(udp_frame(kPeerAddress, kServerPort, address, port, "reply"));
    auto arrived = receive_udp(game, patience);
    return arrived && arrived->first == "reply";
  }

  // A datagram the game sent, read and consumed: whether it was.
  bool consume_one() {
    std::vector<abi::PacketBuffer> buffers(8);
    if (read(buffers) != 1) return false;
    const auto consumed = batch_request(std::span(buffers).first(1));
    return request(abi::kDropPackets, consumed).has_value();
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
  // With `ipv6_too`, an IPv6 server's reply to the game is injected beside each IPv4 one.
  std::optional<std::string> play_until_a_read_fails(std::chrono::milliseconds enough = kPatience,
                                                     bool ipv6_too = false) {
    const auto until = std::chrono::steady_clock::now() + enough;
    while (std::chrono::steady_clock::now() < until) {
      send_udp(game_, kPeerAddress, kServerPort, "request");
      std::vector<abi::PacketBuffer> buffers(8);
      abi::MultiPacketRequest batch = batch_request(buffers);
      auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&batch), sizeof batch);
      auto done = device_->control(abi::kReadPackets, bytes, bytes);
      if (!done) return done.error().chain();
      indicate(udp_frame(kPeerAddress, kServerPort, kPcAddress, kGamePort, "reply"));
      if (ipv6_too) indicate(udp6_frame("fd77::1", kServerPort, "fd77::2", kGamePort, "reply"));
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

  // Reads for a while (by default a short one: what the device does after announcements it
  // has had time for).
  void read_a_while(std::chrono::milliseconds how_long = 200ms) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    (void)read_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  // Runs `commands` through one `ip -batch`, as one program's configuration comes.
  static void ip_batch(const std::string& commands) {
    run("ip -batch - <<'EOF'\n" + commands + "EOF");
  }

  // The priority of the device's routing rule for consumed packets (IPv4 unless "-6"), ""
  // without one; while its rules move, both priorities ("99 4000").
  std::string rule_priority(const char* family = "-4") {
    const std::string rules = run(std::string("ip ") + family + " rule show");
    static const std::regex rule(R"((\d+):\s+from all fwmark 0x504d5532 lookup 40000)");
    std::string priorities;
    for (auto found = std::sregex_iterator(rules.begin(), rules.end(), rule);
         found != std::sregex_iterator(); ++found) {
      priorities += (priorities.empty() ? "" : " ") + (*found)[1].str();
    }
    return priorities;
  }

  void moves_new_ones_first(const std::string& ahead);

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
  // The TUN's src_valid_mark is what lets the check look the source up with the mark. The
  // device's keeper sets it back at its next look, so it is cleared again before each answer
  // until one comes before that look.
  EXPECT_TRUE(eventually([&] {
    run("sysctl -qw net.ipv4.conf.pomu-inj40000.src_valid_mark=0");
    return arriving(injected).error != 0;
  }));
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
      // More of them than looks may fail in a row: one look moves before them all.
      {{"pref 20 lookup 100", "pref 30 lookup 100", "pref 50 lookup 100", "pref 100 lookup 100"},
       "19",
       "19"},
      // Before that one, a rule of the same table that takes nothing of the device's: the
      // rules move before the closest that may be the one, and the other stays ahead.
      {{"pref 50 to 192.0.2.0/24 lookup 100", "pref 100 lookup 100"}, "99", "4000"},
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
    std::string batch;
    for (const std::string& rule : c.rules) batch += "rule add " + rule + "\n";
    ip_batch(batch);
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
// the old ones go, as the kernel's announcements of rules show. They move once, to just
// before the rule that takes their packets, past a rule ahead that takes none (which the
// kernel's answers alone cannot tell from the one).
TEST_F(NfqueuePath, TheRulesMoveNewOnesFirst) {
  for (const char* ahead : {"", "pref 500 to 192.0.2.0/24 lookup 101"}) {
    SCOPED_TRACE(*ahead ? ahead : "no other rule ahead");
    ASSERT_NO_FATAL_FAILURE(moves_new_ones_first(ahead));
    device_.reset();
    if (*ahead) run(std::string("ip rule del ") + ahead);
  }
}

void NfqueuePath::moves_new_ones_first(const std::string& ahead) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  if (!ahead.empty()) run("ip rule add " + ahead);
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
// the TUN's src_valid_mark). Whatever the kernel announces, taken again as soon as it is
// back, has the path given up (what it does not announce is put back once a second, at most).
TEST_F(NfqueuePath, WhatAnotherProgramTookIsPutBackUntilItIsTakenAgainAndAgain) {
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
    bool announced = true;
  } cases[] = {
      {"ip -batch - <<'EOF'\nlink set dev pomu-inj40000 down\nlink set dev pomu-inj40000 up\nEOF",
       routes},
      {"sysctl -qw net.ipv4.conf.pomu-inj40000.src_valid_mark=0",
       [&] { return shows("sysctl -n net.ipv4.conf.pomu-inj40000.src_valid_mark", "1"); }, false},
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
  for (const Case& c : cases) {
    if (!c.announced) continue;
    SCOPED_TRACE(c.change);
    device_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(round_trip());
    std::optional<std::string> failed;
    for (int taken = 0; taken < 30 && !failed; ++taken) {
      run(c.change);
      failed = read_until(c.back);
    }
    ASSERT_TRUE(failed) << "the path was put back again and again";
    EXPECT_NE(failed->find("lost its routes and rules to another program: its path had to be "
                           "put back 11 times within 10 s"),
              std::string::npos)
        << *failed;
  }
}

// Ordinary changes are no repairs: another program's catch-all rule coming and going (the
// device's rules move before it and back), and a burst of announcements that overflows the
// device's watch (everything looked at, nothing missing).
TEST_F(NfqueuePath, OrdinaryChangesAreNoRepairs) {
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
    // Longer than the device takes to give up a path it cannot hold. The IPv6 server's replies
    // the relay still sends while IPv6 is off cannot arrive, and need not.
    EXPECT_EQ(play_until_a_read_fails(2s, c.before.empty()), std::nullopt);
    EXPECT_TRUE(round_trip()) << "the reply was refused";
    if (!c.undo.empty()) {
      run(c.undo);
      EXPECT_TRUE(eventually(ipv6_path)) << "IPv6's path is not back\n"
                                         << run("ip -6 rule; ip -6 route show table all");
    }
    EXPECT_EQ(read_error(), std::nullopt);
  }
}

// A flow the game ended long ago is no reason to give the path up: where the kernel now takes
// its packets elsewhere, by a rule nothing may go before, the session goes on. A flow of the
// last seconds taken so is the path lost.
TEST_F(NfqueuePath, OnlyARecentFlowTakenElsewhereLosesThePath) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  // The flow falls silent for longer than the device counts a flow as recent (ten seconds).
  read_a_while(11s);
  ASSERT_EQ(read_error(), std::nullopt);
  run("ip rule add pref 0 lookup 100");
  // Four looks at the path, one after the other (each puts a rule of the device's back), find
  // the old flow elsewhere: more than the device lets fail in a row.
  for (int look = 0; look < 4; ++look) {
    run("ip -4 rule del fwmark 0x504d5532");
    ASSERT_EQ(read_until([&] { return rule_priority() == "4000"; }), std::nullopt)
        << run("ip rule");
  }
  // The game plays again: its flow is recent, and it goes elsewhere (the replies it gets
  // through the device do not arrive either: whichever the device sees first ends the path).
  EXPECT_TRUE(play_until_a_read_fails()) << "a recent flow went elsewhere, and the reads went on";
  device_.reset();
  run("ip rule del pref 0 lookup 100");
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

// More rules ahead that take the device's packets than one look moves past (eight at a time):
// the look that could not pass them all counts as failed, and the next one, soon after, passes
// the rest. Only three failed looks in a row give the path up: one that holds ends the run.
TEST_F(NfqueuePath, ALookThatHoldsEndsARunOfFailedLooks) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(round_trip()) << "the reply was refused";
    const int first = 3000 - 1000 * round;
    std::string batch;
    for (int i = 0; i < 9; ++i) {
      batch += fmt::format("rule add pref {} lookup 100\n", first + 10 * i);
    }
    ip_batch(batch);
    ASSERT_EQ(read_until([&] { return rule_priority() == std::to_string(first - 1); }),
              std::nullopt)
        << run("ip rule");
  }
  EXPECT_TRUE(round_trip()) << "the reply was refused";
  device_.reset();
  run("while ip rule del lookup 100 2>/dev/null; do :; done");
}

// A fight over the first place ends only with the rules going back: a look between that
// moved nothing (one that put something else back, say) does not start the count anew.
TEST_F(NfqueuePath, AFightGoesOnThroughALookThatMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(round_trip());
  const auto route_back = [] {
    return run("ip -4 route show table 40000").find("default dev pomu-inj") != std::string::npos;
  };
  // The other program's rule, added without a priority, lands just before the device's, and
  // the device's rules move before it: eleven moves give the path up, the sixth and seventh
  // with the table's route put back between them.
  std::optional<std::string> failed;
  for (int round = 0; round < 12 && !failed; ++round) {
    if (round == 6) {
      run("ip -4 route flush table 40000");
      if ((failed = read_until(route_back))) break;
    }
    const int before = std::stoi(rule_priority());
    run("ip rule add lookup 100");
    failed = read_until([&] { return rule_priority() == std::to_string(before - 2); });
  }
  ASSERT_TRUE(failed) << "the rules moved 12 times, the path held\n" << run("ip rule");
  EXPECT_NE(failed->find("another program put its routing rule before the device's again: its "
                         "rules moved 11 times within 10 s"),
            std::string::npos)
      << *failed;
  device_.reset();
  run("while ip rule del lookup 100 2>/dev/null; do :; done");
}

// IPv6 asks where the reverse path of a reply leads as IPv4 does (a firewall's reverse-path
// rule looks its source up with the mark): a rule ahead that takes only that, or only consumed
// packets, has the IPv6 rules move before it.
TEST_F(NfqueuePath, AnIPv6RuleAheadThatTakesEitherPathIsPassed) {
  run("ip -6 route add default via fd77::1 table 100");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(read_until([&] { return rule_priority("-6") == "4000"; }), std::nullopt)
      << run("ip -6 rule");
  Fd game6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 at{.sin6_family = AF_INET6, .sin6_port = htons(kGamePort)};
  ::inet_pton(AF_INET6, "fd77::2", &at.sin6_addr);
  ASSERT_EQ(::bind(game6.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
      << std::strerror(errno);
  sockaddr_in6 server{.sin6_family = AF_INET6, .sin6_port = htons(kServerPort)};
  ::inet_pton(AF_INET6, "fd77::1", &server.sin6_addr);
  for (const char* rule : {"pref 100 fwmark 0x504e0000/0xffff0000 lookup 100",
                           "pref 100 fwmark 0x504d5532/0xfffffffe lookup 100"}) {
    SCOPED_TRACE(rule);
    ASSERT_EQ(::sendto(game6.get(), "request", 7, 0, reinterpret_cast<const sockaddr*>(&server),
                       sizeof server),
              7)
        << std::strerror(errno);
    ASSERT_TRUE(consume_one());
    run(std::string("ip -6 rule add ") + rule);
    EXPECT_EQ(read_until([&] { return rule_priority("-6") == "99"; }), std::nullopt)
        << run("ip -6 rule");
    run(std::string("ip -6 rule del ") + rule);
    EXPECT_EQ(read_until([&] { return rule_priority("-6") == "4000"; }), std::nullopt)
        << run("ip -6 rule");
  }
}

// A flow's first packet checked while another program's rule took consumed packets elsewhere
// (added while the game was silent: nothing to ask the kernel about then) left its connection
// unconfirmed. The flow has the path looked at by itself, before its server answers anything;
// once the rules have moved, the flow's next packet is checked again, so that a stateful input
// policy lets the replies in, not a second later.
TEST_F(NfqueuePath, AFlowCheckedWhileThePathWasElsewhereIsCheckedAgain) {
  run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
  refuse_unconfirmed_input();
  ASSERT_NO_FATAL_FAILURE(start());
  run("ip rule add pref 100 lookup 100");
  // Once no address waits for duplicate detection (whose end the kernel announces) and the
  // keeper has put back a rule of the device's taken meanwhile, it has looked at everything
  // announced: the game's flow is what brings the next look.
  ASSERT_TRUE(eventually([] { return run("ip -6 addr show tentative").empty(); }))
      << run("ip -6 addr");
  run("ip -4 rule del fwmark 0x504d5532");
  ASSERT_EQ(read_until([&] { return rule_priority() == "4000"; }), std::nullopt) << run("ip rule");
  send_udp(game_, kPeerAddress, kServerPort, "request");
  ASSERT_TRUE(consume_one());  // nothing injected: the server has not answered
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
