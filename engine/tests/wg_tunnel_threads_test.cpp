// WgTunnel against a WireGuard peer of our own library on loopback: the handshake, sends,
// duplicates, inbound packets and the ends of both tunnel threads.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tests/loopback_peer.h"
#include "engine/wg_tunnel.h"
#include "wireguard/clock.h"
#include "wireguard/load_guard.h"
#include "wireguard/wire_format.h"

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Waits until `done` holds, up to kPatience; returns whether it does.
template <typename Condition>
bool wait_until(Condition done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return done();
}

std::vector<std::uint8_t> ipv4_udp_packet(std::uint8_t marker, std::size_t size = 60) {
  std::vector<std::uint8_t> p(size, marker);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[6] = 0;
  p[7] = 0;
  p[9] = 17;
  return p;
}

using testing::LoopbackPeer;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = WgTunnel::create(peer_.device_config());
    ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
    tunnel_ = std::move(*t);
    receiver_ = std::thread([this] {
      tunnel_receive_loop(*tunnel_, running_, [this](std::span<std::uint8_t> p) {
        std::lock_guard lock(mutex_);
        inbound_.emplace_back(p.begin(), p.end());
      });
    });
    delayed_ = std::thread([this] { delayed_send_loop(*tunnel_, running_); });
    // The first initiation is already on the wire when create returns.
    peer_.establish(*tunnel_);
  }

  void TearDown() override { stop(); }

  void stop() {
    running_ = false;
    if (receiver_.joinable()) receiver_.join();
    if (delayed_.joinable()) delayed_.join();
  }

  std::vector<std::vector<std::uint8_t>> inbound() {
    std::lock_guard lock(mutex_);
    return inbound_;
  }

  LoopbackPeer peer_;
  std::unique_ptr<WgTunnel> tunnel_;
  std::atomic<bool> running_{true};
  std::thread receiver_, delayed_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> inbound_;
};

TEST_F(TunnelTest, SendCarriesPacketToNode) {
  const auto packet = ipv4_udp_packet(0xAB);
  tunnel_->send(packet);
  std::vector<std::uint8_t> raw;
  auto r = peer_.receive(raw);
  ASSERT_EQ(r.kind, wg::TunnelResult::Kind::kWriteToTunnelV4);
  EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()), packet);
}

TEST_F(TunnelTest, DuplicateIsTheSameDatagramAgain) {
  const auto packet = ipv4_udp_packet(0xCD, 1232);
  tunnel_->send_with_duplicate(packet);
  std::vector<std::uint8_t> first, second;
  auto r = peer_.receive(first);
  ASSERT_EQ(r.kind, wg::TunnelResult::Kind::kWriteToTunnelV4);
  r = peer_.receive(second);
  EXPECT_EQ(first, second);
  // The node takes the first copy and refuses the second as a replay.
  ASSERT_EQ(r.kind, wg::TunnelResult::Kind::kError);
  EXPECT_EQ(r.error, wg::TunnelError::kReplayed);
}

TEST_F(TunnelTest, InboundIpv4DeliveredIpv6Dropped) {
  std::vector<std::uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[6] = 17;
  peer_.send_packet(v6);
  const auto v4 = ipv4_udp_packet(0x42);
  peer_.send_packet(v4);
  ASSERT_TRUE(wait_until([&] { return !inbound().empty(); }));
  std::this_thread::sleep_for(20ms);
  const auto got = inbound();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], v4);
}

TEST_F(TunnelTest, AFloodOfForgedInitiationsGetsCookiesAndTheSessionCarriesOn) {
  // Initiations that pass mac1 (their maker knows our public key) from the node's own
  // address, with the node's data among them.
  wg::PeerConfig forger;
  forger.private_key = wg::generate_private_key();
  forger.peer_public = wg::public_key(peer_.device_config().private_key);
  forger.index = 9;
  auto forging = std::move(*wg::Tunnel::create(std::move(forger)));
  std::vector<std::uint8_t> out(65536);
  const auto made = forging->format_handshake_initiation(out, true);
  const std::vector<std::uint8_t> forged(made.bytes.begin(), made.bytes.end());

  constexpr int kRounds = 40;
  constexpr int kPerRound = 50;
  int cookies = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) peer_.send_raw(forged);
    peer_.send_packet(ipv4_udp_packet(static_cast<std::uint8_t>(round)));
    // The round's packet comes after its initiations: once it is in, they have all been
    // answered. So the flood goes no faster than the tunnel takes it, on a busy machine too.
    ASSERT_TRUE(wait_until([&] { return inbound().size() > static_cast<std::size_t>(round); }))
        << "round " << round << ": the node's packet did not come through the flood";
    for (auto reply = peer_.receive_raw(50ms); !reply.empty(); reply = peer_.receive_raw(50ms)) {
      if (reply.size() == wg::cookie_reply::kSize && reply[0] == 3) ++cookies;
    }
  }
  // Under load the forged initiations were answered by cookies (past the first few, and
  // up to the number looked at in one second), not by a Diffie-Hellman each.
  EXPECT_GT(cookies, 0);
  EXPECT_LE(cookies, kRounds * kPerRound);
  const auto got = inbound();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(got[static_cast<std::size_t>(round)],
              ipv4_udp_packet(static_cast<std::uint8_t>(round)));
  }
  EXPECT_TRUE(tunnel_->stats()) << "the session is still up";
  const auto packet = ipv4_udp_packet(0x77);
  tunnel_->send(packet);
  EXPECT_EQ(peer_.next_packet(), packet);
}

TEST_F(TunnelTest, ThreadsEndAfterRunningClears) {
  // Nothing arrives: the receive thread wakes from its time-out and the delayed sender
  // from its wait, both within about 250 ms.
  stop();
  SUCCEED();
}

TEST_F(TunnelTest, SecondDelayedSenderReturnsAtOnce) {
  // A duplicate that arrives was sent by the fixture's delayed sender, which so holds the
  // receiving end; on a loaded machine that thread may not have run before this test.
  tunnel_->send_with_duplicate(ipv4_udp_packet(0xEE));
  std::vector<std::uint8_t> first, second;
  peer_.receive(first);
  peer_.receive(second);
  ASSERT_FALSE(second.empty()) << "the fixture's delayed sender never sent the duplicate";
  ASSERT_EQ(first, second);
  std::atomic<bool> running{true};
  delayed_send_loop(*tunnel_, running);  // the receiving end is already taken
  SUCCEED();
}

// A batch's packets, whatever their sizes, reach the node whole and in order, and those
// marked for it come again as the same datagrams; a packet too long for the batch's area
// takes its turn among them.
TEST_F(TunnelTest, ABatchReachesTheNodeInOrderWithItsDuplicates) {
  SendBatch batch(*tunnel_);
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t duplicated = 0;
  for (std::size_t i = 0; i < 2 * SendBatch::kPackets + 5; ++i) {
    const std::size_t size = i == 7 ? SendBatch::kMaxPacket + 100 : 60 + (i % 5) * 300;
    packets.push_back(ipv4_udp_packet(static_cast<std::uint8_t>(i), size));
    const bool duplicate = i % 9 == 0;
    batch.add(packets.back(), duplicate);
    duplicated += duplicate ? 1 : 0;
  }
  batch.flush();
  const auto [got, replays] = peer_.drain();
  EXPECT_EQ(got, packets);
  EXPECT_EQ(replays, duplicated);
}

// Before the handshake completes a batch's packets wait in the session: nothing is lost,
// and they follow the handshake in order.
TEST(TunnelBatch, PacketsBeforeTheHandshakeFollowItInOrder) {
  LoopbackPeer peer;
  auto t = WgTunnel::create(peer.device_config());
  ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
  WgTunnel& tunnel = **t;
  std::vector<std::vector<std::uint8_t>> packets;
  SendBatch batch(tunnel);
  for (std::size_t i = 0; i < 6; ++i) {
    packets.push_back(ipv4_udp_packet(static_cast<std::uint8_t>(i), 40 + i * 200));
    batch.add(packets.back());
  }
  batch.flush();
  std::atomic<bool> running{true};
  std::thread receiver([&] { tunnel_receive_loop(tunnel, running, [](auto) {}); });
  std::vector<std::vector<std::uint8_t>> got;
  // The first initiation (sent by create) is answered; the queued packets come after it.
  for (int i = 0; i < 20 && got.size() < packets.size(); ++i) {
    std::vector<std::uint8_t> raw;
    const auto r = peer.receive(raw);
    if (raw.empty()) break;
    if (r.kind == wg::TunnelResult::Kind::kWriteToTunnelV4)
      got.emplace_back(r.bytes.begin(), r.bytes.end());
  }
  running = false;
  receiver.join();
  EXPECT_EQ(got, packets);
}

// A burst of datagrams from the node after a quiet moment reaches the stack whole and in
// order, its head of kBurstHeadPackets as a piece of its own, each piece closed by
// batch_done before the next begins.
TEST(TunnelReceive, TheHeadOfABurstIsHandedOnBeforeTheRest) {
  LoopbackPeer peer;
  auto t = WgTunnel::create(peer.device_config());
  ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
  WgTunnel& tunnel = **t;
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::size_t> pieces;  // packets handed before each batch_done
  std::size_t open = 0;
  // The first packet holds the receive thread until the node has sent the rest, so they
  // wait in the socket and come as one batch.
  std::atomic<bool> holding{false}, rest_sent{false};
  std::thread receiver([&] {
    tunnel_receive_loop(
        tunnel, running,
        [&](std::span<std::uint8_t> p) {
          if (got.empty()) holding = true;
          while (got.empty() && !rest_sent) std::this_thread::sleep_for(1ms);
          std::lock_guard lock(mutex);
          got.emplace_back(p.begin(), p.end());
          ++open;
        },
        [&] {
          std::lock_guard lock(mutex);
          if (open > 0) pieces.push_back(open);
          open = 0;
        });
  });
  peer.establish(tunnel);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < 3 * kBurstHeadPackets + 6; ++i) {
    packets.push_back(ipv4_udp_packet(static_cast<std::uint8_t>(i), 60 + (i % 7) * 150));
    peer.send_packet(packets.back());
    if (i == 0) wait_until([&] { return holding.load(); });  // the first is being handed
  }
  rest_sent = true;
  wait_until([&] {
    std::lock_guard lock(mutex);
    return got.size() == packets.size() && open == 0;
  });
  running = false;
  receiver.join();
  EXPECT_EQ(got, packets);
  // The burst behind the first packet: its head alone, then the rest as one piece.
  bool head_then_rest = false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    head_then_rest |= pieces[i] == kBurstHeadPackets && pieces[i + 1] > kBurstHeadPackets;
  }
  EXPECT_TRUE(head_then_rest) << fmt::format("pieces {}", fmt::join(pieces, " "));
}

// After an idle moment the head of a burst leaves as soon as it is queued, in order; the
// rest waits for the flush, as a batch that did not follow an idle moment does.
TEST_F(TunnelTest, TheHeadOfABurstLeavesBeforeTheFlush) {
  SendBatch batch(*tunnel_);
  std::vector<std::vector<std::uint8_t>> packets;
  const auto queue = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      packets.push_back(ipv4_udp_packet(static_cast<std::uint8_t>(packets.size()), 200));
      batch.add(packets.back());
    }
  };
  batch.after_idle();
  queue(kBurstHeadPackets + 4);
  EXPECT_EQ(peer_.drain().packets,
            std::vector(packets.begin(), packets.begin() + kBurstHeadPackets));
  batch.flush();
  EXPECT_EQ(peer_.drain().packets, std::vector(packets.begin() + kBurstHeadPackets, packets.end()));
  packets.clear();
  queue(kBurstHeadPackets + 4);  // no idle moment before these
  batch.flush();
  EXPECT_EQ(peer_.drain().packets, packets);
}

TEST(TunnelTimers, TimerErrorStartsNewHandshakeInSameTick) {
  LoopbackPeer peer;
  wg::ManualClock clock;
  auto t = WgTunnel::create(peer.device_config(), clock);
  ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
  // The first initiation, which the node never answers.
  const auto first = peer.receive_raw(kPatience);
  ASSERT_EQ(first.size(), wg::initiation::kSize);
  // Past the time the session keeps trying: the timers give up with an error, and the
  // same tick must begin a new handshake instead of waiting for game traffic.
  clock.advance(wg::kRekeyAttemptTime + 1s);
  (*t)->tick_timers();
  const auto again = peer.receive_raw(kPatience);
  ASSERT_EQ(again.size(), wg::initiation::kSize) << "no new initiation after the timer error";
  EXPECT_EQ(again[0], 1);
  EXPECT_NE(again, first);
  EXPECT_TRUE(peer.receive_raw(100ms).empty()) << "one tick, one initiation";
}

TEST(TunnelCreate, UnreachableEndpointFailsWithItsText) {
  LoopbackPeer peer;
  auto config = peer.device_config();
  // Connecting a UDP socket to the broadcast address without permission is refused at once.
  config.endpoint = {Ipv4Address{{255, 255, 255, 255}}, 51820};
  auto t = WgTunnel::create(config);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "cannot reach 255.255.255.255:51820");
  EXPECT_EQ(t.error().causes().size(), 1u);
}

}  // namespace
}  // namespace pomu::engine
