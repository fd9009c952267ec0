/*
 * Tests FlowTable and its free functions expire_flows and flow_snapshot by feeding outbound and
 * inbound packets at chosen times measured from a fixed origin kT0. A fixture inserts tunnelled
 * flows whose NatInfo mirrors the key, so each reply reaches its flow only through the
 * translation's reverse key. The tests check TCP round-trip timing in wrapping sequence space,
 * idle expiry by state and protocol, and which flow owns a shared reply key. They also check
 * snapshot ranking by decaying weight, per-process totals, game ping, primary-name matching,
 * eviction at the flow limit, and key identity and formatting. Table-driven tests reassign `table`
 * for each case, so no state carries from one case to the next.
 */
#include "engine/flows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pomu::engine {
namespace {

using std::chrono::duration;

// These are the IP protocol numbers stored in FlowKey::proto and NatInfo::protocol, and the
// snapshot is expected to name 17 as "UDP".
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// A fixed origin well after the clock's epoch, so "a little before" stays representable.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// Fractional seconds are rounded to whole clock ticks, so at(0.040) is kT0 plus 40 ms. Negative
// arguments give times before kT0, which the tests use for clocks read before the matching send.
Instant at(double seconds) {
  return kT0 + std::chrono::round<Clock::duration>(duration<double>(seconds));
}

Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

const Ipv4Address kLocal = v4(192, 168, 1, 10);
const Ipv4Address kRemote = v4(203, 0, 113, 5);

// Every test key starts at kLocal. Keys that share a source port but differ in destination are
// still distinct flows.
FlowKey key_for(std::uint8_t proto, std::uint16_t sport, Ipv4Address dst = kRemote,
                std::uint16_t dport = 443) {
  return FlowKey{.proto = proto, .src = kLocal, .sport = sport, .dst = dst, .dport = dport};
}

// The translation sends to the flow's own destination, so its reverse key is the one a reply from
// that destination carries. Tests that redirect a flow change sent_to after this call. The key
// must hold IPv4 addresses, or std::get throws std::bad_variant_access.
NatInfo nat_for(const FlowKey& key) {
  NatInfo nat;
  nat.local_addr = std::get<Ipv4Address>(key.src);
  nat.remote_addr = std::get<Ipv4Address>(key.dst);
  nat.sent_to = nat.remote_addr;
  nat.local_port = key.sport;
  nat.remote_port = key.dport;
  nat.protocol = key.proto;
  return nat;
}

// Process names are shared pointers to const strings, so a single name object can be handed to
// many flows.
std::shared_ptr<const std::string> name(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// A SYN carries no ACK flag, and every other outbound segment does. The ack number of an outbound
// segment stays 0 in these tests.
TcpDetails segment(std::uint32_t seq, std::uint64_t len, bool syn = false) {
  return TcpDetails{.payload_len = len, .seq = seq, .ack = 0, .syn = syn, .ack_flag = !syn};
}

// A pure acknowledgement with no payload. Only its ack number and ACK flag carry meaning in the
// RTT cases.
TcpDetails ack_of(std::uint32_t ack) {
  return TcpDetails{.payload_len = 0, .seq = 0, .ack = ack, .syn = false, .ack_flag = true};
}

// Each test gets a fresh table, and the primary list names only "game.exe".
class FlowTableTest : public ::testing::Test {
 protected:
  // The returned key is the outbound key. Replies to it are built with `reply`, which derives the
  // inbound key from the same translation.
  FlowKey tunnel(std::uint8_t proto, std::uint16_t sport, std::string process = "game.exe",
                 Instant now = kT0) {
    const FlowKey key = key_for(proto, sport);
    table.insert_tunnel_flow(key, nat_for(key), name(std::move(process)), now);
    return key;
  }

  // `count` outbound packets of `bytes` each.
  void send(const FlowKey& key, int count, std::uint64_t bytes = 100, Instant now = kT0) {
    // Each call adds one packet of `bytes`, so a flow's tx_bytes becomes count × bytes and its
    // weight grows by count.
    for (int i = 0; i < count; ++i) table.on_outbound(key, bytes, std::nullopt, now);
  }

  // The inbound key comes from a fresh nat_for, so this reaches only flows whose sent_to equals
  // their destination. A redirected flow needs its real NatInfo passed to on_inbound.
  std::optional<NatInfo> reply(const FlowKey& key, Instant now, std::uint64_t bytes = 100,
                               std::optional<TcpDetails> tcp = std::nullopt, bool closing = false) {
    return table.on_inbound(nat_for(key).reverse_key(), now, closing, bytes, tcp);
  }

  // One timed exchange: a data segment at `sent`, its acknowledgement at `acked`.
  void measure(const FlowKey& key, std::uint32_t seq, double sent, double acked) {
    // The 140 bytes are 40 of headers plus the 100-byte payload. The acknowledgement seq + 100
    // covers exactly the segment's end, so it completes the timing after (acked − sent) seconds.
    table.on_outbound(key, 140, segment(seq, 100), at(sent));
    reply(key, at(acked), 40, ack_of(seq + 100));
  }

  FlowTable table;
  std::vector<std::string> primary{"game.exe"};
};

// --- Round-trip time -----------------------------------------------------------------

TEST_F(FlowTableTest, RttTimingFollowsSequenceSpace) {
  // One outbound segment: its sequence number, payload length, SYN flag and send time in seconds
  // after kT0.
  struct Out {
    std::uint32_t seq;
    std::uint64_t len;
    bool syn;
    double at;
  };
  // rtt_ms is the expected measurement, or nullopt when the reply must complete no timing.
  struct Case {
    const char* name;
    std::vector<Out> out;
    TcpDetails in;
    double in_at;
    std::optional<float> rtt_ms;
  };
  // Worked wrap cases follow. A SYN at 0xFFFFFFFF takes one sequence number, so it ends at 0 and
  // ack 0 completes it while ack 0xFFFFFFFF does not. Data at 0xFFFFFFF0 of length 0x20 ends at
  // 0x10 mod 2^32, so ack 0x10 completes it and 0x0F falls one short.
  const Case cases[] = {
      {"SYN at the top of sequence space is acknowledged by 0",
       {{0xFFFFFFFF, 0, true, 0.0}},
       ack_of(0),
       0.040,
       40.0f},
      {"the SYN itself takes one sequence number",
       {{0xFFFFFFFF, 0, true, 0.0}},
       ack_of(0xFFFFFFFF),
       0.040,
       std::nullopt},
      {"data wrapping past 2^32 is acknowledged past 0",
       {{0xFFFFFFF0, 0x20, false, 0.0}},
       ack_of(0x10),
       0.025,
       25.0f},
      {"an acknowledgement short of the segment's end completes nothing",
       {{0xFFFFFFF0, 0x20, false, 0.0}},
       ack_of(0x0F),
       0.025,
       std::nullopt},
      {"a cumulative acknowledgement beyond the end completes it",
       {{1000, 100, false, 0.0}},
       ack_of(5000),
       0.030,
       30.0f},
      {"a reply without the ACK flag completes nothing",
       {{1000, 100, false, 0.0}},
       TcpDetails{.ack = 1100, .ack_flag = false},
       0.030,
       std::nullopt},
      {"a pure acknowledgement sent out starts no timing",
       {{1000, 0, false, 0.0}},
       ack_of(1000),
       0.030,
       std::nullopt},
      {"later data while timing keeps the first send time",
       {{1000, 100, false, 0.0}, {1100, 100, false, 0.010}},
       ack_of(1200),
       0.050,
       50.0f},
      {"a retransmission cancels the timing",
       {{1000, 100, false, 0.0}, {1000, 100, false, 0.200}},
       ack_of(1100),
       0.210,
       std::nullopt},
      {"a retransmission across the wrap cancels the timing",
       {{0xFFFFFFF0, 0x20, false, 0.0}, {0xFFFFFFF0, 0x20, false, 0.2}},
       ack_of(0x10),
       0.21,
       std::nullopt},
      {"after a cancel the next data segment starts new timing",
       {{1000, 100, false, 0.0}, {1000, 100, false, 0.200}, {1100, 50, false, 0.300}},
       ack_of(1150),
       0.345,
       45.0f},
      // The receive thread reads its clock before it takes the table lock.
      {"an acknowledgement timed before its segment counts as 0 ms",
       {{1000, 100, false, 0.0}},
       ack_of(1100),
       -0.001,
       0.0f},
  };
  for (const Case& c : cases) {
    // A fresh table keeps a timing started or cancelled in one case from reaching the next.
    table = FlowTable{};
    const FlowKey key = tunnel(kTcp, 50000);
    for (const Out& o : c.out)
      table.on_outbound(key, 40 + o.len, segment(o.seq, o.len, o.syn), at(o.at));
    reply(key, at(c.in_at), 40, c.in);
    const FlowEntry* entry = table.get(key);
    ASSERT_NE(entry, nullptr);
    // A completed timing must leave rtt_current set to the elapsed milliseconds, and an
    // uncompleted one must leave it empty.
    if (c.rtt_ms) {
      ASSERT_TRUE(entry->rtt_current) << c.name;
      EXPECT_NEAR(*entry->rtt_current, *c.rtt_ms, 0.01) << c.name;
    } else {
      EXPECT_FALSE(entry->rtt_current) << c.name;
    }
  }
}

// This checks the exact float the table produces, not just a value close to it.
TEST_F(FlowTableTest, RttIsSecondsPlusNanosecondsInF32TimesAThousand) {
  // The reported figure is (s + ns / 1e9) * 1000 in f32, which differs in the last place
  // from the f32 nearest to the exact milliseconds for these durations.
  struct Case {
    std::int64_t nanoseconds;
    float ms;
  };
  // For 1'546'311'528 ns the parts are s = 1 and ns = 546'311'528. An 80 ms duration is exact
  // either way.
  const Case cases[] = {
      {123'456'789, 123.456795f},    // nearest would be 123.456787
      {1'546'311'528, 1546.31165f},  // nearest would be 1546.31152
      {80'000'000, 80.0f},
  };
  for (const Case& c : cases) {
    table = FlowTable{};
    const FlowKey key = tunnel(kTcp, 50000);
    // The send is at kT0 exactly, so the elapsed time is exactly the case's nanoseconds.
    table.on_outbound(key, 140, segment(1000, 100), kT0);
    table.on_inbound(nat_for(key).reverse_key(), kT0 + std::chrono::nanoseconds(c.nanoseconds),
                     false, 40, ack_of(1100));
    // The comparison is exact, so any change to the order of the float operations fails it.
    EXPECT_EQ(table.get(key)->rtt_current, c.ms) << c.nanoseconds << " ns";
  }
}

// A window opens at its first acknowledgement and keeps the minimum measured within it. A later
// measurement at least 5 whole seconds after the window began opens a new window, and the old
// minimum becomes rtt_previous. rtt(now) reports the smaller of the two until 15 whole seconds
// pass without a measurement.
TEST_F(FlowTableTest, RttKeepsWindowMinimaAndGoesStale) {
  const FlowKey key = tunnel(kTcp, 50000);
  // The window begins at the acknowledgement time, 0.08 s, not at the send.
  measure(key, 1000, 0.0, 0.080);  // opens the window at 0.08 s
  measure(key, 2000, 3.0, 3.060);  // same window: the lower value stays
  measure(key, 3000, 3.5, 3.600);
  const FlowEntry* entry = table.get(key);
  EXPECT_EQ(entry->rtt_current, 60.0f);
  EXPECT_FALSE(entry->rtt_previous);

  // 5.05 − 0.08 = 4.97 s truncates to 4 whole seconds, so this stays in the same window, and 150
  // ms does not lower 60.
  measure(key, 4000, 4.9, 5.050);  // 4.97 s after the window began: whole seconds 4
  EXPECT_EQ(entry->rtt_current, 60.0f);

  // 6.09 − 0.08 = 6.01 s, so a new window begins at 6.09 with 90 ms, and 60 ms moves back.
  measure(key, 5000, 6.0, 6.090);  // 6 s on: a new window, the old minimum moves back
  EXPECT_NEAR(*entry->rtt_current, 90.0f, 0.01);
  EXPECT_EQ(entry->rtt_previous, 60.0f);
  // Both windows are consulted, so the older 60 ms wins over the current 90 ms.
  EXPECT_EQ(entry->rtt(at(6.1)), 60.0f);

  // 11.09 − 6.09 = 5.0 s, so the 90 ms window moves back and the 60 ms one is dropped.
  measure(key, 6000, 11.0, 11.090);  // exactly 5 s after the window began: the next one
  EXPECT_NEAR(*entry->rtt_current, 90.0f, 0.01);
  EXPECT_NEAR(*entry->rtt_previous, 90.0f, 0.01);
  EXPECT_NEAR(*entry->rtt(at(11.1)), 90.0f, 0.01);

  // Staleness counts from the last measurement (11.09 s), in whole seconds.
  EXPECT_TRUE(entry->rtt(at(11.09 + 14.9)));
  // 15.0 s after 11.09 counts as 15 whole seconds, which makes the value stale; 14.9 s counts as
  // 14.
  EXPECT_FALSE(entry->rtt(at(11.09 + 15.0)));
}

// The only measurement completes at 0.05 s. At 14.9 s it is 14.85 s old and still reported. At
// 15.05 s it is exactly 15 s old, so both the line's rtt and the game ping disappear.
TEST_F(FlowTableTest, StaleRttShowsNullAndSuppliesNoGamePing) {
  const FlowKey key = tunnel(kTcp, 50000);
  measure(key, 1000, 0.0, 0.050);

  FlowSnapshot fresh = flow_snapshot(table, primary, at(14.9));
  ASSERT_EQ(fresh.flows.size(), 1u);
  EXPECT_NEAR(fresh.flows[0].rtt_ms.value_or(-1), 50.0f, 0.01);
  EXPECT_NEAR(fresh.game_ping.value_or(-1), 50.0f, 0.01);

  FlowSnapshot stale = flow_snapshot(table, primary, at(15.05));
  ASSERT_EQ(stale.flows.size(), 1u);
  EXPECT_FALSE(stale.flows[0].rtt_ms);
  EXPECT_FALSE(stale.game_ping);
}

// --- Expiry --------------------------------------------------------------------------

TEST_F(FlowTableTest, IdleFlowsExpireByStateAndProtocol) {
  enum Kind { Direct, Blocked, Tunnel };
  struct Case {
    const char* name;
    Kind kind;
    std::uint8_t proto;
    bool closing;
    double idle;
    bool kept;
  };
  // The limits these cases pin down: direct flows last 120 s of idle whatever their protocol, and
  // blocked flows 5 s. Closing tunnels last 15 s, open UDP tunnels 180 s and open TCP tunnels 7200
  // s. A negative idle time never expires a flow.
  const Case cases[] = {
      {"direct 119.9 s", Direct, kTcp, false, 119.9, true},
      {"direct 120 s", Direct, kUdp, false, 120.0, false},
      {"blocked 4.9 s", Blocked, kTcp, false, 4.9, true},
      {"blocked 5 s", Blocked, kTcp, false, 5.0, false},
      {"closing tunnel 14.9 s", Tunnel, kTcp, true, 14.9, true},
      {"closing tunnel 15 s", Tunnel, kTcp, true, 15.0, false},
      {"closing UDP tunnel 15 s", Tunnel, kUdp, true, 15.0, false},
      {"open UDP tunnel 179.9 s", Tunnel, kUdp, false, 179.9, true},
      {"open UDP tunnel 180 s", Tunnel, kUdp, false, 180.0, false},
      {"open TCP tunnel 180 s", Tunnel, kTcp, false, 180.0, true},
      {"open TCP tunnel 7199.9 s", Tunnel, kTcp, false, 7199.9, true},
      {"open TCP tunnel 7200 s", Tunnel, kTcp, false, 7200.0, false},
      {"clock read before last_seen", Direct, kTcp, false, -0.5, true},
  };
  for (const Case& c : cases) {
    table = FlowTable{};
    // This is the same key that tunnel(c.proto, 40000) builds, so get(key) finds the flow
    // whichever kind was inserted.
    FlowKey key = key_for(c.proto, 40000);
    switch (c.kind) {
      case Direct:
        table.insert_flow(key, FlowState::Direct, kT0);
        break;
      case Blocked:
        table.insert_flow(key, FlowState::Blocked, kT0);
        break;
      case Tunnel:
        tunnel(c.proto, 40000);
        break;
    }
    // closing is set straight on the entry, which lets every kind be tested in both states.
    table.get(key)->closing = c.closing;
    // Idle time counts from kT0, the time of insertion.
    expire_flows(table, at(c.idle));
    EXPECT_EQ(table.get(key) != nullptr, c.kept) << c.name;
    // An expired tunnel flow must also leave the tunnelled count and the reverse index, so a late
    // reply finds nothing.
    if (c.kind == Tunnel) {
      EXPECT_EQ(table.tunnelled_flows(), c.kept ? 1u : 0u) << c.name;
      EXPECT_EQ(reply(key, at(c.idle)).has_value(), c.kept) << c.name;
    }
  }
}

// The reply at 170 s refreshes last_seen, so expiry at 340 s sees 170 s of idle, under the 180 s
// UDP limit.
TEST_F(FlowTableTest, RepliesKeepATunnelFlowAliveAndMarkItClosing) {
  const FlowKey key = tunnel(kUdp, 40000);
  ASSERT_TRUE(reply(key, at(170)));
  expire_flows(table, at(340));  // 170 s after the reply
  ASSERT_NE(table.get(key), nullptr);

  reply(key, at(341), 100, std::nullopt, /*closing=*/true);
  reply(key, at(342), 100, std::nullopt, /*closing=*/false);  // closing never clears
  EXPECT_TRUE(table.get(key)->closing);
  // 357 is 15 s after the last reply at 342, the limit for a closing flow.
  expire_flows(table, at(357));
  EXPECT_EQ(table.get(key), nullptr);
}

// --- Reverse index -------------------------------------------------------------------

TEST_F(FlowTableTest, ReplacingATunnelFlowByADirectOneDropsItsReplies) {
  // Re-deciding an existing tunnel key as direct must drop its reply route, its tunnelled count
  // and its process name.
  const FlowKey key = tunnel(kTcp, 50000);
  ASSERT_TRUE(reply(key, at(1)));
  table.insert_flow(key, FlowState::Direct, at(2));
  EXPECT_FALSE(reply(key, at(3)));
  EXPECT_EQ(table.tunnelled_flows(), 0u);
  EXPECT_EQ(table.get(key)->state, FlowState::Direct);
  EXPECT_FALSE(table.get(key)->process);
}

TEST_F(FlowTableTest, RepliesComeBackWithTheFlowsTranslation) {
  // DNS redirected: the reply comes from the DNS server, not from the address the
  // program asked.
  const FlowKey key = key_for(kUdp, 53001, v4(8, 8, 8, 8), 53);
  // Replies are expected from sent_to, the tunnel's DNS server, while remote_addr keeps the
  // address the program asked. reply_header must come back unchanged with the translation.
  NatInfo nat = nat_for(key);
  nat.sent_to = v4(10, 8, 0, 53);
  nat.reply_header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
  table.insert_tunnel_flow(key, nat, name("game.exe"), kT0);

  EXPECT_FALSE(reply(key, at(1)));  // from 8.8.8.8: nobody sent there
  const auto got = table.on_inbound(nat.reverse_key(), at(1), false, 80, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nat);
  // The 80 bytes of the matched reply are counted on the forward flow.
  EXPECT_EQ(table.get(key)->rx_bytes, 80u);
}

TEST_F(FlowTableTest, ARemovedFlowLeavesTheReplyRouteOfTheFlowThatReplacedIt) {
  // Two flows from one socket to two DNS addresses, both redirected to one server:
  // one reply key. The newer flow owns it; the older one going, by expiry or by a new
  // decision, must not take it.
  enum Removal { Expiry, NewDecision };
  for (const Removal removal : {Expiry, NewDecision}) {
    SCOPED_TRACE(removal == Expiry ? "expiry" : "new decision");
    table = FlowTable{};
    const FlowKey first = key_for(kUdp, 53001, v4(8, 8, 8, 8), 53);
    const FlowKey second = key_for(kUdp, 53001, v4(1, 1, 1, 1), 53);
    NatInfo first_nat = nat_for(first);
    first_nat.sent_to = v4(10, 8, 0, 53);
    NatInfo second_nat = nat_for(second);
    second_nat.sent_to = v4(10, 8, 0, 53);
    table.insert_tunnel_flow(first, first_nat, name("game.exe"), kT0);
    table.insert_tunnel_flow(second, second_nat, name("game.exe"), at(100));
    // Both translations differ only in remote_addr, which is not part of the reverse key, so both
    // flows map to one reply key.
    ASSERT_EQ(second_nat.reverse_key(), first_nat.reverse_key());

    // The later flow took the reply key over.
    ASSERT_TRUE(table.on_inbound(second_nat.reverse_key(), at(101), false, 80, std::nullopt));
    EXPECT_EQ(table.get(second)->rx_bytes, 80u);
    EXPECT_EQ(table.get(first)->rx_bytes, 0u);

    if (removal == Expiry) {
      // The first flow has been idle 180 s, the UDP tunnel limit. The second was last seen at 101
      // s, so it stays.
      expire_flows(table, at(180));
      ASSERT_EQ(table.get(first), nullptr);
    } else {
      table.insert_flow(first, FlowState::Direct, at(150));
      ASSERT_EQ(table.get(first)->state, FlowState::Direct);
    }
    const auto got = table.on_inbound(second_nat.reverse_key(), at(181), false, 80, std::nullopt);
    EXPECT_EQ(table.tunnelled_flows(), 1u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->remote_addr, v4(1, 1, 1, 1));
  }
}

// --- Snapshot ------------------------------------------------------------------------

TEST_F(FlowTableTest, SnapshotListsTheTwelveMostActiveOpenFlows) {
  // Flow i sends i packets of 100 bytes, so weights run from 1 to 13 and only the single-packet
  // flow misses the 12 lines.
  std::vector<FlowKey> keys;
  for (int i = 1; i <= 13; ++i) {
    keys.push_back(tunnel(kUdp, static_cast<std::uint16_t>(40000 + i)));
    send(keys.back(), i);
  }
  // The heaviest flow is closing, and it is expected to be left out of the list despite its 100
  // packets.
  const FlowKey closing = tunnel(kTcp, 50000);
  send(closing, 100, 1000);
  table.get(closing)->closing = true;

  const FlowSnapshot snap = flow_snapshot(table, primary, kT0);
  ASSERT_EQ(snap.flows.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // Most active first: 13 packets, then 12, ... down to 2; the single packet is left out.
    EXPECT_EQ(snap.flows[i].tx_bytes, 100u * (13 - i)) << "line " << i;
    EXPECT_EQ(snap.flows[i].remote, fmt::format("203.0.113.5:443"));
    EXPECT_EQ(snap.flows[i].protocol, "UDP");
    EXPECT_EQ(snap.flows[i].process, "game.exe");
  }
  ASSERT_EQ(snap.processes.size(), 1u);
  EXPECT_EQ(snap.processes[0].connections, 13u);  // the closing flow is no connection
  // 100 × (1 + … + 13) = 9100 from the open flows, plus 100 × 1000 from the closing one: the
  // closing flow's bytes count even though it is not a connection.
  EXPECT_EQ(snap.processes[0].tx_bytes, 100u * (13 * 14 / 2) + 100'000u);
  EXPECT_EQ(snap.total_tx, snap.processes[0].tx_bytes);
}

// Every flow sends one packet, so all weights tie and the list must follow for_each order.
TEST_F(FlowTableTest, EqualWeightsKeepTableOrder) {
  // Equal weights; each flow told apart by the bytes it sent.
  for (int i = 0; i < 20; ++i) {
    const FlowKey key = tunnel(kUdp, static_cast<std::uint16_t>(40000 + i));
    table.on_outbound(key, 1000 + i, std::nullopt, kT0);
  }
  std::vector<std::uint16_t> order;
  table.for_each([&](const FlowKey& key, const FlowEntry&) { order.push_back(key.sport); });

  const FlowSnapshot snap = flow_snapshot(table, primary, kT0);
  ASSERT_EQ(snap.flows.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // order[i] − 40000 recovers the flow's index, and 1000 plus that index is the byte count it
    // sent.
    EXPECT_EQ(snap.flows[i].tx_bytes, 1000u + (order[i] - 40000u)) << "line " << i;
  }
}

// The fixed seed makes the 50 random rounds the same on every run.
TEST_F(FlowTableTest, ListedFlowsAreTheHeadOfAStableSortByWeight) {
  // Many flows with few distinct weights, so ties decide much of the list; each flow is
  // told apart by the bytes it sent.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    table = FlowTable{};
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const FlowKey key = tunnel(kUdp, static_cast<std::uint16_t>(40000 + i));
      const int packets = 1 + static_cast<int>(random() % 4);
      // Only the first packet carries bytes, 1000 × (i + 1), so tx_bytes identifies the flow while
      // the packet count alone sets its weight.
      table.on_outbound(key, 1000 * (i + 1), std::nullopt, kT0);
      send(key, packets - 1, 0);
    }
    // This is the reference: a stable sort by descending weight in table order, cut to 12 lines.
    std::vector<std::pair<float, std::uint64_t>> expected;
    table.for_each([&](const FlowKey&, const FlowEntry& entry) {
      expected.emplace_back(entry.weight, entry.tx_bytes);
    });
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    expected.resize(std::min<std::size_t>(expected.size(), 12));

    const FlowSnapshot snap = flow_snapshot(table, primary, kT0);
    std::vector<std::uint64_t> got;
    for (const auto& line : snap.flows) got.push_back(line.tx_bytes);
    std::vector<std::uint64_t> want;
    for (const auto& e : expected) want.push_back(e.second);
    EXPECT_EQ(got, want) << "round " << round << " with " << count << " flows";
  }
}

TEST_F(FlowTableTest, WeightsDecaySoRecentActivityRanksFirst) {
  const FlowKey earlier = tunnel(kUdp, 40001);
  const FlowKey recent = tunnel(kUdp, 40002);
  send(earlier, 10, 1);
  for (int second = 1; second <= 3; ++second) flow_snapshot(table, primary, at(second));
  EXPECT_NEAR(table.get(earlier)->weight, 10 * 0.8f * 0.8f * 0.8f, 1e-4);  // 5.12

  // The snapshot at 4 s ranks recent's weight of 6 above 5.12, then leaves it decayed to 6 × 0.8 =
  // 4.8.
  send(recent, 6, 2);
  const FlowSnapshot snap = flow_snapshot(table, primary, at(4));
  ASSERT_EQ(snap.flows.size(), 2u);
  EXPECT_EQ(snap.flows[0].tx_bytes, 12u);  // recent: 6 > 5.12
  EXPECT_EQ(snap.flows[1].tx_bytes, 10u);
  EXPECT_NEAR(table.get(recent)->weight, 4.8f, 1e-4);

  // Flows outside the tunnel neither weigh nor decay.
  const FlowKey direct = key_for(kUdp, 40003);
  table.insert_flow(direct, FlowState::Direct, at(4));
  table.get(direct)->weight = 7.0f;
  flow_snapshot(table, primary, at(5));
  EXPECT_EQ(table.get(direct)->weight, 7.0f);
}

TEST_F(FlowTableTest, ProcessTotalsOutliveTheirFlows) {
  const FlowKey a = tunnel(kUdp, 40001, "voice.exe");
  const FlowKey b = tunnel(kTcp, 40002, "game.exe");
  const FlowKey c = tunnel(kUdp, 40003, "game.exe");
  send(a, 1, 500);
  reply(a, kT0, 700);
  send(b, 3, 1000);
  send(c, 1, 10);
  reply(c, kT0, 20);

  FlowSnapshot before = flow_snapshot(table, primary, at(1));
  ASSERT_EQ(before.processes.size(), 2u);
  // game.exe has flows b and c: tx 3 × 1000 + 10 = 3010 and rx 20.
  EXPECT_EQ(before.processes[0],
            (records::ProcessStat{
                .name = "game.exe", .connections = 2, .tx_bytes = 3010, .rx_bytes = 20}));
  EXPECT_EQ(before.processes[1],
            (records::ProcessStat{
                .name = "voice.exe", .connections = 1, .tx_bytes = 500, .rx_bytes = 700}));

  // Replacing a flow's decision does not touch the totals either.
  table.insert_flow(c, FlowState::Direct, at(2));
  expire_flows(table, at(7300));
  EXPECT_EQ(table.tracked_flows(), 0u);

  FlowSnapshot after = flow_snapshot(table, primary, at(7300));
  EXPECT_TRUE(after.flows.empty());
  ASSERT_EQ(after.processes.size(), 2u);
  EXPECT_EQ(after.processes[0].name, "game.exe");
  // Connections drop to 0 when the flows go, but the byte totals remain.
  EXPECT_EQ(after.processes[0].connections, 0u);
  EXPECT_EQ(after.processes[0].tx_bytes, 3010u);
  EXPECT_EQ(after.processes[1].connections, 0u);
  // The totals are 3010 + 500 for tx and 20 + 700 for rx.
  EXPECT_EQ(after.total_tx, 3510u);
  EXPECT_EQ(after.total_rx, 720u);
}

TEST_F(FlowTableTest, GamePingComesFromTheBusiestMeasuredPrimaryTcpFlow) {
  struct Flow {
    std::string process;
    std::uint8_t proto;
    int packets;
    bool closing;
    double rtt_ms;  // 0: never measured
  };
  struct Case {
    const char* name;
    std::vector<std::string> primary;
    std::vector<Flow> flows;
    std::optional<float> ping;
  };
  // Game ping is matched after full Unicode lower-casing of the names, while is_primary, tested
  // below, folds only ASCII letters.
  const Case cases[] = {
      {"the busier of two primary flows",
       {"game.exe"},
       {{"game.exe", kTcp, 5, false, 30}, {"game.exe", kTcp, 9, false, 70}},
       70.0f},
      {"a non-primary flow never",
       {"game.exe"},
       {{"launcher.exe", kTcp, 50, false, 10}, {"game.exe", kTcp, 1, false, 40}},
       40.0f},
      {"a closing primary flow still may", {"game.exe"}, {{"game.exe", kTcp, 5, true, 25}}, 25.0f},
      {"a primary flow without a measurement does not",
       {"game.exe"},
       {{"game.exe", kTcp, 50, false, 0}, {"game.exe", kTcp, 2, false, 35}},
       35.0f},
      {"names compare after full Unicode lower-casing",
       {"ΟΔΟΣ.EXE"},
       {{"οδοσ.exe", kTcp, 1, false, 45}},
       45.0f},
      {"Latin letters beyond ASCII fold too",
       {"ÉCHO.exe"},
       {{"écho.EXE", kTcp, 1, false, 45}},
       45.0f},
      {"no primary names", {}, {{"game.exe", kTcp, 1, false, 45}}, std::nullopt},
  };
  for (const Case& c : cases) {
    table = FlowTable{};
    std::uint16_t port = 40000;
    for (const Flow& f : c.flows) {
      // Ports start at 40001, so each flow in a case gets its own key.
      const FlowKey key = tunnel(f.proto, ++port, f.process);
      // measure adds one outbound and one inbound packet, so two fewer are sent to keep each
      // flow's packet count at `packets`.
      if (f.rtt_ms > 0) measure(key, 1000, 0.0, f.rtt_ms / 1000);
      send(key, f.packets - (f.rtt_ms > 0 ? 2 : 0), 1, at(1));
      table.get(key)->closing = f.closing;
    }
    const FlowSnapshot snap = flow_snapshot(table, c.primary, at(2));
    if (c.ping) {
      ASSERT_TRUE(snap.game_ping) << c.name;
      EXPECT_NEAR(*snap.game_ping, *c.ping, 0.01) << c.name;
    } else {
      EXPECT_FALSE(snap.game_ping) << c.name;
    }
  }
}

// Each flow gets one measurement exchange, so the weights are equal and the tie-break decides.
TEST_F(FlowTableTest, GamePingTieGoesToTheFirstFlowInTableOrder) {
  const FlowKey a = tunnel(kTcp, 40001);
  const FlowKey b = tunnel(kTcp, 40002);
  measure(a, 1000, 0.0, 0.030);
  measure(b, 1000, 0.0, 0.080);
  ASSERT_EQ(table.get(a)->weight, table.get(b)->weight);

  // The expected ping follows whichever flow for_each visits first, so the test does not depend on
  // the table's iteration order.
  std::optional<std::uint16_t> first;
  table.for_each([&](const FlowKey& key, const FlowEntry&) {
    if (!first) first = key.sport;
  });
  const FlowSnapshot snap = flow_snapshot(table, primary, at(1));
  ASSERT_TRUE(snap.game_ping);
  EXPECT_NEAR(*snap.game_ping, *first == 40001 ? 30.0f : 80.0f, 0.01);
}

// --- Primary programs and keys -------------------------------------------------------

TEST_F(FlowTableTest, PrimaryIgnoresOnlyAsciiLetterCase) {
  struct Case {
    const char* process;  // nullptr: a flow without a name
    bool primary;
  };
  const std::vector<std::string> names{"Game.exe", "écho.exe"};
  const Case cases[] = {
      {"GAME.EXE", true},   {"game.exe", true},  {"game.ex", false},
      {"écho.EXE", true},   {"ÉCHO.exe", false},  // É is not an ASCII letter
      {"other.exe", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    table = FlowTable{};
    const FlowKey key = key_for(kUdp, 40000);
    if (c.process) {
      tunnel(kUdp, 40000, c.process);
    } else {
      table.insert_flow(key, FlowState::Direct, kT0);
    }
    // A flow inserted without a process name is never primary.
    EXPECT_EQ(table.is_primary(key, names), c.primary) << (c.process ? c.process : "(none)");
  }
  // A key that was never inserted is not primary either.
  EXPECT_FALSE(table.is_primary(key_for(kTcp, 1), names));
}

// --- The limit on tracked flows -------------------------------------------------------

TEST(FlowTableLimit, TheLongestIdleDirectFlowsMakeRoomNeverTunnelledOrPinnedOnes) {
  // At 20 flows a new one evicts the 2 direct flows idle longest.
  FlowTable table(20);
  // 5 tunnels, 1 pinned, 2 blocked and 12 direct flows fill the limit of 20 exactly.
  std::vector<FlowKey> tunnels;
  for (std::uint16_t i = 0; i < 5; ++i) {
    const FlowKey key = key_for(kUdp, static_cast<std::uint16_t>(100 + i));
    table.insert_tunnel_flow(key, nat_for(key), name("game.exe"), at(0));
    tunnels.push_back(key);
  }
  const FlowKey pinned = key_for(kTcp, 200);  // the game's accepted connection, idle longest
  table.insert_flow(pinned, FlowState::Direct, at(0), /*pinned=*/true);
  table.insert_flow(key_for(kUdp, 300), FlowState::Blocked, at(0));
  table.insert_flow(key_for(kUdp, 301), FlowState::Blocked, at(0));
  std::vector<FlowKey> direct;
  for (std::uint16_t i = 1; i <= 12; ++i) {
    direct.push_back(key_for(kTcp, static_cast<std::uint16_t>(1000 + i)));
    table.insert_flow(direct.back(), FlowState::Direct, at(i));
  }
  ASSERT_EQ(table.tracked_flows(), 20u);
  // A packet of the oldest direct flow makes it recent: idle time decides, not age.
  table.get(direct[0])->last_seen = at(50);

  // direct[0] was refreshed to 50 s, so direct[1] at 1 s and direct[2] at 2 s are idle longest and
  // go, leaving 20 − 2 + 1 = 19. The pinned flow, idle since 0 s, is passed over.
  table.insert_flow(key_for(kUdp, 2000), FlowState::Direct, at(100));
  EXPECT_EQ(table.tracked_flows(), 19u);
  EXPECT_NE(table.get(direct[0]), nullptr);
  EXPECT_EQ(table.get(direct[1]), nullptr);
  EXPECT_EQ(table.get(direct[2]), nullptr);
  for (std::size_t i = 3; i < direct.size(); ++i) EXPECT_NE(table.get(direct[i]), nullptr) << i;
  EXPECT_NE(table.get(pinned), nullptr);
  EXPECT_NE(table.get(key_for(kUdp, 300)), nullptr);
  for (const auto& key : tunnels) {
    EXPECT_NE(table.get(key), nullptr);
    // The surviving tunnels keep their reply routes as well as their entries.
    EXPECT_TRUE(table.on_inbound(nat_for(key).reverse_key(), at(100), false, 10, std::nullopt));
  }
  EXPECT_EQ(table.tunnelled_flows(), 5u);
}

TEST(FlowTableLimit, BlockedFlowsGoWhenNoDirectOneIsLeftAndOnlyTunnelsLetItGrow) {
  // With a limit of 4, the table holds two tunnels and two blocked flows, and no direct flow
  // exists to evict.
  FlowTable table(4);
  const FlowKey t1 = key_for(kUdp, 1);
  const FlowKey t2 = key_for(kUdp, 2);
  table.insert_tunnel_flow(t1, nat_for(t1), name("game.exe"), at(0));
  table.insert_tunnel_flow(t2, nat_for(t2), name("game.exe"), at(0));
  table.insert_flow(key_for(kUdp, 3), FlowState::Blocked, at(2));
  table.insert_flow(key_for(kUdp, 4), FlowState::Blocked, at(1));
  table.insert_flow(key_for(kUdp, 5), FlowState::Direct, at(3));
  // The blocked flow last seen at 1 s goes first, and the count stays at 4.
  EXPECT_EQ(table.get(key_for(kUdp, 4)), nullptr);  // the blocked flow idle longest
  EXPECT_NE(table.get(key_for(kUdp, 3)), nullptr);
  EXPECT_EQ(table.tracked_flows(), 4u);
  // Tunnelled flows replace the rest; with nothing left to evict, the table grows.
  for (std::uint16_t port = 6; port <= 9; ++port) {
    const FlowKey key = key_for(kUdp, port);
    table.insert_tunnel_flow(key, nat_for(key), name("game.exe"), at(4));
  }
  // The new tunnels push out the direct and blocked flows. Once only tunnels remain, the count
  // rises past the limit to 6.
  EXPECT_EQ(table.tracked_flows(), 6u);
  EXPECT_EQ(table.tunnelled_flows(), 6u);
}

TEST(FlowTableLimit, AScanOfEveryPortKeepsTheTableBoundedAndTheGameFlowsWhole) {
  // A limit of 1000 faces 65535 direct flows and 10 tunnelled game flows.
  FlowTable table(1000);
  std::vector<FlowKey> game;
  for (std::uint16_t i = 0; i < 10; ++i) {
    const FlowKey key = key_for(kTcp, static_cast<std::uint16_t>(40000 + i));
    table.insert_tunnel_flow(key, nat_for(key), name("game.exe"), at(0));
    game.push_back(key);
  }
  std::size_t most = 0;
  for (std::uint32_t port = 1; port <= 65535; ++port) {
    // The kernel's resets to a port scan: one new flow to the scanner per port.
    const FlowKey key{.proto = kTcp,
                      .src = kLocal,
                      .sport = static_cast<std::uint16_t>(port),
                      .dst = v4(198, 51, 100, 99),
                      .dport = 5555};
    // Each port arrives 1 ms after the previous one, so lower ports are always idle longest and
    // are evicted first.
    table.insert_flow(key, FlowState::Direct, at(1 + port * 0.001));
    most = std::max(most, table.tracked_flows());
  }
  EXPECT_LE(most, 1000u);
  EXPECT_EQ(table.tunnelled_flows(), 10u);
  for (const auto& key : game) {
    ASSERT_NE(table.get(key), nullptr);
    EXPECT_EQ(table.get(key)->state, FlowState::Tunnel);
  }
  // The newest scan flows are the ones kept.
  EXPECT_NE(table.get(FlowKey{kTcp, kLocal, 65535, v4(198, 51, 100, 99), 5555}), nullptr);
  // Port 1 is the oldest scan flow, so it must have been evicted.
  EXPECT_EQ(table.get(FlowKey{kTcp, kLocal, 1, v4(198, 51, 100, 99), 5555}), nullptr);
}

TEST(FlowKeyTest, AddressesOfTwoFamiliesAreDifferentFlows) {
  // 192.168.1.10 as an IPv4-mapped IPv6 address is another key.
  Ipv6Address mapped{};
  mapped.octets[10] = mapped.octets[11] = 0xFF;
  mapped.octets[12] = 192, mapped.octets[13] = 168, mapped.octets[14] = 1, mapped.octets[15] = 10;
  FlowKey v4key = key_for(kUdp, 1000);
  FlowKey v6key = v4key;
  v6key.src = mapped;
  v6key.dst = Ipv6Address{};
  FlowTable table;
  table.insert_flow(v4key, FlowState::Direct, kT0);
  // Equal-looking addresses of different families must not find each other's entry.
  EXPECT_EQ(table.get(v6key), nullptr);
  table.insert_flow(v6key, FlowState::Blocked, kT0);
  EXPECT_EQ(table.get(v4key)->state, FlowState::Direct);
  EXPECT_EQ(table.get(v6key)->state, FlowState::Blocked);
}

TEST(FlowKeyTest, DebugFormNamesEveryField) {
  Ipv6Address src{};
  src.octets[0] = 0x20, src.octets[1] = 0x01, src.octets[2] = 0x0d, src.octets[3] = 0xb8;
  src.octets[15] = 1;
  const FlowKey v6key{.proto = 17, .src = src, .sport = 5353, .dst = Ipv6Address{}, .dport = 53};
  // The plain "{}" and the "{:?}" forms give the same text, and IPv6 addresses are printed
  // compressed, with :: for zero runs.
  EXPECT_EQ(fmt::format("{}", key_for(kTcp, 50000)),
            "FlowKey { proto: 6, src: 192.168.1.10, sport: 50000, dst: 203.0.113.5, dport: 443 }");
  EXPECT_EQ(fmt::format("{:?}", v6key),
            "FlowKey { proto: 17, src: 2001:db8::1, sport: 5353, dst: ::, dport: 53 }");
}

}  // namespace
}  // namespace pomu::engine
