// The data path on the simulated driver and a loopback WireGuard peer: every dispatch rule
// and counter of the outbound path, the inbound translation, probe replies, link-assist
// duplicates, and the capture thread's batch handling and shutdown.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "engine/capture.h"
#include "engine/shared.h"
#include "engine/tests/loopback_peer.h"
#include "platform/ndisrd/sim.h"

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
namespace sim = platform::ndisrd::sim;

// Waits until `done` holds, up to kPatience; returns whether it does.
template <typename Condition>
bool wait_until(Condition done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return done();
}

constexpr std::uint64_t kAdapter = 7;
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const std::array<std::uint8_t, 6> kGatewayMac = {2, 0, 0, 0, 0, 1};
const std::array<std::uint8_t, 6> kPcMac = {2, 0, 0, 0, 0, 2};
const Ipv4Address kPc{{192, 168, 1, 10}};
const Ipv4Address kGameServer{{198, 51, 100, 10}};
const Ipv4Address kDnsServer{{10, 8, 0, 53}};
const Ipv4Address kTunnelAddress{{10, 8, 3, 17}};
const Ipv4Address kNode{{10, 8, 3, 1}};

// Process ids by local port; image paths by process id.
struct FakeSystem {
  std::map<std::uint16_t, std::uint32_t> owners;
  std::map<std::uint32_t, std::string> paths;
  std::map<std::uint32_t, std::uint64_t> identities;  // pid → its process's identity; missing: 1
};

class FakeTables final : public platform::OwnerTableSource {
 public:
  explicit FakeTables(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  bool read(platform::OwnerTable table, std::vector<platform::OwnerRow>& rows) override {
    rows.clear();
    if (table == platform::OwnerTable::kTcp6 || table == platform::OwnerTable::kUdp6) return true;
    for (const auto& [port, pid] : system_->owners) rows.push_back({port, 0, pid});
    if (table == platform::OwnerTable::kTcp4) {
      // TCP rows carry the remote port; the tests use 443, 80 and 53.
      std::vector<platform::OwnerRow> tcp;
      for (const auto& r : rows) {
        for (std::uint16_t remote : {443, 80, 53, 7000})
          tcp.push_back({r.local_port, remote, r.owner});
      }
      rows = std::move(tcp);
    }
    return true;
  }
  std::uint32_t owner_pid(std::uint64_t owner) override {
    return static_cast<std::uint32_t>(owner);
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

struct PacketSpec {
  std::uint8_t protocol = kProtocolUdp;
  Ipv4Address src = kPc;
  std::uint16_t sport = 50000;
  Ipv4Address dst = kGameServer;
  std::uint16_t dport = 7000;
  std::uint8_t flags = 0;  // TCP
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::size_t payload = 20;
  bool mss_option = false;
};

std::vector<std::uint8_t> ip_packet(const PacketSpec& s) {
  const std::size_t l4 = s.protocol == kProtocolTcp ? (s.mss_option ? 24 : 20) : 8;
  std::vector<std::uint8_t> p(20 + l4 + s.payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = s.protocol;
  std::copy(s.src.octets.begin(), s.src.octets.end(), p.begin() + 12);
  std::copy(s.dst.octets.begin(), s.dst.octets.end(), p.begin() + 16);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  put16(20, s.sport);
  put16(22, s.dport);
  if (s.protocol == kProtocolTcp) {
    put16(24, s.seq >> 16);
    put16(26, s.seq);
    put16(28, s.ack >> 16);
    put16(30, s.ack);
    p[32] = static_cast<std::uint8_t>((l4 / 4) << 4);
    p[33] = s.flags;
    put16(34, 65535);
    if (s.mss_option) {
      p[40] = 2;
      p[41] = 4;
      put16(42, 1460);
    }
  } else {
    put16(24, static_cast<std::uint32_t>(8 + s.payload));
  }
  fix_checksums(p);
  return p;
}

std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> ip, std::uint16_t type = 0x0800) {
  std::vector<std::uint8_t> f(14 + ip.size());
  std::copy(kGatewayMac.begin(), kGatewayMac.end(), f.begin());
  std::copy(kPcMac.begin(), kPcMac.end(), f.begin() + 6);
  f[12] = static_cast<std::uint8_t>(type >> 8);
  f[13] = static_cast<std::uint8_t>(type);
  std::copy(ip.begin(), ip.end(), f.begin() + 14);
  return f;
}

struct Counts {
  std::uint64_t out, in, direct, miss, unmatched, frag, reset;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts(const PacketCounters& c) {
  return {c.out.load(),       c.in.load(),   c.direct.load(), c.miss.load(),
          c.unmatched.load(), c.frag.load(), c.reset.load()};
}

Counts operator-(const Counts& a, const Counts& b) {
  return {a.out - b.out,
          a.in - b.in,
          a.direct - b.direct,
          a.miss - b.miss,
          a.unmatched - b.unmatched,
          a.frag - b.frag,
          a.reset - b.reset};
}

std::string describe(const Counts& c) {
  return fmt::format("out={} in={} direct={} miss={} unmatched={} frag={} reset={}", c.out, c.in,
                     c.direct, c.miss, c.unmatched, c.frag, c.reset);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = sim::Sim::install({{.name = fmt::format("\\DEVICE\\{}", kGuid), .handle = kAdapter}});
    shape_driver(*sim_);
    // Port 50013's process has gone: its owner is known, its program not.
    system_->owners = {{50000, 100}, {50001, 200}, {50002, 100}, {50013, 300}};
    system_->paths = {{100, R"(C:\Games\Maple\MapleStory.exe)"}, {200, "/usr/bin/firefox"}};
    auto driver = FilterDriver::open("NDISRD");
    ASSERT_TRUE(driver) << fmt::format("{:#}", driver.error());
    shared_ = std::make_shared<EngineShared>(std::move(*driver));
    auto& s = *shared_;
    s.adapter = kAdapter;
    s.interface_guid = kGuid;
    auto config = peer_.device_config();
    config.dns = kDnsServer;
    auto tunnel = WgTunnel::create(config);
    ASSERT_TRUE(tunnel) << fmt::format("{:#}", tunnel.error());
    s.tunnel = std::move(*tunnel);
    s.endpoint = config.endpoint;
    s.tunnel_address = kTunnelAddress;
    s.node_address = kNode;
    s.mss = 1380;
    s.dns = kDnsServer;
    s.matcher = GameMatcher({}, {"MapleStory.exe"});
    s.primary = {"MapleStory.exe"};
    auto fake = system_;
    s.system.make_owners = [fake] {
      return ProcessOwners(
          std::make_unique<FakeTables>(fake),
          [fake](std::uint32_t pid) -> std::optional<std::string> {
            auto it = fake->paths.find(pid);
            if (it == fake->paths.end()) return std::nullopt;
            return it->second;
          },
          [] { return std::chrono::steady_clock::now(); },
          [fake](std::uint32_t pid) -> std::optional<std::uint64_t> {
            auto it = fake->identities.find(pid);
            return it == fake->identities.end() ? 1 : it->second;
          });
    };
    owners_.emplace(s.system.make_owners());
    receiver_ = std::thread([s = shared_] {
      tunnel_receive_loop(*s->tunnel, *s->running,
                          [&s](std::span<std::uint8_t> p) { handle_inbound(*s, p); });
    });
    delayed_ = std::thread([s = shared_] { delayed_send_loop(*s->tunnel, *s->running); });
    peer_.establish(*s.tunnel);
  }

  // What the simulated driver is like when the engine opens it.
  virtual void shape_driver(sim::Sim& /*sim*/) {}

  void TearDown() override {
    if (shared_) shared_->running->store(false);
    if (receiver_.joinable()) receiver_.join();
    if (delayed_.joinable()) delayed_.join();
  }

  Verdict outbound(std::vector<std::uint8_t> frame) {
    last_frame_ = std::move(frame);
    return handle_outbound(*shared_, *owners_, last_frame_);
  }

  std::optional<FlowState> state_of(const PacketSpec& p) {
    const FlowKey key{p.protocol, p.src, p.sport, p.dst, p.dport};
    return shared_->flows.with([&](FlowTable& t) -> std::optional<FlowState> {
      const FlowEntry* e = t.get(key);
      return e ? std::optional(e->state) : std::nullopt;
    });
  }

  testing::LoopbackPeer peer_;
  std::shared_ptr<sim::Sim> sim_;
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  std::shared_ptr<EngineShared> shared_;
  std::optional<ProcessOwners> owners_;
  std::thread receiver_, delayed_;
  std::vector<std::uint8_t> last_frame_;
};

TEST_F(CaptureTest, OutboundDispatch) {
  // kPassBypass: direct for as long as the connection lasts, so its later packets may skip
  // the engine; kPass: passed, but its later packets must still be seen (no flow, or one
  // whose owner may yet turn out to be the game).
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    Verdict verdict;
    Counts delta;
    bool tunnelled;  // the peer receives a packet with the tunnel address as source
  };
  auto udp = [](Ipv4Address dst, std::uint16_t sport = 50000, std::uint16_t dport = 7000) {
    PacketSpec s;
    s.dst = dst;
    s.sport = sport;
    s.dport = dport;
    return frame_of(ip_packet(s));
  };
  auto fragment = ip_packet({});
  fragment[7] = 8;  // offset 64 bytes
  auto truncated = ip_packet({});
  truncated[3] += 10;  // total length beyond the captured bytes
  PacketSpec icmp;
  auto icmp_packet = ip_packet(icmp);
  icmp_packet[9] = 1;
  auto icmp_of_type = [&](std::uint8_t type) {
    auto packet = icmp_packet;
    packet[20] = type;
    return frame_of(packet);
  };
  const Case cases[] = {
      {"short frame", std::vector<std::uint8_t>(13, 0), Verdict::kPass, {}, false},
      {"ARP", frame_of(std::vector<std::uint8_t>(28, 0), 0x0806), Verdict::kPass, {}, false},
      {"ICMP", frame_of(icmp_packet), Verdict::kPass, {}, false},
      {"ping", icmp_of_type(8), Verdict::kPassBypass, {}, false},
      // An error belongs to the connection it reports on: it settles nothing.
      {"ICMP error", icmp_of_type(3), Verdict::kPass, {}, false},
      {"length beyond capture", frame_of(truncated), Verdict::kPass, {}, false},
      {"non-first fragment", frame_of(fragment), Verdict::kPass, {.frag = 1}, false},
      {"own tunnel datagram",
       udp(shared_->endpoint->address, 50005, shared_->endpoint->port),
       Verdict::kPass,
       {},
       false},
      {"node subnet from anyone",
       udp(Ipv4Address{{10, 8, 3, 200}}, 50009),
       Verdict::kConsumed,
       {.out = 1},
       true},
      {"private range",
       udp(Ipv4Address{{10, 8, 4, 1}}, 50009),
       Verdict::kPassBypass,
       {.direct = 1},
       false},
      {"broadcast",
       udp(Ipv4Address{{255, 255, 255, 255}}, 50009),
       Verdict::kPassBypass,
       {.direct = 1},
       false},
      {"unspecified",
       udp(Ipv4Address{{0, 0, 0, 0}}, 50009),
       Verdict::kPassBypass,
       {.direct = 1},
       false},
      {"reserved range asks for an owner",
       udp(Ipv4Address{{240, 0, 0, 1}}, 50009),
       Verdict::kPass,
       {.direct = 1, .miss = 1},
       false},
      // Just outside the direct ranges: the masks must not reach one bit too far.
      {"just above 172.16/12",
       udp(Ipv4Address{{172, 32, 0, 1}}, 50010),
       Verdict::kPass,
       {.direct = 1, .miss = 1},
       false},
      {"just above 100.64/10",
       udp(Ipv4Address{{100, 128, 0, 1}}, 50011),
       Verdict::kPass,
       {.direct = 1, .miss = 1},
       false},
      {"0.0.0.1 is not unspecified",
       udp(Ipv4Address{{0, 0, 0, 1}}, 50012),
       Verdict::kPass,
       {.direct = 1, .miss = 1},
       false},
      {"other program", udp(kGameServer, 50001), Verdict::kPassBypass, {.direct = 1}, false},
      {"known other program", udp(kGameServer, 50001), Verdict::kPassBypass, {.direct = 1}, false},
      {"owner without a readable program",
       udp(kGameServer, 50013),
       Verdict::kPass,
       {.direct = 1},
       false},
      {"known flow without an owner",
       udp(Ipv4Address{{240, 0, 0, 1}}, 50009),
       Verdict::kPass,
       {.direct = 1},
       false},
      {"game over UDP", udp(kGameServer), Verdict::kConsumed, {.out = 1}, true},
      {"known game flow", udp(kGameServer), Verdict::kConsumed, {.out = 1}, true},
  };
  for (const auto& c : cases) {
    const Counts before = counts(shared_->counters);
    EXPECT_EQ(outbound(c.frame), c.verdict) << c.name;
    const Counts delta = counts(shared_->counters) - before;
    EXPECT_EQ(delta, c.delta) << c.name << ": " << describe(delta);
    if (c.tunnelled) {
      const auto got = peer_.next_packet();
      ASSERT_GE(got.size(), 20u) << c.name;
      EXPECT_EQ(Ipv4Address({got[12], got[13], got[14], got[15]}), kTunnelAddress) << c.name;
    }
  }
}

TEST_F(CaptureTest, GameIpv6IsBlockedOtherIpv6Direct) {
  auto v6_frame = [](std::uint16_t sport, std::uint8_t first_octet) {
    std::vector<std::uint8_t> p(48, 0);
    p[0] = 0x60;
    p[5] = 8;
    p[6] = 17;
    p[8] = 0x20;
    p[24] = first_octet;
    p[39] = 1;
    p[40] = static_cast<std::uint8_t>(sport >> 8);
    p[41] = static_cast<std::uint8_t>(sport);
    p[43] = 80;
    return frame_of(p, 0x86DD);
  };
  EXPECT_EQ(outbound(v6_frame(50000, 0x20)), Verdict::kConsumed);
  EXPECT_EQ(outbound(v6_frame(50001, 0x20)), Verdict::kPassBypass);
  EXPECT_EQ(outbound(v6_frame(50002, 0xFF)), Verdict::kPassBypass);  // multicast is local
  EXPECT_EQ(shared_->counters.out.load(), 0u);
}

TEST_F(CaptureTest, EstablishedGameConnectionIsReset) {
  PacketSpec s{.protocol = kProtocolTcp, .dport = 443, .flags = kTcpAck, .seq = 5000, .ack = 777};
  EXPECT_EQ(outbound(frame_of(ip_packet(s))), Verdict::kConsumed);
  EXPECT_EQ(shared_->counters.reset.load(), 1u);
  EXPECT_EQ(state_of(s), FlowState::Blocked);
  const auto injected = sim_->take_indicated(kAdapter);
  ASSERT_EQ(injected.size(), 1u);
  const auto& f = injected[0].bytes;
  ASSERT_EQ(f.size(), 54u);
  // Ethernet: to the PC's MAC from the gateway's; IP: from the server to the PC.
  EXPECT_TRUE(std::equal(kPcMac.begin(), kPcMac.end(), f.begin()));
  EXPECT_TRUE(std::equal(kGatewayMac.begin(), kGatewayMac.end(), f.begin() + 6));
  const auto rst = parse_packet(std::span(f).subspan(14));
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->src, IpAddress(kGameServer));
  EXPECT_EQ(rst->dst, IpAddress(kPc));
  EXPECT_EQ(rst->src_port, 443);
  EXPECT_EQ(rst->dst_port, 50000);
  EXPECT_EQ(rst->seq, 777u);
  EXPECT_EQ(rst->tcp_flags, kTcpRst);
  // Further packets of it are dropped; the reconnect's SYN is tunnelled with MSS clamped.
  EXPECT_EQ(outbound(frame_of(ip_packet(s))), Verdict::kConsumed);
  EXPECT_EQ(shared_->counters.reset.load(), 1u);
  PacketSpec syn{
      .protocol = kProtocolTcp, .dport = 443, .flags = kTcpSyn, .payload = 0, .mss_option = true};
  EXPECT_EQ(outbound(frame_of(ip_packet(syn))), Verdict::kConsumed);
  EXPECT_EQ(state_of(syn), FlowState::Tunnel);
  const auto got = peer_.next_packet();
  ASSERT_EQ(got.size(), 44u);
  EXPECT_EQ((got[42] << 8) | got[43], 1380);
}

TEST_F(CaptureTest, AcceptedGameConnectionGoesDirectOnlyOpenedOnesAreReset) {
  // The first packet seen of a game connection, by its TCP flags. A SYN-ACK answers a
  // peer's SYN that reached the PC directly: the game accepted the connection, and its
  // answer must leave from the PC's own address. Anything else without SYN belongs to a
  // connection the game opened before the engine started.
  struct Case {
    const char* name;
    std::uint8_t flags;
    Verdict verdict;
    FlowState state;
    Counts delta;
  };
  const Case cases[] = {
      {"SYN-ACK", kTcpSyn | kTcpAck, Verdict::kPassBypass, FlowState::Direct, {.direct = 1}},
      {"ACK", kTcpAck, Verdict::kConsumed, FlowState::Blocked, {.reset = 1}},
      {"PSH-ACK", 0x08 | kTcpAck, Verdict::kConsumed, FlowState::Blocked, {.reset = 1}},
      {"FIN-ACK", kTcpFin | kTcpAck, Verdict::kConsumed, FlowState::Blocked, {.reset = 1}},
  };
  // One connection per case: the fake tables know the game's port with these remote ports.
  const std::uint16_t ports[] = {443, 80, 53, 7000};
  const std::uint16_t* port = ports;
  for (const auto& c : cases) {
    const Counts before = counts(shared_->counters);
    PacketSpec s{.protocol = kProtocolTcp, .dport = *port++, .flags = c.flags, .payload = 0};
    EXPECT_EQ(outbound(frame_of(ip_packet(s))), c.verdict) << c.name;
    EXPECT_EQ(state_of(s), c.state) << c.name;
    const Counts delta = counts(shared_->counters) - before;
    EXPECT_EQ(delta, c.delta) << c.name << ": " << describe(delta);
  }
  // The accepted connection carries on directly; nothing was injected for it.
  PacketSpec data{.protocol = kProtocolTcp, .dport = 443, .flags = 0x08 | kTcpAck};
  EXPECT_EQ(outbound(frame_of(ip_packet(data))), Verdict::kPassBypass);
  EXPECT_EQ(shared_->counters.reset.load(), 3u);
  EXPECT_EQ(sim_->take_indicated(kAdapter).size(), 3u);
}

TEST_F(CaptureTest, FirstRoundTripIsTimedFromAfterTheOwnerLookup) {
  // The capture thread's clock moves 30 ms while the owner's program is looked up.
  auto clock = std::make_shared<Instant>(Clock::now());
  shared_->system.now = [clock] { return *clock; };
  auto fake = system_;
  owners_.emplace(
      std::make_unique<FakeTables>(fake),
      [fake, clock](std::uint32_t pid) -> std::optional<std::string> {
        *clock += 30ms;
        return fake->paths.at(pid);
      },
      [clock] { return *clock; });
  const Instant start = *clock;
  PacketSpec syn{.protocol = kProtocolTcp, .dport = 443, .flags = kTcpSyn, .payload = 0};
  EXPECT_EQ(outbound(frame_of(ip_packet(syn))), Verdict::kConsumed);
  const FlowKey key{kProtocolTcp, kPc, 50000, kGameServer, 443};
  const auto [seen, sent] = shared_->flows.with([&](FlowTable& t) {
    const FlowEntry* e = t.get(key);
    return std::pair{e->last_seen, e->sent_at};
  });
  EXPECT_EQ(seen, start);
  EXPECT_EQ(sent, start + 30ms);
}

// Owners found by asking for one socket, each question taking 500 us of the capture
// thread's clock.
class SlowSocketQuestions final : public platform::OwnerTableSource {
 public:
  SlowSocketQuestions(std::shared_ptr<FakeSystem> system, std::shared_ptr<Instant> clock)
      : system_(std::move(system)), clock_(std::move(clock)) {}
  bool read(platform::OwnerTable, std::vector<platform::OwnerRow>& rows) override {
    rows.clear();
    return false;
  }
  platform::SocketAnswer find_socket(const platform::SocketQuery& query) override {
    ++questions;
    *clock_ += 500us;
    auto it = system_->owners.find(query.local_port);
    if (it == system_->owners.end()) return {platform::SocketAnswer::Kind::kNone, 0};
    return {platform::SocketAnswer::Kind::kFound, it->second};
  }
  std::uint32_t owner_pid(std::uint64_t owner) override {
    return static_cast<std::uint32_t>(owner);
  }
  int questions = 0;

 private:
  std::shared_ptr<FakeSystem> system_;
  std::shared_ptr<Instant> clock_;
};

TEST_F(CaptureTest, AFloodOfNewFlowsSpendsOnlyTheBatchBudgetOnOwnerLookups) {
  auto clock = std::make_shared<Instant>(Clock::now());
  shared_->system.now = [clock] { return *clock; };
  auto fake = system_;
  auto tables = std::make_unique<SlowSocketQuestions>(fake, clock);
  SlowSocketQuestions& questions = *tables;
  owners_.emplace(
      std::move(tables),
      [fake](std::uint32_t pid) -> std::optional<std::string> { return fake->paths.at(pid); },
      [clock] { return *clock; });
  // The game's flow is known before the flood starts.
  EXPECT_EQ(outbound(frame_of(ip_packet({}))), Verdict::kConsumed);
  ASSERT_FALSE(peer_.next_packet().empty());
  const Counts start = counts(shared_->counters);
  const int asked_before = questions.questions;

  // One batch: the kernel's resets to a scan (no owner), each a new flow, then the game's
  // next packet and the answer to a peer's SYN.
  const NewFlowBudget budget{*clock + 2ms};
  auto reset_to_scanner = [](std::uint16_t port) {
    return PacketSpec{.protocol = kProtocolTcp,
                      .sport = port,
                      .dst = Ipv4Address{{203, 0, 113, 66}},
                      .dport = 40000,
                      .flags = kTcpRst | kTcpAck,
                      .payload = 0};
  };
  std::vector<Verdict> verdicts;
  for (std::uint16_t port = 1; port <= 10; ++port) {
    last_frame_ = frame_of(ip_packet(reset_to_scanner(port)));
    verdicts.push_back(handle_outbound(*shared_, *owners_, last_frame_, budget));
  }
  last_frame_ = frame_of(ip_packet({}));
  EXPECT_EQ(handle_outbound(*shared_, *owners_, last_frame_, budget), Verdict::kConsumed);
  EXPECT_FALSE(peer_.next_packet().empty());
  PacketSpec syn_ack{.protocol = kProtocolTcp,
                     .sport = 50001,
                     .dport = 443,
                     .flags = kTcpSyn | kTcpAck,
                     .payload = 0};
  last_frame_ = frame_of(ip_packet(syn_ack));
  EXPECT_EQ(handle_outbound(*shared_, *owners_, last_frame_, budget), Verdict::kPassBypass);

  // Four questions fit the 2 ms: those flows are decided (no owner: direct). The other six
  // are held for after the batch, with nothing recorded.
  EXPECT_EQ(questions.questions - asked_before, 4);
  for (std::uint16_t port = 1; port <= 10; ++port) {
    const bool decided = port <= 4;
    EXPECT_EQ(verdicts[port - 1], decided ? Verdict::kPass : Verdict::kHeld) << port;
    EXPECT_EQ(state_of(reset_to_scanner(port)),
              decided ? std::optional(FlowState::Direct) : std::nullopt)
        << port;
  }
  EXPECT_EQ(state_of(syn_ack), FlowState::Direct);
  const Counts delta = counts(shared_->counters) - start;
  EXPECT_EQ(delta.out, 1u);
  EXPECT_EQ(delta.miss, 4u);
  EXPECT_EQ(delta.direct, 5u);
  EXPECT_EQ(shared_->counters.deferred.load(), 6u);

  // Asked again without a budget, as the capture thread does once the batch has gone, a
  // held flow is decided.
  last_frame_ = frame_of(ip_packet(reset_to_scanner(5)));
  EXPECT_EQ(handle_outbound(*shared_, *owners_, last_frame_), Verdict::kPass);
  EXPECT_EQ(state_of(reset_to_scanner(5)), FlowState::Direct);
}

TEST_F(CaptureTest, RepliesAreTranslatedAndInjected) {
  EXPECT_EQ(outbound(frame_of(ip_packet({}))), Verdict::kConsumed);
  ASSERT_FALSE(peer_.next_packet().empty());
  PacketSpec reply{.src = kGameServer, .sport = 7000, .dst = kTunnelAddress, .dport = 50000};
  peer_.send_packet(ip_packet(reply));
  ASSERT_TRUE(sim_->wait_indicated(kAdapter, 1, kPatience));
  const auto f = sim_->take_indicated(kAdapter)[0].bytes;
  EXPECT_TRUE(std::equal(kPcMac.begin(), kPcMac.end(), f.begin()));
  const auto p = parse_packet(std::span(f).subspan(14));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dst, IpAddress(kPc));
  EXPECT_EQ(p->src, IpAddress(kGameServer));
  auto copy = std::vector<std::uint8_t>(f.begin() + 14, f.end());
  fix_checksums(copy);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), f.begin() + 14)) << "checksums not valid";
  // The receive thread counts the packet right after injecting it.
  wait_until([&] { return shared_->counters.in.load() > 0; });
  EXPECT_EQ(shared_->counters.in.load(), 1u);

  // No flow for it: unmatched. Not for the tunnel address: ignored without a count.
  reply.sport = 7001;
  peer_.send_packet(ip_packet(reply));
  PacketSpec elsewhere{
      .src = kGameServer, .sport = 7000, .dst = Ipv4Address{{10, 8, 3, 18}}, .dport = 50000};
  peer_.send_packet(ip_packet(elsewhere));
  wait_until([&] { return shared_->counters.unmatched.load() > 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shared_->counters.unmatched.load(), 1u);
  EXPECT_EQ(shared_->counters.in.load(), 1u);
}

// The fragments a 1500-byte link makes of an IPv4 datagram (data of 1480 bytes each).
std::vector<std::vector<std::uint8_t>> fragments_of(std::span<const std::uint8_t> datagram,
                                                    std::uint8_t id = 0x34) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t data = datagram.size() - 20;
  for (std::size_t offset = 0; offset < data; offset += 1480) {
    const std::size_t n = std::min<std::size_t>(1480, data - offset);
    std::vector<std::uint8_t> f(datagram.begin(), datagram.begin() + 20);
    f.insert(f.end(), datagram.begin() + 20 + static_cast<std::ptrdiff_t>(offset),
             datagram.begin() + 20 + static_cast<std::ptrdiff_t>(offset + n));
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    const unsigned field = (offset + n < data ? 0x2000u : 0u) | static_cast<unsigned>(offset / 8);
    f[4] = 0x12;  // identification
    f[5] = id;
    f[6] = static_cast<std::uint8_t>(field >> 8);
    f[7] = static_cast<std::uint8_t>(field);
    f[10] = f[11] = 0;
    const std::uint16_t sum = internet_checksum(std::span(f).first(20));
    f[10] = static_cast<std::uint8_t>(sum >> 8);
    f[11] = static_cast<std::uint8_t>(sum);
    out.push_back(std::move(f));
  }
  return out;
}

// Puts fragments back together (in any order) as one datagram with the first's header.
std::vector<std::uint8_t> reassemble(const std::vector<std::vector<std::uint8_t>>& fragments) {
  std::vector<std::uint8_t> whole(20);
  for (const auto& f : fragments) {
    const std::size_t offset = ((f[6] & 0x1F) << 8 | f[7]) * 8u;
    if (offset == 0) std::copy(f.begin(), f.begin() + 20, whole.begin());
    if (whole.size() < 20 + offset + f.size() - 20) whole.resize(20 + offset + f.size() - 20);
    std::copy(f.begin() + 20, f.end(), whole.begin() + 20 + static_cast<std::ptrdiff_t>(offset));
  }
  whole[2] = static_cast<std::uint8_t>(whole.size() >> 8);
  whole[3] = static_cast<std::uint8_t>(whole.size());
  whole[6] = whole[7] = 0;
  return whole;
}

// A reassembled datagram's transport checksum is valid when recomputing it changes nothing.
bool transport_checksum_valid(const std::vector<std::uint8_t>& datagram) {
  auto copy = datagram;
  fix_checksums(copy);
  return std::equal(copy.begin() + 20, copy.end(), datagram.begin() + 20);
}

TEST_F(CaptureTest, FragmentsOfAGameDatagramGoThroughTheTunnelBothWaysWhole) {
  const auto datagram = ip_packet({.payload = 3000});
  const auto pieces = fragments_of(datagram);
  ASSERT_EQ(pieces.size(), 3u);
  const Counts start = counts(shared_->counters);
  for (const auto& piece : pieces) EXPECT_EQ(outbound(frame_of(piece)), Verdict::kConsumed);
  // Fragments of 1500 bytes are cut again to the tunnel's MTU of 1420.
  std::vector<std::vector<std::uint8_t>> sent;
  for (auto packet = peer_.next_packet(); !packet.empty(); packet = peer_.next_packet(300ms)) {
    EXPECT_LE(packet.size(), 1420u);
    sent.push_back(std::move(packet));
  }
  ASSERT_EQ(sent.size(), 5u);
  const auto arrived = reassemble(sent);
  EXPECT_EQ(Ipv4Address({arrived[12], arrived[13], arrived[14], arrived[15]}), kTunnelAddress);
  EXPECT_TRUE(transport_checksum_valid(arrived)) << "the UDP checksum covers the whole datagram";
  EXPECT_TRUE(std::equal(arrived.begin() + 28, arrived.end(), datagram.begin() + 28));
  for (const auto& f : sent) EXPECT_EQ(internet_checksum(std::span(f).first(20)), 0) << "header";
  Counts after = counts(shared_->counters);
  EXPECT_EQ(after.out - start.out, 5u);
  EXPECT_EQ(after.frag - start.frag, 2u);

  // Later fragments of datagrams the engine did not tunnel pass: another program's, and
  // one whose first fragment never came.
  auto other = fragments_of(ip_packet({.sport = 50001, .payload = 2000}), 0x56);
  EXPECT_EQ(outbound(frame_of(other[0])), Verdict::kPassBypass);
  EXPECT_EQ(outbound(frame_of(other[1])), Verdict::kPass);
  auto orphan = fragments_of(ip_packet({.payload = 2000}), 0x78);
  EXPECT_EQ(outbound(frame_of(orphan[1])), Verdict::kPass);

  // The reply comes back in fragments; the local stack gets them translated, to reassemble.
  const auto reply = ip_packet(
      {.src = kGameServer, .sport = 7000, .dst = kTunnelAddress, .dport = 50000, .payload = 3000});
  const auto reply_pieces = fragments_of(reply);
  for (auto it = reply_pieces.begin(); it != reply_pieces.end(); ++it) peer_.send_packet(*it);
  ASSERT_TRUE(sim_->wait_indicated(kAdapter, 3, kPatience));
  std::vector<std::vector<std::uint8_t>> injected;
  for (const auto& frame : sim_->take_indicated(kAdapter)) {
    injected.emplace_back(frame.bytes.begin() + 14, frame.bytes.end());
    EXPECT_TRUE(std::equal(kPcMac.begin(), kPcMac.end(), frame.bytes.begin()));
  }
  ASSERT_EQ(injected.size(), 3u);
  const auto back = reassemble(injected);
  EXPECT_EQ(Ipv4Address({back[16], back[17], back[18], back[19]}), kPc);
  EXPECT_EQ(Ipv4Address({back[12], back[13], back[14], back[15]}), kGameServer);
  EXPECT_TRUE(transport_checksum_valid(back));
  for (const auto& f : injected) EXPECT_EQ(internet_checksum(std::span(f).first(20)), 0);
  EXPECT_TRUE(std::equal(back.begin() + 28, back.end(), reply.begin() + 28));
  wait_until([&] { return shared_->counters.in.load() >= 3; });
  EXPECT_EQ(shared_->counters.in.load(), 3u);
}

TEST_F(CaptureTest, PacketsLongerThanTheTunnelMtuAreCutOrRefusedWhenTheyMayNotBe) {
  // 1500 bytes without "don't fragment": two fragments, one datagram at the far end.
  const auto loose = ip_packet({.payload = 1472});
  EXPECT_EQ(outbound(frame_of(loose)), Verdict::kConsumed);
  std::vector<std::vector<std::uint8_t>> sent;
  for (auto packet = peer_.next_packet(); !packet.empty(); packet = peer_.next_packet(300ms)) {
    sent.push_back(std::move(packet));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1420u);
  const auto whole = reassemble(sent);
  EXPECT_TRUE(transport_checksum_valid(whole));
  EXPECT_TRUE(std::equal(whole.begin() + 28, whole.end(), loose.begin() + 28));
  EXPECT_EQ(shared_->counters.out.load(), 2u);

  // The same with "don't fragment": refused with the tunnel's MTU, nothing sent.
  auto strict = ip_packet({.sport = 50002, .payload = 1472});
  strict[6] = 0x40;
  fix_checksums(strict);
  EXPECT_EQ(outbound(frame_of(strict)), Verdict::kConsumed);
  EXPECT_TRUE(peer_.next_packet(300ms).empty());
  ASSERT_TRUE(sim_->wait_indicated(kAdapter, 1, kPatience));
  const auto frame = sim_->take_indicated(kAdapter)[0].bytes;
  const std::vector<std::uint8_t> icmp(frame.begin() + 14, frame.end());
  ASSERT_EQ(icmp.size(), 56u);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(icmp[26] << 8 | icmp[27], 1420) << "the next-hop MTU";
  EXPECT_EQ(Ipv4Address({icmp[12], icmp[13], icmp[14], icmp[15]}), kGameServer);
  EXPECT_EQ(Ipv4Address({icmp[16], icmp[17], icmp[18], icmp[19]}), kPc);
  EXPECT_TRUE(std::equal(icmp.begin() + 28, icmp.end(), strict.begin())) << "the packet quoted";
  EXPECT_EQ(internet_checksum(std::span(icmp).first(20)), 0);
  EXPECT_EQ(internet_checksum(std::span(icmp).subspan(20)), 0);
  EXPECT_EQ(shared_->counters.out.load(), 2u);

  // A packet of exactly the MTU goes whole.
  auto fits = ip_packet({.payload = 1392});
  fits[6] = 0x40;
  fix_checksums(fits);
  EXPECT_EQ(outbound(frame_of(fits)), Verdict::kConsumed);
  EXPECT_EQ(peer_.next_packet().size(), 1420u);
}

// An ICMP error from `from` to `to` quoting `quoted` (its header and 8 bytes).
std::vector<std::uint8_t> icmp_error(Ipv4Address from, Ipv4Address to, std::uint8_t type,
                                     std::uint8_t code, std::span<const std::uint8_t> quoted) {
  std::vector<std::uint8_t> p(20 + 8 + 28, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy(from.octets.begin(), from.octets.end(), p.begin() + 12);
  std::copy(to.octets.begin(), to.octets.end(), p.begin() + 16);
  p[20] = type;
  p[21] = code;
  std::copy(quoted.begin(), quoted.begin() + 28, p.begin() + 28);
  const std::uint16_t icmp_sum = internet_checksum(std::span(p).subspan(20));
  p[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
  p[23] = static_cast<std::uint8_t>(icmp_sum);
  fix_checksums(p);
  return p;
}

TEST_F(CaptureTest, IcmpErrorsAboutTunnelledPacketsReachTheGameTranslated) {
  const Ipv4Address asked{{203, 0, 113, 53}};
  // A game flow and a redirected DNS flow, as they left through the tunnel.
  EXPECT_EQ(outbound(frame_of(ip_packet({}))), Verdict::kConsumed);
  const auto game_sent = peer_.next_packet();
  EXPECT_EQ(outbound(frame_of(ip_packet({.sport = 50002, .dst = asked, .dport = 53}))),
            Verdict::kConsumed);
  const auto dns_sent = peer_.next_packet();
  const Ipv4Address router{{198, 51, 100, 1}};

  struct Case {
    const char* name;
    std::vector<std::uint8_t> error;
    Ipv4Address quoted_dst;  // what the program addressed
  };
  const Case cases[] = {
      {"port unreachable", icmp_error(kGameServer, kTunnelAddress, 3, 3, game_sent), kGameServer},
      {"fragmentation needed", icmp_error(router, kTunnelAddress, 3, 4, game_sent), kGameServer},
      {"time exceeded, DNS", icmp_error(router, kTunnelAddress, 11, 0, dns_sent), asked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.send_packet(c.error);
    ASSERT_TRUE(sim_->wait_indicated(kAdapter, 1, kPatience));
    const auto frame = sim_->take_indicated(kAdapter)[0].bytes;
    const std::vector<std::uint8_t> ip(frame.begin() + 14, frame.end());
    ASSERT_EQ(ip.size(), c.error.size());
    EXPECT_EQ(Ipv4Address({ip[12], ip[13], ip[14], ip[15]}),
              Ipv4Address({c.error[12], c.error[13], c.error[14], c.error[15]}));
    EXPECT_EQ(Ipv4Address({ip[16], ip[17], ip[18], ip[19]}), kPc);
    EXPECT_EQ(ip[20], c.error[20]);
    EXPECT_EQ(internet_checksum(std::span(ip).first(20)), 0) << "outer header checksum";
    EXPECT_EQ(internet_checksum(std::span(ip).subspan(20)), 0) << "ICMP checksum";
    const auto quote = parse_icmp_error(ip);
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->inner_src, kPc);
    EXPECT_EQ(quote->inner_dst, c.quoted_dst);
    EXPECT_EQ(internet_checksum(std::span(ip).subspan(28, 20)), 0) << "quoted header checksum";
  }
  // The receive thread counts a packet right after injecting it.
  wait_until([&] { return shared_->counters.in.load() >= 3; });
  EXPECT_EQ(shared_->counters.in.load(), 3u);

  // About a packet no tunnelled flow sent: unmatched, nothing injected.
  auto unknown = game_sent;
  unknown[22] = 0x99;  // another source port in the quote
  peer_.send_packet(icmp_error(kGameServer, kTunnelAddress, 3, 3, unknown));
  wait_until([&] { return shared_->counters.unmatched.load() > 0; });
  EXPECT_EQ(shared_->counters.unmatched.load(), 1u);
  EXPECT_FALSE(sim_->wait_indicated(kAdapter, 1, 50ms));
}

TEST_F(CaptureTest, DnsIsRedirectedAndItsReplyRestored) {
  const Ipv4Address asked{{203, 0, 113, 53}};
  PacketSpec query{.sport = 50002, .dst = asked, .dport = 53};
  EXPECT_EQ(outbound(frame_of(ip_packet(query))), Verdict::kConsumed);
  const auto sent = peer_.next_packet();
  ASSERT_GE(sent.size(), 20u);
  EXPECT_EQ(Ipv4Address({sent[16], sent[17], sent[18], sent[19]}), kDnsServer);
  PacketSpec answer{.src = kDnsServer, .sport = 53, .dst = kTunnelAddress, .dport = 50002};
  peer_.send_packet(ip_packet(answer));
  ASSERT_TRUE(sim_->wait_indicated(kAdapter, 1, kPatience));
  const auto f = sim_->take_indicated(kAdapter)[0].bytes;
  const auto p = parse_packet(std::span(f).subspan(14));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->src, IpAddress(asked));
}

TEST_F(CaptureTest, ProbeRepliesOnlyFromNodeWithOurIdentifier) {
  const auto seq =
      shared_->probes.with([](ProbeTracker& t) { return t.start_probe(Clock::now()); });
  auto reply = build_probe_packet(kNode.octets, kTunnelAddress.octets, seq);
  reply[20] = 0;  // echo reply
  auto foreign = reply;
  foreign[15] = 99;  // from another address
  peer_.send_packet(foreign);
  auto other_id = reply;
  other_id[24] = 0x5C;
  peer_.send_packet(other_id);
  peer_.send_packet(reply);
  wait_until(
      [&] { return shared_->probes.with([](ProbeTracker& t) { return t.results().size(); }) > 0; });
  EXPECT_EQ(shared_->probes.with([](ProbeTracker& t) { return t.results().size(); }), 1u);
  EXPECT_EQ(counts(shared_->counters), Counts{});
}

TEST_F(CaptureTest, LinkAssistDuplicatesSmallPrimaryPackets) {
  shared_->link_assist_active = true;
  // Waits generously for the expected copies (a loaded machine may be slow to run the
  // delayed sender), then briefly for any extra one.
  auto send_and_count = [&](std::size_t ip_size, int expected) {
    PacketSpec s{.payload = ip_size - 28};
    EXPECT_EQ(outbound(frame_of(ip_packet(s))), Verdict::kConsumed);
    int copies = 0;
    while (copies < expected && !peer_.receive_raw(kPatience).empty()) ++copies;
    while (!peer_.receive_raw(300ms).empty()) ++copies;
    return copies;
  };
  EXPECT_EQ(send_and_count(1232, 2), 2);
  EXPECT_EQ(send_and_count(1233, 1), 1);
  shared_->link_assist_active = false;
  EXPECT_EQ(send_and_count(100, 1), 1);
}

TEST_F(CaptureTest, ObserveOnlyPassesGameFlows) {
  shared_->observe_only = true;
  // The game's flows stay in the engine's view; other programs' are settled as usual.
  EXPECT_EQ(outbound(frame_of(ip_packet({}))), Verdict::kPass);
  EXPECT_EQ(outbound(frame_of(ip_packet({}))), Verdict::kPass);
  EXPECT_EQ(outbound(frame_of(ip_packet({.sport = 50001}))), Verdict::kPassBypass);
  EXPECT_EQ(shared_->counters.direct.load(), 3u);
}

TEST_F(CaptureTest, ASettledConnectionsPortsTakenByTheGameAreDecidedAfresh) {
  // Another program's connection is settled as direct.
  PacketSpec syn{
      .protocol = kProtocolTcp, .sport = 50001, .dport = 443, .flags = kTcpSyn, .payload = 0};
  PacketSpec data = syn;
  data.flags = 0x08 | kTcpAck;
  data.payload = 100;
  EXPECT_EQ(outbound(frame_of(ip_packet(syn))), Verdict::kPassBypass);
  EXPECT_EQ(outbound(frame_of(ip_packet(data))), Verdict::kPassBypass);
  // It ends; the game opens a connection on the same ports. Its SYN is decided afresh
  // (the owner tables, read again after 2 ms, show the game), and so are the packets after
  // it: none of them is let by.
  system_->owners[50001] = 100;
  std::this_thread::sleep_for(3ms);
  EXPECT_EQ(outbound(frame_of(ip_packet(syn))), Verdict::kConsumed);
  EXPECT_EQ(state_of(syn), FlowState::Tunnel);
  EXPECT_EQ(outbound(frame_of(ip_packet(data))), Verdict::kConsumed);
  EXPECT_FALSE(peer_.next_packet().empty());
  EXPECT_FALSE(peer_.next_packet().empty());
}

TEST_F(CaptureTest, AProcessIdTakenOverByAnotherProgramIsDecidedByThatProgram) {
  // The game (pid 100) ends and another program gets its id, within the seconds the image
  // path is cached; then that program ends and the game gets the id back. Each new flow
  // follows the program that holds the id now.
  PacketSpec game{.sport = 50000};
  EXPECT_EQ(outbound(frame_of(ip_packet(game))), Verdict::kConsumed);
  EXPECT_FALSE(peer_.next_packet().empty());

  system_->paths[100] = "/usr/bin/firefox";
  system_->identities[100] = 2;
  PacketSpec other{.sport = 50002};
  EXPECT_EQ(outbound(frame_of(ip_packet(other))), Verdict::kPassBypass);
  EXPECT_EQ(state_of(other), FlowState::Direct);

  system_->paths[100] = R"(C:\Games\Maple\MapleStory.exe)";
  system_->identities[100] = 3;
  PacketSpec again{.sport = 50002, .dport = 7001};
  EXPECT_EQ(outbound(frame_of(ip_packet(again))), Verdict::kConsumed);
  EXPECT_EQ(state_of(again), FlowState::Tunnel);
  EXPECT_FALSE(peer_.next_packet().empty());
}

TEST_F(CaptureTest, NewFlowLogLines) {
  const auto logger = log::get("pomu_engine::engine");
  std::ostringstream lines;
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  shared_->log_flows = true;
  outbound(frame_of(ip_packet({.sport = 50009, .dst = Ipv4Address{{240, 0, 0, 2}}})));
  outbound(frame_of(ip_packet({.sport = 50001})));
  outbound(frame_of(ip_packet({.protocol = kProtocolTcp, .dport = 443, .flags = kTcpSyn})));
  logger->set_level(level);
  std::erase(logger->sinks(), sink);
  EXPECT_EQ(lines.str(),
            "debug no owner for FlowKey { proto: 17, src: 192.168.1.10, sport: 50009, dst: "
            "240.0.0.2, dport: 7000 }\n"
            "info udp 192.168.1.10:50001 -> 198.51.100.10:7000 pid=200 /usr/bin/firefox\n"
            "info tcp 192.168.1.10:50000 -> 198.51.100.10:443 pid=100 "
            "C:\\Games\\Maple\\MapleStory.exe  [GAME]\n");
}

// The capture thread of one test, stopped and joined however the test ends, so a failed
// wait is reported as such and never ends the program. The capture must end without an
// error, unless the test took its result (ended_within).
class CaptureThread {
 public:
  explicit CaptureThread(std::shared_ptr<EngineShared> shared)
      : shared_(std::move(shared)),
        result_(ended_.get_future()),
        thread_([s = shared_, &ended = ended_] { ended.set_value(capture_loop(*s)); }) {}
  ~CaptureThread() { stop(); }
  void stop() {
    shared_->running->store(false);
    if (thread_.joinable()) thread_.join();
    if (!result_.valid()) return;
    const auto result = result_.get();
    EXPECT_TRUE(result) << fmt::format("the capture failed: {:#}", result.error());
  }
  // The capture's result, once it has ended by itself within `timeout`.
  std::optional<Result<void>> ended_within(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::shared_ptr<EngineShared> shared_;
  std::promise<Result<void>> ended_;
  std::future<Result<void>> result_;
  std::thread thread_;
};

TEST_F(CaptureTest, CaptureThreadPassesBatchesAndRestoresAdapter) {
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  PacketSpec other{.sport = 50001};
  PacketSpec ownerless{.sport = 50009, .dst = Ipv4Address{{240, 0, 0, 1}}};
  sim_->push(kAdapter, frame_of(ip_packet(other)));
  sim_->push(kAdapter, frame_of(ip_packet({})));
  sim_->push(kAdapter, frame_of(ip_packet(ownerless)));
  ASSERT_TRUE(sim_->wait_sent(kAdapter, 2, kPatience));
  EXPECT_FALSE(peer_.next_packet().empty());
  const auto sent = sim_->take_sent(kAdapter);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, frame_of(ip_packet(other)));
  EXPECT_EQ(sent[1].bytes, frame_of(ip_packet(ownerless)));
  // The other program's flow is settled: the device may let its connection by from now.
  // The flow without an owner is not.
  EXPECT_EQ(sent[0].device_flags, ndisrd::kPacketFromStack | ndisrd::kPacketMayBypass);
  EXPECT_EQ(sent[1].device_flags, ndisrd::kPacketFromStack);
  capture.stop();
  EXPECT_EQ(sim_->mode(kAdapter), 0u);
}

// The game server's reply to a game packet, as it comes out of the tunnel.
std::vector<std::uint8_t> reply_to(const PacketSpec& sent) {
  return ip_packet(
      {.src = sent.dst, .sport = sent.dport, .dst = kTunnelAddress, .dport = sent.sport});
}

// With the simulated driver's drops held: a game packet's datagram leaves, the game server's
// reply comes through the tunnel and stays out of the stack until the drops go on.
void expect_reply_after_the_drop(sim::Sim& sim, testing::LoopbackPeer& peer,
                                 const PacketSpec& sent = {}) {
  sim.push(kAdapter, frame_of(ip_packet(sent)));
  ASSERT_TRUE(sim.wait_paused(ndisrd::kDropPackets, kPatience));
  ASSERT_FALSE(peer.next_packet().empty()) << "the datagram waited for the drop";
  peer.send_packet(reply_to(sent));
  EXPECT_FALSE(sim.wait_indicated(kAdapter, 1, 20ms)) << "the reply came before the drop";
  sim.resume(ndisrd::kDropPackets);
  EXPECT_TRUE(sim.wait_indicated(kAdapter, 1, kPatience));
}

// Lets the simulated driver's drops go on when a test ends, however it ends.
struct ResumeDrops {
  sim::Sim& sim;
  ~ResumeDrops() { sim.resume(ndisrd::kDropPackets); }
};

// A tunnelled packet's datagram leaves before the packet is dropped, but its reply waits for
// the drop: where the driver holds read packets, the drop is what confirms a new connection,
// and a reply that came first would meet a stateful firewall as unasked for.
TEST_F(CaptureTest, AReplyWaitsForTheDropOfThePacketItAnswers) {
  sim_->pause(ndisrd::kDropPackets);
  ResumeDrops resume{*sim_};
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  expect_reply_after_the_drop(*sim_, peer_);
  EXPECT_EQ(sim_->take_dropped(kAdapter).size(), 1u);
  capture.stop();
}

// The device checks a flow's connection again once a second (a tracking entry lost in between,
// say to `conntrack -F`, is confirmed anew then): a reply waits for that packet's drop too.
TEST_F(CaptureTest, AReplyWaitsAgainWhenTheDeviceMayCheckTheConnectionAgain) {
  auto clock = std::make_shared<std::atomic<Instant>>(Clock::now());
  shared_->system.now = [clock] { return clock->load(); };
  ResumeDrops resume{*sim_};
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  std::size_t dropped = 0;
  const auto drop_seen = [&] {
    dropped += sim_->take_dropped(kAdapter).size();
    return dropped == 1;
  };
  sim_->push(kAdapter, frame_of(ip_packet({})));
  ASSERT_FALSE(peer_.next_packet().empty());
  ASSERT_TRUE(wait_until(drop_seen));
  clock->store(clock->load() + ndisrd::kConsumedCheckEvery);
  sim_->pause(ndisrd::kDropPackets);
  expect_reply_after_the_drop(*sim_, peer_);
  capture.stop();
}

// A capture thread stalled in one round's drop (preempted on a busy machine) holds back the
// replies behind it once: the first reply of that round waits the bound, and then the rest of
// the round's replies go at once, and so does the reply of a flow whose drop was done long ago.
TEST_F(CaptureTest, AStalledRoundCostsTheRepliesBehindItOneWaitInAll) {
  // A bound long beside the work of eleven replies, so that one wait is told from ten.
  constexpr auto kWait = 3s;
  shared_->reply_drop_wait = kWait;
  const PacketSpec older{.sport = 50002};
  ResumeDrops resume{*sim_};
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  sim_->push(kAdapter, frame_of(ip_packet(older)));
  ASSERT_FALSE(peer_.next_packet().empty());
  std::size_t dropped = 0;
  ASSERT_TRUE(wait_until([&] { return (dropped += sim_->take_dropped(kAdapter).size()) == 1; }));

  sim_->pause(ndisrd::kDropPackets);
  const PacketSpec stalled{};
  sim_->push(kAdapter, frame_of(ip_packet(stalled)));
  ASSERT_TRUE(sim_->wait_paused(ndisrd::kDropPackets, kPatience));
  ASSERT_FALSE(peer_.next_packet().empty());
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) peer_.send_packet(reply_to(stalled));
  peer_.send_packet(reply_to(older));
  EXPECT_TRUE(sim_->wait_indicated(kAdapter, 11, 3 * kWait)) << "the replies waited one bound each";
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kWait) << "a reply came before the drop";
  EXPECT_EQ(sim_->take_dropped(kAdapter).size(), 0u) << "the drop is still held";
  sim_->resume(ndisrd::kDropPackets);
  capture.stop();
}

// A drop the driver refused this time is asked for again in the next rounds, and replies still
// wait for their packet's drop; only a driver that fails the request as unknown is not asked
// again.
void expect_drops_after_a_failed_one(sim::Sim& sim, testing::LoopbackPeer& peer,
                                     std::shared_ptr<EngineShared> shared, int error,
                                     bool asked_again) {
  ResumeDrops resume{sim};
  CaptureThread capture(std::move(shared));
  ASSERT_TRUE(sim.wait_mode(kAdapter, 1, kPatience));
  sim.fail_next(ndisrd::kDropPackets, error);
  // Another program's packet behind the game's: once it is sent on, the game packet's drop
  // has been asked for (and failed).
  sim.push(kAdapter, frame_of(ip_packet({.sport = 50002})));
  sim.push(kAdapter, frame_of(ip_packet({.sport = 50001})));
  ASSERT_FALSE(peer.next_packet().empty());
  ASSERT_TRUE(sim.wait_sent(kAdapter, 1, kPatience));
  sim.pause(ndisrd::kDropPackets);
  if (asked_again) {
    expect_reply_after_the_drop(sim, peer);
  } else {
    const PacketSpec sent{};
    sim.push(kAdapter, frame_of(ip_packet(sent)));
    ASSERT_FALSE(peer.next_packet().empty());
    peer.send_packet(reply_to(sent));
    EXPECT_TRUE(sim.wait_indicated(kAdapter, 1, kPatience));
    EXPECT_FALSE(sim.wait_paused(ndisrd::kDropPackets, 0ms)) << "the drop was asked for again";
  }
  capture.stop();
}

TEST_F(CaptureTest, ADropTheDriverFailedIsAskedForAgainInTheNextRounds) {
  expect_drops_after_a_failed_one(*sim_, peer_, shared_, EIO, true);
}

TEST_F(CaptureTest, ADriverThatDoesNotKnowTheDropIsNotAskedForItAgain) {
  expect_drops_after_a_failed_one(*sim_, peer_, shared_, ENOTTY, false);
}

// On a driver that does not define the drop, as the Windows driver does not.
class CaptureWithoutDropsTest : public CaptureTest {
 protected:
  void shape_driver(sim::Sim& sim) override { sim.undefine(ndisrd::kDropPackets); }
};

// A driver that does not define the drop is never sent it (it might run the code as another
// request of its own), and replies do not wait for drops that never come: its read packets
// are the caller's from the read on.
TEST_F(CaptureWithoutDropsTest, TheDropIsNeverSentAndRepliesDoNotWaitForIt) {
  // A reply that waited for a drop would not come within the test's patience.
  shared_->reply_drop_wait = 2 * kPatience;
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  const PacketSpec sent{};
  sim_->push(kAdapter, frame_of(ip_packet(sent)));
  sim_->push(kAdapter, frame_of(ip_packet({.sport = 50001})));
  ASSERT_FALSE(peer_.next_packet().empty());
  peer_.send_packet(reply_to(sent));
  EXPECT_TRUE(sim_->wait_indicated(kAdapter, 1, kPatience)) << "the reply waited for a drop";
  // Sent on after the game packet's round was done.
  ASSERT_TRUE(sim_->wait_sent(kAdapter, 1, kPatience));
  EXPECT_EQ(sim_->requests(ndisrd::kDropPackets), 0u) << "the drop was sent";
  capture.stop();
}

// A driver that fails every read (the stand-in once it can no longer divert the game's
// traffic) ends the capture with its error, the adapter restored, and is tried a few times
// a second meanwhile, not in a busy loop.
TEST_F(CaptureTest, ReadsThatKeepFailingEndTheCaptureWithTheDriversError) {
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  sim_->fail_next(ndisrd::kReadPackets, EIO, std::numeric_limits<int>::max());
  sim_->push(kAdapter, frame_of(ip_packet({})));
  const auto ended = capture.ended_within(kPatience);
  ASSERT_TRUE(ended) << "the capture went on";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().chain(), os_error(EIO).chain());
  EXPECT_EQ(sim_->mode(kAdapter), 0u);
  EXPECT_EQ(sim_->queued(kAdapter), 0u);
  // One pause of kReadRetryPause between tries, for about kReadFailureLimit: some fifty.
  EXPECT_LT(sim_->requests(ndisrd::kReadPackets), 1000u) << "reads were tried in a busy loop";
}

// Reads that fail for a while, and then work, change nothing: each is tried again shortly
// (not at the next packet event), the game's traffic flows once they work, and a read that
// works begins the count towards kReadFailureLimit anew.
TEST_F(CaptureTest, ReadsThatFailForAWhileDoNotEndTheCapture) {
  auto clock = std::make_shared<std::atomic<Instant>>(Clock::now());
  shared_->system.now = [clock] { return clock->load(); };
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_mode(kAdapter, 1, kPatience));
  // Were each failed read to wait for the event's bound, these would outlast the test.
  const int failures = static_cast<int>(kPatience / kCaptureWait) + 1;
  // Two runs of failures, each short of the limit on the capture thread's clock, together
  // past it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    sim_->fail_next(ndisrd::kReadPackets, EIO, failures);
    sim_->push(kAdapter, frame_of(ip_packet({})));
    ASSERT_FALSE(peer_.next_packet().empty()) << "the game's traffic stopped";
    clock->store(clock->load() + kReadFailureLimit);
  }
  EXPECT_FALSE(capture.ended_within(0ms)) << "the capture ended";
  EXPECT_GE(sim_->requests(ndisrd::kReadPackets), 2u * failures) << "fewer reads failed";
  capture.stop();
}

// A batch whose owner lookups outlast the budget (a slow or busy machine): the flows left
// undecided are decided once the batch's other packets have gone, and no packet is lost.
TEST_F(CaptureTest, FlowsTheBudgetLeftUndecidedAreDecidedAfterTheBatch) {
  // Each question for an owner takes 1 ms of the capture thread's clock: two fit the budget.
  auto clock = std::make_shared<Instant>(Clock::now());
  auto fake = system_;
  shared_->system.now = [clock] { return *clock; };
  shared_->system.make_owners = [fake, clock] {
    class Slow final : public platform::OwnerTableSource {
     public:
      Slow(std::shared_ptr<FakeSystem> system, std::shared_ptr<Instant> clock)
          : tables_(std::move(system)), clock_(std::move(clock)) {}
      bool read(platform::OwnerTable table, std::vector<platform::OwnerRow>& rows) override {
        *clock_ += 1ms;
        return tables_.read(table, rows);
      }
      std::uint32_t owner_pid(std::uint64_t owner) override { return tables_.owner_pid(owner); }

     private:
      FakeTables tables_;
      std::shared_ptr<Instant> clock_;
    };
    return ProcessOwners(
        std::make_unique<Slow>(fake, clock),
        [fake](std::uint32_t pid) -> std::optional<std::string> { return fake->paths.at(pid); },
        [clock] { return *clock; });
  };
  // New flows of another program, the game and no owner, twice each, in one batch.
  const PacketSpec flows[] = {{.sport = 50001},
                              {.sport = 50009, .dst = Ipv4Address{{240, 0, 0, 1}}},
                              {},
                              {.sport = 50002, .dport = 7001}};
  std::vector<std::vector<std::uint8_t>> passed;
  for (int round = 0; round < 2; ++round) {
    for (const auto& flow : flows) {
      sim_->push(kAdapter, frame_of(ip_packet(flow)));
      if (flow.sport == 50001 || flow.sport == 50009) passed.push_back(frame_of(ip_packet(flow)));
    }
  }
  CaptureThread capture(shared_);
  ASSERT_TRUE(sim_->wait_sent(kAdapter, passed.size(), kPatience))
      << "a packet the budget left undecided was lost";
  std::vector<std::vector<std::uint8_t>> game;
  for (int i = 0; i < 4; ++i) game.push_back(peer_.next_packet());
  capture.stop();

  std::vector<std::vector<std::uint8_t>> sent;
  for (auto& packet : sim_->take_sent(kAdapter)) sent.push_back(std::move(packet.bytes));
  std::ranges::sort(sent);
  std::ranges::sort(passed);
  EXPECT_EQ(sent, passed);
  for (const auto& packet : game) {
    ASSERT_GE(packet.size(), 24u) << "a game datagram did not reach the node";
    EXPECT_TRUE(std::equal(kTunnelAddress.octets.begin(), kTunnelAddress.octets.end(),
                           packet.begin() + 12));
  }
  EXPECT_GT(shared_->counters.deferred.load(), 0u) << "the budget held nothing back";
  EXPECT_EQ(shared_->counters.out.load(), 4u);
}

// One read batch of the capture thread with the tunnel's packets of every size side by
// side, more of them than one send of the tunnel takes: the node gets every packet, whole
// and in order (fragments of the long ones in their place), and each link-assist
// duplicate after its original.
TEST_F(CaptureTest, AReadBatchReachesTheNodeWholeInOrderWithItsDuplicates) {
  shared_->link_assist_active = true;
  // IP sizes: small ones (duplicated, up to 1,232 bytes), runs of equal ones, a shorter
  // one after a run, longer ones, and 1,500 bytes (two fragments at the tunnel's MTU).
  const std::size_t pattern[] = {100, 100, 100, 68, 1232, 1233, 1233, 1420, 1500, 100, 1380, 69};
  std::vector<std::vector<std::uint8_t>> game;
  for (std::size_t i = 0; i < 120; ++i) {
    auto packet = ip_packet({.payload = pattern[i % std::size(pattern)] - 28});
    std::fill(packet.begin() + 28, packet.end(), static_cast<std::uint8_t>(i));
    fix_checksums(packet);
    game.push_back(std::move(packet));
  }
  const auto other = ip_packet({.sport = 50001});
  for (std::size_t i = 0; i < game.size(); ++i) {
    sim_->push(kAdapter, frame_of(game[i]));
    if (i == 50) sim_->push(kAdapter, frame_of(other));
  }
  const Counts start = counts(shared_->counters);
  // Everything is queued before the thread's first read, which so takes it in one batch.
  CaptureThread capture(shared_);

  // The passed packet is given back once the batch's datagrams have left; the node's
  // socket holds them all (4 MiB) until drained, duplicates following within milliseconds.
  const bool given_back = sim_->wait_sent(kAdapter, 1, kPatience);
  const auto [packets, replays] = peer_.drain();
  capture.stop();
  ASSERT_TRUE(given_back);

  std::size_t at = 0, duplicated = 0, fragments = 0;
  for (std::size_t i = 0; i < game.size(); ++i) {
    SCOPED_TRACE(fmt::format("packet {} of {} bytes", i, game[i].size()));
    auto translated = game[i];
    std::copy(kTunnelAddress.octets.begin(), kTunnelAddress.octets.end(), translated.begin() + 12);
    fix_checksums(translated);
    if (translated.size() <= 1232) ++duplicated;
    if (translated.size() <= 1420) {
      ASSERT_LT(at, packets.size());
      EXPECT_EQ(packets[at++], translated);
      continue;
    }
    ASSERT_LT(at + 1, packets.size());
    EXPECT_EQ(packets[at].size(), 1420u);
    const auto whole = reassemble({packets[at], packets[at + 1]});
    at += 2;
    fragments += 2;
    EXPECT_TRUE(std::equal(whole.begin() + 12, whole.end(), translated.begin() + 12));
  }
  EXPECT_EQ(at, packets.size()) << "nothing more, nothing twice";
  EXPECT_EQ(replays, duplicated);
  const Counts moved = counts(shared_->counters) - start;
  EXPECT_EQ(moved.out, game.size() + fragments / 2);
  EXPECT_EQ(moved.direct, 1u);
  const auto passed = sim_->take_sent(kAdapter);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].bytes, frame_of(other));
}

}  // namespace
}  // namespace pomu::engine
