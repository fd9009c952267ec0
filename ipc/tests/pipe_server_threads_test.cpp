#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"
#include "ipc/tests/pipe_fixture.h"

namespace pomu::ipc {
namespace {

using namespace std::chrono_literals;
using testing::PipeServerTest;

constexpr std::string_view kInvalid = "{\"kind\":\"error\",\"message\":\"invalid request\"}\n";
constexpr std::string_view kOk = "{\"kind\":\"ok\"}\n";

TEST_F(PipeServerTest, AnswersEachRequestLineWithOneReplyLine) {
  start();
  struct Case {
    std::string name;
    std::string sent;
    std::string_view expected;
  };
  const std::string padded_state = "{\"cmd\":\"state\"}" + std::string(65'536 - 15, ' ');
  const Case cases[] = {
      {"tag after the fields", "{\"game\":\"maplestory-classic-world\",\"cmd\":\"start\"}\n", kOk},
      {"unknown keys are skipped", "{\"cmd\":\"stop\",\"notes\":[1,{\"a\":null}]}\n", kOk},
      {"trailing whitespace", "{\"cmd\":\"stop\"} \t\r\n", kOk},
      {"two requests in one read", "{\"cmd\":\"stop\"}\n{\"cmd\":\"stop\"}\n", kInvalid},
      {"bare line feed", "\n", kInvalid},
      {"unknown cmd", "{\"cmd\":\"connect\"}\n", kInvalid},
      {"tag letter case", "{\"cmd\":\"Stop\"}\n", kInvalid},
      {"missing field", "{\"cmd\":\"start\"}\n", kInvalid},
      {"not UTF-8", "{\"cmd\":\"start\",\"game\":\"\xff\"}\n", kInvalid},
      {"not JSON", "hello\n", kInvalid},
      // Exactly the limit without a line feed still waits for the line feed.
      {"65,536 bytes, then the line feed", padded_state + "\n", kOk},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.sent);
    if (c.name.starts_with("65,536")) {
      // A state reply: compare its kind only.
      EXPECT_TRUE(reply.starts_with("{\"kind\":\"state\"")) << c.name << ": " << reply;
      EXPECT_TRUE(reply.ends_with("}\n")) << c.name;
      continue;
    }
    EXPECT_EQ(reply, c.expected) << c.name;
  }
  const auto requests = core_->requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests.front(),
            records::Request(records::request::Start{"maplestory-classic-world"}));
}

TEST_F(PipeServerTest, LimitEndsAConnectionWithoutAReply) {
  start();
  // More than 65,536 bytes without a line feed: dropped, then the server goes on.
  EXPECT_EQ(exchange(std::string(65'537 + 4'096, ' ')), "");
  // The line feed in the chunk that crosses the limit still counts.
  {
    auto stream = platform::LocalStream::connect(options_.path);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all(std::string(65'536, ' ')));
    ASSERT_TRUE(stream->write_all(std::string_view("{\"cmd\":\"stop\"}\n")));
    EXPECT_EQ(read_to_end(*stream), kOk);
  }
  // A client that connects and closes at once gets nothing; the server goes on.
  ASSERT_TRUE(platform::LocalStream::connect(options_.path));
  EXPECT_EQ(exchange("{\"cmd\":\"stop\"}\n"), kOk);
}

TEST_F(PipeServerTest, SilentClientIsLetGoAfterTheRequestTime) {
  options_.request_time = 300ms;
  start();
  auto silent = platform::LocalStream::connect(options_.path);
  ASSERT_TRUE(silent);
  // read_to_end fails the test unless the server ends the connection by itself.
  EXPECT_EQ(read_to_end(*silent), "");
}

TEST_F(PipeServerTest, RequestThatNoThreadCanTakeIsRefusedAndTheServerGoesOn) {
  std::atomic<bool> threads_to_give = false;
  options_.start_thread = [&](std::function<void()> body) {
    if (!threads_to_give) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  };
  start();
  // The one connection is closed without a reply; the service does not end.
  EXPECT_EQ(exchange("{\"cmd\":\"stop\"}\n"), "");
  threads_to_give = true;
  EXPECT_EQ(exchange("{\"cmd\":\"stop\"}\n"), kOk);
  stop();  // before threads_to_give goes
}

TEST_F(PipeServerTest, ConcurrentClientsAreAllAnswered) {
  start();
  constexpr int kConcurrent = 50;
  EXPECT_EQ(concurrent_states(kConcurrent), kConcurrent);
}

TEST_F(PipeServerTest, SocketThatCannotBeCreatedIsTheLoopsError) {
  std::filesystem::create_directories(options_.path.parent_path());
  std::ofstream(options_.path) << "not a socket";
  auto result = pipe_server(handler(), options_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("cannot create the pipe: "))
      << result.error().chain();
}

}  // namespace
}  // namespace pomu::ipc
