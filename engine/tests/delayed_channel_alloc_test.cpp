// The link-assist duplicates' channel reuses its buffers: once warmed up, queueing and
// taking out duplicates allocates nothing.

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/counting_new.h"
#include "engine/wg_tunnel.h"

namespace pomu::engine {
namespace {

TEST(DelayedChannel, SteadyUseAllocatesNothing) {
  DelayedChannel channel;
  DelayedDatagram item;
  const std::vector<std::uint8_t> small(100, 0x11);
  const std::vector<std::uint8_t> largest(1264, 0x22);  // 1,232 bytes of packet, sealed
  const auto due = std::chrono::steady_clock::now();
  // Warm-up: bursts four deep, as a few packets sent within 4 ms make, until every slot
  // of the ring has been used once and holds a buffer.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(channel.push(due, small));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(channel.pop({}, item), DelayedChannel::Wait::kItem);
  }

  const long before = testing::allocations();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 4; ++i) channel.push(due, i % 2 ? largest : small);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(channel.pop({}, item), DelayedChannel::Wait::kItem);
      ASSERT_EQ(item.bytes.size(), i % 2 ? largest.size() : small.size());
      ASSERT_EQ(item.bytes.front(), i % 2 ? 0x22 : 0x11);
    }
  }
  EXPECT_EQ(testing::allocations(), before);
}

TEST(DelayedChannel, KeepsOrderAcrossGrowthAndClosesBothWays) {
  DelayedChannel channel;
  const auto t0 = std::chrono::steady_clock::now();
  // Two taken out, then more than the ring held: the order stays first in, first out.
  for (std::uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(channel.push(t0, std::vector<std::uint8_t>{i}));
  DelayedDatagram item;
  ASSERT_EQ(channel.pop({}, item), DelayedChannel::Wait::kItem);
  ASSERT_EQ(channel.pop({}, item), DelayedChannel::Wait::kItem);
  for (std::uint8_t i = 6; i < 30; ++i) ASSERT_TRUE(channel.push(t0, std::vector<std::uint8_t>{i}));
  for (std::uint8_t i = 2; i < 30; ++i) {
    ASSERT_EQ(channel.pop({}, item), DelayedChannel::Wait::kItem);
    EXPECT_EQ(item.bytes, std::vector<std::uint8_t>{i});
  }
  EXPECT_EQ(channel.pop({}, item), DelayedChannel::Wait::kTimeout);
  channel.close_sending();
  EXPECT_EQ(channel.pop({}, item), DelayedChannel::Wait::kClosed);
  channel.close_receiving();
  EXPECT_FALSE(channel.push(t0, std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace pomu::engine
