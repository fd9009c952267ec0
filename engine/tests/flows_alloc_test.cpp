// The known-flow path runs for every packet under the table lock: it must not allocate.
// This program counts every allocation made through operator new.

#include <gtest/gtest.h>

#include "base/testing/counting_new.h"
#include "engine/flows.h"

namespace pomu::engine {
namespace {

TEST(FlowTableAllocations, KnownFlowPacketsAllocateNothing) {
  FlowTable table;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  const FlowKey key{.proto = 6,
                    .src = Ipv4Address{{192, 168, 1, 10}},
                    .sport = 50000,
                    .dst = Ipv4Address{{203, 0, 113, 5}},
                    .dport = 443};
  NatInfo nat;
  nat.local_addr = Ipv4Address{{192, 168, 1, 10}};
  nat.remote_addr = nat.sent_to = Ipv4Address{{203, 0, 113, 5}};
  nat.local_port = 50000;
  nat.remote_port = 443;
  nat.protocol = 6;
  table.insert_tunnel_flow(key, nat, std::make_shared<const std::string>("game.exe"), t0);
  const std::vector<std::string> primary{"game.exe"};
  // The process name's first packets enter it into the totals: that may allocate.
  table.on_outbound(key, 100, std::nullopt, t0);
  ASSERT_TRUE(table.on_inbound(nat.reverse_key(), t0, false, 100, std::nullopt));

  const long before = pomu::testing::allocations();
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const Instant now = t0 + std::chrono::milliseconds(i);
    FlowEntry* entry = table.get(key);
    ASSERT_NE(entry, nullptr);
    entry->last_seen = now;
    table.on_outbound(key, 1240,
                      TcpDetails{.payload_len = 1200, .seq = i * 1200, .ack = 1, .ack_flag = true},
                      now);
    (void)table.is_primary(key, primary);
    (void)table.on_inbound(
        nat.reverse_key(), now, false, 40,
        TcpDetails{.payload_len = 0, .seq = 1, .ack = (i + 1) * 1200, .ack_flag = true});
  }
  EXPECT_EQ(pomu::testing::allocations() - before, 0);
}

}  // namespace
}  // namespace pomu::engine
