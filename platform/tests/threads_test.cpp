/*
 * Tests the thread helpers by reading the kernel's per-thread view in /proc.
 * favour_wake_up_latency must give only its calling thread the kFavouredSlice time slice.
 * name_this_thread must leave the name cut to the 15 characters the system keeps.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>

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
  // Each probe runs on a fresh thread, so /proc/thread-self describes the thread that made the
  // call; the second thread shows a slice left unchanged.
  std::thread([&] {
    result = favour_wake_up_latency();
    favoured = own_slice_ns();
  }).join();
  std::thread([&] { other = own_slice_ns(); }).join();
  if (!result) GTEST_SKIP() << "no short slices on this kernel: " << result.error().message();
  EXPECT_EQ(favoured, kFavouredSlice.count());
  EXPECT_NE(other, favoured) << "only the thread that asked runs with the short slice";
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
