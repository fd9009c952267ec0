// Load detection and the per-source rate, on a clock the test moves.

#include "wireguard/load_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace pomu::wg {
namespace {

using namespace std::chrono_literals;
using Time = LoadGuard::Time;

TEST(LoadGuard, MoreHandshakeMessagesInAnIntervalThanAPeerSendsMeanLoadForASecond) {
  LoadGuard guard;
  const Time t0 = 10s;
  // A peer's own pace (one message every few seconds) never comes near it.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(guard.on_handshake_message(t0 + i * 5s));
  const Time t1 = 1000s;
  for (std::uint32_t i = 0; i < kLoadThreshold; ++i) {
    EXPECT_FALSE(guard.on_handshake_message(t1 + i * 1ms)) << i;
  }
  const Time crossed = t1 + kLoadThreshold * 1ms;
  EXPECT_TRUE(guard.on_handshake_message(crossed));
  EXPECT_TRUE(guard.under_load(crossed + kUnderLoadAfterTime - 1ns));
  EXPECT_FALSE(guard.under_load(crossed + kUnderLoadAfterTime));
  // A quiet message later starts a new interval and does not bring the load back.
  EXPECT_FALSE(guard.on_handshake_message(crossed + 2s));
}

TEST(LoadGuard, ASustainedFloodStaysUnderLoad) {
  LoadGuard guard;
  Time now = 5s;
  bool ever_off = false;
  for (int i = 0; i < 20'000; ++i) {  // 10,000 a second for two seconds
    now += 100us;
    const bool loaded = guard.on_handshake_message(now);
    if (i > static_cast<int>(kLoadThreshold)) ever_off = ever_off || !loaded;
  }
  EXPECT_FALSE(ever_off);
}

TEST(LoadGuard, NoMoreHandshakeMessagesPerIntervalThanTheQueueOfWireguardGoHolds) {
  LoadGuard guard;
  const Time t0 = 3s;
  for (std::uint32_t i = 0; i < kMaxHandshakesPerInterval; ++i) {
    ASSERT_TRUE(guard.admit(t0 + i * 100ns)) << i;
  }
  EXPECT_FALSE(guard.admit(t0 + 500ms));
  EXPECT_FALSE(guard.admit(t0 + kLoadInterval - 1ns));
  EXPECT_TRUE(guard.admit(t0 + kLoadInterval));  // a new interval
}

TEST(LoadGuard, EachSourceGetsFiveAtOnceThenTwentyASecond) {
  LoadGuard guard;
  const std::vector<std::uint8_t> a{10, 0, 0, 1, 0xCA, 0x6C};
  const std::vector<std::uint8_t> b{10, 0, 0, 2, 0xCA, 0x6C};
  const Time t0 = 1s;
  for (std::uint32_t i = 0; i < kSourcePacketsBurstable; ++i) EXPECT_TRUE(guard.allow(a, t0)) << i;
  EXPECT_FALSE(guard.allow(a, t0));
  EXPECT_TRUE(guard.allow(b, t0)) << "another source has its own bucket";
  EXPECT_FALSE(guard.allow(a, t0 + 49ms));
  EXPECT_TRUE(guard.allow(a, t0 + 50ms));  // one message's worth refilled
  EXPECT_FALSE(guard.allow(a, t0 + 50ms));
  // A long pause refills only up to the burst.
  for (std::uint32_t i = 0; i < kSourcePacketsBurstable; ++i) EXPECT_TRUE(guard.allow(a, t0 + 60s));
  EXPECT_FALSE(guard.allow(a, t0 + 60s));
}

TEST(LoadGuard, ForgedSourcesCannotGrowTheTable) {
  LoadGuard guard;
  auto source = [](std::uint32_t n) {
    return std::vector<std::uint8_t>{
        std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0, 1};
  };
  const Time t0 = 1s;
  for (std::uint32_t n = 0; n < kMaxSources; ++n) ASSERT_TRUE(guard.allow(source(n), t0));
  EXPECT_FALSE(guard.allow(source(kMaxSources), t0 + 500ms)) << "every known source is busy";
  EXPECT_EQ(guard.sources(), kMaxSources);
  // Once they have been idle a second, their buckets are full again and they make room.
  EXPECT_TRUE(guard.allow(source(kMaxSources), t0 + 1s));
  EXPECT_LE(guard.sources(), kMaxSources);
}

}  // namespace
}  // namespace pomu::wg
