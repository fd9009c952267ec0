// One FilterDriver shared by the capture thread (reads and sends) and the tunnel receive
// thread (injects), with no lock of its own: every request must still arrive whole.

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "engine/filter_driver.h"
#include "platform/ndisrd/sim.h"

namespace pomu::engine {
namespace {

namespace sim = platform::ndisrd::sim;

TEST(FilterDriverThreads, CaptureAndInjectionShareOneHandle) {
  constexpr std::uint64_t kAdapter = 7;
  constexpr int kPackets = 2000;
  auto installed = sim::Sim::install({{.name = "eth0", .handle = kAdapter}});
  auto opened = FilterDriver::open("NDISRD");
  ASSERT_TRUE(opened);
  const FilterDriver& driver = *opened;

  // Joined on every way out, so a failed assertion below reports instead of terminating.
  std::jthread injector([&] {
    constexpr std::array<std::uint8_t, 14> header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 8, 0};
    std::vector<std::uint8_t> ip(60, 0x45);
    for (int i = 0; i < kPackets; ++i) {
      ip[1] = static_cast<std::uint8_t>(i);
      inject_to_stack(driver, kAdapter, header, ip);
    }
  });

  std::size_t passed = 0;
  {
    PacketBatch batch;
    std::vector<std::uint8_t> frame(60, 0xAB);
    for (int i = 0; i < kPackets; ++i) {
      frame[0] = static_cast<std::uint8_t>(i);
      installed->push(kAdapter, frame);
      if (i % 16 != 15) continue;
      auto read = driver.read_packets(kAdapter, batch);
      ASSERT_TRUE(read);
      auto sent = driver.send_packets_to_adapter(kAdapter, batch);
      ASSERT_TRUE(sent);
      passed += *sent;
    }
  }
  injector.join();

  EXPECT_EQ(passed, static_cast<std::size_t>(kPackets));
  const auto sent = installed->take_sent(kAdapter);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(sent[i].bytes.size(), 60u);
    EXPECT_EQ(sent[i].bytes[0], static_cast<std::uint8_t>(i));
  }
  const auto indicated = installed->take_indicated(kAdapter);
  ASSERT_EQ(indicated.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(indicated[i].bytes.size(), 74u);
    EXPECT_EQ(indicated[i].bytes[15], static_cast<std::uint8_t>(i));
  }
}

}  // namespace
}  // namespace pomu::engine
