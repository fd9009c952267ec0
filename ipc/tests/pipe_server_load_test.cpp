#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"
#include "ipc/tests/other_user_clients.h"
#include "ipc/tests/pipe_fixture.h"

namespace pomu::ipc {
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
  // Handler threads end after a while without work; here soon, so the count settles fast.
  options_.handler_idle_time = 100ms;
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

// Another local user opens connections by the thousand and then stays silent, or sends
// requests that the core is slow to answer: the server holds a bounded share of them (the
// rest are closed at once) on a bounded number of threads, and keeps answering this user.
TEST_F(PipeServerTest, MisbehavingUserCannotStallOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user must be able to reach the socket in our private temporary folder.
  ::chmod(dir_.c_str(), 0711);
  struct Case {
    const char* name;
    std::string_view line;    // written on each connection; empty: silent
    std::size_t max_waiting;  // the server's bound on waiting connections in all
    std::size_t held;         // connections the server may hold for that user
    std::size_t threads;      // handler threads that user may occupy
  };
  constexpr std::string_view kHeldRequest = "{\"cmd\":\"stop\"}\n";
  const Case cases[] = {
      {"silent, bounded per user", "", kMaxWaiting, kMaxWaitingPerUser, 0},
      {"silent, bounded in all", "", 16, 16, 0},
      {"requests the core holds", kHeldRequest, kMaxWaiting,
       kMaxAnsweringPerUser + kMaxWaitingPerUser, kMaxHandlersPerUser},
  };
  for (const auto& c : cases) {
    options_.max_waiting = c.max_waiting;
    core_->hold_stops(!c.line.empty());
    start();
    ASSERT_TRUE(ipc::pipe_request(records::request::State{}, options_.path)) << c.name;
    const std::size_t fds_before = open_descriptors();
    const std::size_t threads_before = threads();

    testing::OtherUserClients other(options_.path, 2'000, c.line);
    ASSERT_GT(other.opened(), static_cast<int>(c.held)) << c.name;
    // Our requests are answered: each within a bound that only a stalled server misses.
    const auto start_time = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      auto reply = ipc::pipe_request(records::request::State{}, options_.path);
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().chain();
      EXPECT_TRUE(std::holds_alternative<records::response::State>(*reply)) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 30s) << c.name;
    // Room for our own connection and its handler besides the other user's share, once our
    // last requests' threads have ended (a loaded machine may run them a while after the
    // replies).
    EXPECT_LE(settled_threads(threads_before + c.threads + 2), threads_before + c.threads + 2)
        << c.name;
    EXPECT_LE(open_descriptors(), fds_before + c.held + 2) << c.name;

    core_->hold_stops(false);
    stop();
  }
}

}  // namespace
}  // namespace pomu::ipc
