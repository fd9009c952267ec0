#include "engine/probes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomu::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant t0{};

// Results given as RTTs in ms, -1 for a lost probe, fed through the tracker's own paths.
ProbeTracker tracker_with(const std::vector<float>& results) {
  ProbeTracker t;
  Instant now = t0;
  for (float r : results) {
    const auto seq = t.start_probe(now);
    if (r >= 0) {
      t.on_reply(seq, now + std::chrono::microseconds(static_cast<long>(r * 1000)));
    } else {
      t.expire(now + seconds(2));
    }
    now += seconds(3);
  }
  return t;
}

std::string describe(const std::vector<float>& v) {
  std::string s = "[";
  for (float x : v) s += std::to_string(x) + " ";
  return s + "]";
}

TEST(ProbeTracker, FiguresFromResultWindow) {
  struct Case {
    std::vector<float> results;
    float loss;
    std::optional<float> node_ping;
    float jitter;
    bool last_five_lost;
  };
  const std::vector<float> four_lost(4, -1), five_lost(5, -1);
  std::vector<float> thirty_one = {-1};  // the oldest loss falls out of the 30-result span
  for (int i = 0; i < 30; ++i) thirty_one.push_back(10);
  const Case cases[] = {
      {{}, 0, std::nullopt, 0, false},
      {{20}, 0, 20, 0, false},
      {{10, 20, 40}, 0, 70.0f / 3, 15, false},
      // Node ping averages the newest three answered among the last five.
      {{100, 1, 2, 3, 4}, 0, 3, 25.5, false},
      {{10, -1, -1, -1, -1}, 80, 10, 0, false},
      {{-1, -1, -1, -1, -1, 30}, 100.0f * 5 / 6, 30, 0, false},
      // Lost probes do not break the sequence of answered ones for jitter.
      {{10, -1, 30, -1, 10}, 40, 50.0f / 3, 20, false},
      {four_lost, 100, std::nullopt, 0, false},
      {five_lost, 100, std::nullopt, 0, true},
      {thirty_one, 0, 10, 0, false},
  };
  for (const auto& c : cases) {
    const auto t = tracker_with(c.results);
    SCOPED_TRACE(describe(c.results));
    EXPECT_NEAR(t.loss_percent(), c.loss, 1e-3);
    ASSERT_EQ(t.node_ping().has_value(), c.node_ping.has_value());
    if (c.node_ping) {
      EXPECT_NEAR(*t.node_ping(), *c.node_ping, 1e-3);
    }
    EXPECT_NEAR(t.jitter(), c.jitter, 1e-3);
    EXPECT_EQ(t.last_five_lost(), c.last_five_lost);
  }
}

TEST(ProbeTracker, WindowKeepsLastSixtyResults) {
  std::vector<float> results(3, -1);
  for (int i = 0; i < 60; ++i) results.push_back(5);
  auto t = tracker_with(results);
  EXPECT_EQ(t.results().size(), 60u);
  EXPECT_EQ(t.lost_in_window(), 0u);
  t = tracker_with(std::vector<float>(61, -1));
  EXPECT_EQ(t.lost_in_window(), 60u);
}

TEST(ProbeTracker, ExpiryAndLateReplies) {
  ProbeTracker t;
  const auto a = t.start_probe(t0);
  const auto b = t.start_probe(t0 + seconds(1));
  // A reply that arrives before the expiry step counts with its full RTT, even above 2 s.
  t.on_reply(a, t0 + milliseconds(2500));
  ASSERT_EQ(t.results().size(), 1u);
  EXPECT_NEAR(*t.results().back(), 2500, 1e-2);
  // Just under 2 s old: still pending.
  t.expire(t0 + seconds(3) - milliseconds(1));
  EXPECT_EQ(t.pending(), 1u);
  t.expire(t0 + seconds(3));
  EXPECT_EQ(t.pending(), 0u);
  ASSERT_EQ(t.results().size(), 2u);
  EXPECT_FALSE(t.results().back().has_value());
  // Its reply after expiry, a duplicate and a stray sequence are all ignored.
  t.on_reply(b, t0 + seconds(4));
  t.on_reply(a, t0 + seconds(4));
  t.on_reply(999, t0 + seconds(4));
  EXPECT_EQ(t.results().size(), 2u);
}

TEST(ProbeTracker, ExpireStopsAtFirstYoungProbe) {
  ProbeTracker t;
  t.start_probe(t0);
  t.start_probe(t0 + seconds(5));
  t.start_probe(t0 + seconds(1));  // older than the one before it, but behind it in the queue
  t.expire(t0 + seconds(6));
  EXPECT_EQ(t.pending(), 2u);
  EXPECT_EQ(t.results().size(), 1u);
}

TEST(ProbeTracker, SequenceStartsAtOneAndWraps) {
  ProbeTracker t;
  EXPECT_EQ(t.start_probe(t0), 1);
  for (int i = 2; i < 65536; ++i) t.start_probe(t0);
  EXPECT_EQ(t.start_probe(t0), 0);  // the 65,536th probe
  // A reply is matched by sequence alone: the oldest pending probe with that number wins.
  t.on_reply(1, t0 + milliseconds(7));
  EXPECT_NEAR(*t.results().back(), 7, 1e-3);
}

TEST(ProbePacket, Layout) {
  const auto p = build_probe_packet({10, 8, 3, 17}, {10, 8, 3, 1}, 0x1234);
  ASSERT_EQ(p.size(), 1380u);
  const std::vector<std::uint8_t> head = {0x45, 0, 0x05, 0x64, 0, 0, 0, 0, 64, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 10), head);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 20),
            (std::vector<std::uint8_t>{10, 8, 3, 17, 10, 8, 3, 1}));
  EXPECT_EQ(p[20], 8);
  EXPECT_EQ(p[21], 0);
  EXPECT_EQ(p[24], 0x5B);
  EXPECT_EQ(p[25], 0x01);
  EXPECT_EQ(p[26], 0x12);
  EXPECT_EQ(p[27], 0x34);
  for (std::size_t i = 28; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << i;
  // A correct checksum makes the ones'-complement sum of the covered words 0xFFFF.
  auto sum = [&](std::size_t from, std::size_t to) {
    std::uint32_t s = 0;
    for (std::size_t i = from; i < to; i += 2) s += (p[i] << 8) | p[i + 1];
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
  };
  EXPECT_EQ(sum(0, 20), 0xFFFFu);
  EXPECT_EQ(sum(20, 1380), 0xFFFFu);
}

}  // namespace
}  // namespace pomu::engine
