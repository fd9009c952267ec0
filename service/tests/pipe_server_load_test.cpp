#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ipc/pipe_request.h"
#include "service/pipe_server.h"
#include "service/tests/pipe_fixture.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;
using testing::PipeServerTest;

std::size_t entries(const char* dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}
std::size_t open_descriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// Connection threads are detached and end a little after their client has its reply:
// wait (bounded, generously for a loaded machine) until only `expected` threads are left.
// A connection thread closes its descriptor before it ends, so the descriptors are
// settled too once the threads are.
std::size_t settled_threads(std::size_t expected) {
  for (int i = 0; i < 3'000 && threads() > expected; ++i) std::this_thread::sleep_for(10ms);
  return threads();
}

TEST_F(PipeServerTest, ManyClientsLeaveNoDescriptorOrThreadBehind) {
  start();
  // This thread and the accept loop; no connection has been made yet.
  const std::size_t threads_before = threads();
  // Warm up once so lazily made state (logger, allocator arenas) exists before counting,
  // and count descriptors only once the warm-up's connection thread has ended.
  ASSERT_TRUE(ipc::pipe_request(records::request::State{}, options_.path));
  ASSERT_EQ(settled_threads(threads_before), threads_before);
  const std::size_t fds_before = open_descriptors();

  constexpr int kConcurrent = 200;
  EXPECT_EQ(concurrent_states(kConcurrent), kConcurrent);

  constexpr int kSequential = 10'000;
  int sequential_answered = 0;
  for (int i = 0; i < kSequential; ++i) {
    auto reply = ipc::pipe_request(records::request::Stop{}, options_.path);
    if (reply && std::holds_alternative<records::response::Ok>(*reply)) ++sequential_answered;
  }
  EXPECT_EQ(sequential_answered, kSequential);

  EXPECT_EQ(settled_threads(threads_before), threads_before);
  EXPECT_EQ(open_descriptors(), fds_before);
}

}  // namespace
}  // namespace pomu::service
