// The simulated device under concurrent use, as the engine uses it: a capture thread that
// waits, reads and sends back while test threads push frames and another thread injects.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/sim.h"

namespace pomu::platform {
namespace {

using namespace std::chrono_literals;
namespace abi = ndisrd;

// The adapter handle that the simulation installs, and that every request and sim query in this
// test names.
constexpr std::uint64_t kAdapter = 0x77;

using bytes::bytes_of;

// Builds a 64-byte frame. Byte 12 is 0x08, byte 14 holds the pusher's index and bytes 15 to 18
// hold the sequence number in host byte order. The checks at the end of the test read those same
// offsets back.
std::vector<std::uint8_t> tagged_frame(std::uint8_t pusher, std::uint32_t sequence) {
  std::vector<std::uint8_t> frame(64, 0);
  frame[12] = 0x08;
  frame[14] = pusher;
  std::memcpy(frame.data() + 15, &sequence, 4);
  return frame;
}

TEST(NdisrdThreads, CaptureLoopSeesEveryFrameOnceAndInOrderPerSender) {
  auto sim = abi::sim::Sim::install({{.name = "adapter", .handle = kAdapter}});
  auto opened = DeviceHandle::open(abi::kDevicePath);
  ASSERT_TRUE(opened);
  DeviceHandle device = std::move(*opened);
  auto created = Event::create();
  ASSERT_TRUE(created);
  Event event = std::move(*created);
  ASSERT_TRUE(device.control(abi::kSetEvent,
                             bytes_of(abi::AdapterEvent{.adapter_handle = kAdapter,
                                                        .event_handle = event.native_handle()}),
                             {}));

  constexpr int kPushers = 3;
  constexpr std::uint32_t kPerPusher = 2000;
  constexpr std::size_t kTotal = kPushers * kPerPusher;
  std::atomic<bool> stop = false;

  // Waits up to 200ms, then resets the event before draining, so a frame pushed during the drain
  // sets the event again and wakes the next wait. It then reads and sends back batches until a
  // read fails or returns nothing. `stop` is only checked between drains.
  std::jthread capture([&] {
    std::vector<abi::PacketBuffer> buffers(abi::kMultiRequestPackets);
    abi::MultiPacketRequest request{};
    while (!stop) {
      (void)event.wait(200ms);
      (void)event.reset();
      for (;;) {
        // Rebuilt on each pass: the previous pass cut packet_count down to success_count, and the
        // read writes success_count back into the same struct.
        request = {.adapter_handle = kAdapter,
                   .packet_count = static_cast<std::uint32_t>(buffers.size())};
        for (std::size_t i = 0; i < buffers.size(); ++i) {
          request.buffers[i] = reinterpret_cast<std::uintptr_t>(&buffers[i]);
        }
        auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&request), sizeof request);
        if (!device.control(abi::kReadPackets, bytes, bytes) || request.success_count == 0) break;
        // Sends back exactly the frames the read filled, in the order they were read.
        request.packet_count = request.success_count;
        (void)device.control(abi::kSendPacketsToAdapter, bytes, {});
      }
    }
  });
  // Runs alongside the pushers and capture. Its 500 injections go up to the stack, so they are
  // counted by take_indicated and never by take_sent.
  std::jthread injector([&] {
    abi::PacketBuffer packet{};
    packet.length = 60;
    packet.device_flags = abi::kPacketToStack;
    const abi::PacketRequest inject{.adapter_handle = kAdapter,
                                    .buffer = reinterpret_cast<std::uintptr_t>(&packet)};
    for (int i = 0; i < 500; ++i)
      (void)device.control(abi::kSendPacketToMstcp, bytes_of(inject), {});
  });
  {
    // The jthreads join when this block ends, so all 6000 frames have been pushed before the wait
    // below begins.
    std::vector<std::jthread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        for (std::uint32_t i = 0; i < kPerPusher; ++i) {
          sim->push(kAdapter, tagged_frame(static_cast<std::uint8_t>(p), i));
        }
      });
    }
  }
  injector.join();
  // Bounded: the capture thread drains within milliseconds; the timeout only guards a hang.
  // The capture thread stops on `stop` alone, so it is told before the test may give up.
  const bool drained = sim->wait_sent(kAdapter, kTotal, 20s);
  stop = true;
  capture.join();
  ASSERT_TRUE(drained);

  const auto sent = sim->take_sent(kAdapter);
  ASSERT_EQ(sent.size(), kTotal);
  // Order is checked only per pusher, because frames from different pushers interleave differently
  // on every run.
  std::vector<std::uint32_t> next(kPushers, 0);
  for (const auto& frame : sent) {
    const std::uint8_t pusher = frame.bytes[14];
    std::uint32_t sequence;
    std::memcpy(&sequence, frame.bytes.data() + 15, 4);
    ASSERT_LT(pusher, kPushers);
    ASSERT_EQ(sequence, next[pusher]) << "pusher " << int(pusher);
    ++next[pusher];
  }
  EXPECT_EQ(sim->take_indicated(kAdapter).size(), 500u);
}

}  // namespace
}  // namespace pomu::platform
