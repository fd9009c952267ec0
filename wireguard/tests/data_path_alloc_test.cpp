// The data path must not allocate: every operator new in this program is counted, and the
// established session's encapsulate, decapsulate, timers and drain calls must not add any.

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/counting_new.h"
#include "wireguard/tunnel.h"

namespace pomu::wg {
namespace {

TEST(DataPath, EstablishedSessionDoesNotAllocate) {
  using Kind = TunnelResult::Kind;
  ManualClock clock;
  const SecretKey key_a = generate_private_key();
  const SecretKey key_b = generate_private_key();
  auto a = Tunnel::create(PeerConfig{key_a, public_key(key_b), {}, 25, 1}, clock).value();
  auto b = Tunnel::create(PeerConfig{key_b, public_key(key_a), {}, 25, 2}, clock).value();
  std::vector<std::uint8_t> out_a(kMaxDatagramSize), out_b(kMaxDatagramSize);
  std::vector<std::uint8_t> wire(kMaxDatagramSize);
  std::vector<std::uint8_t> packet(1420, 0xAB);
  packet[0] = 0x45;
  packet[2] = 1420 >> 8;
  packet[3] = 1420 & 0xFF;

  const long at_start = pomu::testing::allocations();
  auto init = a->format_handshake_initiation(out_a, true);
  auto resp = b->decapsulate(init.bytes, out_b);
  auto confirm = a->decapsulate(resp.bytes, out_a);
  ASSERT_EQ(b->decapsulate(confirm.bytes, out_b).kind, Kind::kDone);

  const long before = pomu::testing::allocations();
  ASSERT_GT(before, at_start) << "the counter sees the keypairs a handshake makes";
  for (int i = 0; i < 1000; ++i) {
    auto sent = a->encapsulate(packet, out_a);
    ASSERT_EQ(sent.kind, Kind::kWriteToNetwork);
    std::copy(sent.bytes.begin(), sent.bytes.end(), wire.begin());
    auto got = b->decapsulate(std::span(wire).first(sent.bytes.size()), out_b);
    ASSERT_EQ(got.kind, Kind::kWriteToTunnelV4);
    // A replay is refused without building an error text.
    ASSERT_EQ(b->decapsulate(std::span(wire).first(sent.bytes.size()), out_b).kind, Kind::kError);
    b->decapsulate({}, out_b);
    clock.advance(std::chrono::milliseconds(100));
    a->update_timers(out_a);
    b->update_timers(out_b);
    b->time_since_last_handshake();
  }
  EXPECT_EQ(pomu::testing::allocations() - before, 0);
}

}  // namespace
}  // namespace pomu::wg
