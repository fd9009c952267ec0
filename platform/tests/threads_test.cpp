#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace pomu::platform {
namespace {

// The time slice the kernel gives the calling thread, in nanoseconds (0: not reported).
long long own_slice_ns() {
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);) {
    if (line.starts_with("se.slice")) return std::stoll(line.substr(line.find(':') + 1));
  }
  return 0;
}

TEST(Threads, AFavouredThreadGetsTheShortSliceAndOthersKeepTheirs) {
  long long favoured = 0;
  long long other = 0;
  Result<void> result;
  std::thread([&] {
    result = favour_wake_up_latency();
    favoured = own_slice_ns();
  }).join();
  std::thread([&] { other = own_slice_ns(); }).join();
  if (!result) GTEST_SKIP() << "no short slices on this kernel: " << result.error().message();
  EXPECT_EQ(favoured, kFavouredSlice.count());
  EXPECT_NE(other, favoured) << "only the thread that asked runs with the short slice";
}

TEST(PacketThreadSlice, BusyWhileUnderHalfAProcessorStandsIdleUntilOverAWholeOne) {
  struct Case {
    bool was_busy;
    double idle_processors;
    int processors;
    bool busy;
  };
  const Case cases[] = {
      {false, 0.0, 8, true},  {false, 0.49, 8, true}, {false, 0.5, 8, false},
      {false, 6.0, 8, false}, {true, 0.9, 8, true},   {true, 1.0, 8, true},
      {true, 1.01, 8, false}, {false, 0.2, 1, true},  {false, 0.3, 1, false},
      {true, 0.5, 1, true},   {true, 0.6, 1, false},  {true, 0.0, 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PacketThreadSlice::busy_after(c.was_busy, c.idle_processors, c.processors), c.busy)
        << "was busy " << c.was_busy << ", " << c.idle_processors << " of " << c.processors
        << " processors idle";
  }
}

// A favoured thread on a processor that a busy program keeps taken asks for the shortest
// slice once it looks.
TEST(PacketThreadSlice, AThreadWhoseProcessorIsTakenAsksForTheShortestSlice) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::atomic<bool> spin{true};
  std::thread busy([&] {
    (void)::sched_setaffinity(0, sizeof one, &one);
    while (spin.load(std::memory_order_relaxed)) {
    }
  });
  Result<void> favoured;
  long long slice = 0;
  bool told_busy = false;
  std::thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    favoured = PacketThreadSlice{}.favour();
    if (!favoured) return;
    PacketThreadSlice packets;
    ASSERT_TRUE(packets.favour());
    ASSERT_FALSE(packets.busy());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!packets.busy() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      packets.follow_load();
    }
    told_busy = packets.busy();
    slice = own_slice_ns();
  }).join();
  spin = false;
  busy.join();
  if (!favoured) GTEST_SKIP() << "no short slices on this kernel: " << favoured.error().message();
  EXPECT_TRUE(told_busy) << "a processor a busy loop keeps taken never counted as busy";
  EXPECT_EQ(slice, kBusySlice.count());
}

TEST(Threads, ALongNameIsCutToWhatTheSystemKeeps) {
  std::string shown;
  std::thread([&] {
    name_this_thread("pomu-a-name-longer-than-fifteen");
    std::ifstream("/proc/thread-self/comm") >> shown;
  }).join();
  EXPECT_EQ(shown, "pomu-a-name-lon");
}

}  // namespace
}  // namespace pomu::platform
