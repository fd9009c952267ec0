#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Connection threads are detached: wait (bounded) until the count is back to `expected`.
std::size_t settled_threads(std::size_t expected) {
  for (int i = 0; i < 1000 && threads() > expected; ++i) std::this_thread::sleep_for(10ms);
  return threads();
}

TEST_F(PipeServerTest, ManyClientsLeaveNoDescriptorOrThreadBehind) {
  start();
  // Warm up once so lazily opened descriptors (logger, allocator arenas) are counted.
  ASSERT_TRUE(ipc::pipe_request(records::request::State{}, options_.path));
  const std::size_t fds_before = open_descriptors();
  const std::size_t threads_before = settled_threads(threads());

  constexpr int kConcurrent = 200;
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < kConcurrent; ++i) {
    clients.emplace_back([&] {
      auto reply = ipc::pipe_request(records::request::State{}, options_.path);
      if (reply && std::holds_alternative<records::response::State>(*reply)) ++answered;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kConcurrent);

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
