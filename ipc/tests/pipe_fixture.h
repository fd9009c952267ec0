#pragma once

// A pipe server on a socket of its own in a temporary folder, run on a thread with a
// stand-in for the core that answers `state` with a state and everything else with Ok,
// remembering what it was asked.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"

namespace pomu::ipc::testing {

using namespace std::chrono_literals;

// How long a test waits for the server to come up: a bound for a busy machine.
inline constexpr auto kServerPatience = 30s;

// Answers every request with Ok and remembers what it was asked. While stops are held, a
// `stop` request is answered only once they are let go (or after a minute), as a core
// busy with a long operation answers late.
class RecordingCore {
 public:
  records::Response handle(const records::Request& request, const platform::PeerCredentials&) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    if (std::holds_alternative<records::request::Stop>(request)) {
      let_go_.wait_for(lock, std::chrono::minutes(1), [&] { return !holding_stops_; });
    }
    if (std::holds_alternative<records::request::State>(request)) {
      return records::response::State{records::AppState{}};
    }
    return records::response::Ok{};
  }
  std::vector<records::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void hold_stops(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holding_stops_ = hold;
    }
    let_go_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool holding_stops_ = false;
  std::vector<records::Request> requests_;
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pomu-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The production time bounds: a client thread that a loaded machine leaves unscheduled
    // for a moment must not lose its reply. Tests of the bounds set their own.
    options_.path = dir_ / "run" / "pomu-service";
  }
  void TearDown() override {
    core_->hold_stops(false);
    stop();
    std::filesystem::remove_all(dir_);
  }

  void start() {
    server_ = std::jthread(
        [this](std::stop_token stop) { result_ = pipe_server(handler(), options_, stop); });
    const auto until = std::chrono::steady_clock::now() + kServerPatience;
    while (!std::filesystem::exists(options_.path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(std::filesystem::exists(options_.path));
  }
  void stop() {
    if (!server_.joinable()) return;
    server_.request_stop();
    server_.join();
    EXPECT_TRUE(result_) << result_.error().chain();
  }

  // The server's handler: the stand-in core's answers.
  RequestHandler handler() {
    return [core = core_](const records::Request& request, const platform::PeerCredentials& asker) {
      return core->handle(request, asker);
    };
  }

  // Sends `bytes` in one write, then reads until the server closes.
  std::string exchange(std::string_view bytes) {
    auto stream = platform::LocalStream::connect(options_.path);
    EXPECT_TRUE(stream) << stream.error().chain();
    if (!stream) return "<no connection>";
    if (!bytes.empty()) {
      EXPECT_TRUE(stream->write_all(bytes));
    }
    return read_to_end(*stream);
  }
  // Sends `count` `state` requests at once, each on a thread and connection of its own;
  // returns how many were answered with a state.
  int concurrent_states(int count) {
    std::vector<std::thread> clients;
    std::atomic<int> answered = 0;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&] {
        auto reply = ipc::pipe_request(records::request::State{}, options_.path);
        if (reply && std::holds_alternative<records::response::State>(*reply)) ++answered;
      });
    }
    for (auto& c : clients) c.join();
    return answered.load();
  }

  // Reads until the server ends the connection. A server that keeps it open past the
  // (generous) deadline is a failure, not an empty reply.
  static std::string read_to_end(platform::LocalStream& stream) {
    std::string received;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto n = stream.read(buffer, deadline);
      // A reset is an end too: the server closed with some of our bytes unread.
      if (!n) {
        EXPECT_NE(n.error().chain(), "timed out") << "the server kept the connection open";
        return received;
      }
      if (*n == 0) return received;
      received.append(buffer, *n);
    }
  }

  std::filesystem::path dir_;
  PipeServerOptions options_;
  std::shared_ptr<RecordingCore> core_ = std::make_shared<RecordingCore>();
  std::jthread server_;
  Result<void> result_;
};

}  // namespace pomu::ipc::testing
