/*
 * Tests pipe_request, the client end of the pipe, against two small servers built on
 * LocalListener. OneShotServer answers one connection with fixed bytes and records what it
 * received; SilentServer accepts connections and never answers. The tests check that a request
 * goes out as one compact line, that only the first reply line is decoded, that bad replies and a
 * missing socket become errors, and that a silent service ends the exchange with ETIMEDOUT no
 * earlier than its deadline.
 */
#include "ipc/pipe_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"

namespace pomu::ipc {
namespace {

// A one-connection server that records the request bytes and answers with fixed bytes.
class OneShotServer {
 public:
  // Listens before the thread starts, so the socket exists once the constructor returns. The
  // thread reads until a line feed, the end of the stream or an error, then writes `reply`
  // whatever it received.
  OneShotServer(const std::filesystem::path& path, std::string reply) {
    auto listener = platform::LocalListener::listen(path);
    EXPECT_TRUE(listener) << listener.error().chain();
    thread_ = std::thread([this, listener = std::move(*listener), reply]() mutable {
      auto stream = listener.accept();
      if (!stream) return;
      char buffer[4096];
      while (received_.find('\n') == std::string::npos) {
        auto n = stream->read(buffer);
        if (!n || *n == 0) break;
        received_.append(buffer, *n);
      }
      (void)stream->write_all(reply);
    });
  }
  ~OneShotServer() { thread_.join(); }
  // Joining first means received_ is complete and no longer written. The empty thread is there
  // because the destructor joins again, and joining a thread that was already joined throws.
  const std::string& received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string received_;
  std::thread thread_;
};

// A service that accepts every connection and then never answers. `read_lines` takes the
// request off the socket first; `partial` is written back without its line feed.
class SilentServer {
 public:
  // The listener lives on the heap so that the accept thread and the destructor share it.
  SilentServer(const std::filesystem::path& path, bool read_lines, std::string partial = "") {
    auto listener = platform::LocalListener::listen(path);
    EXPECT_TRUE(listener) << listener.error().chain();
    if (!listener) return;
    listener_ = std::make_unique<platform::LocalListener>(std::move(*listener));
    thread_ = std::thread([this, read_lines, partial] {
      for (;;) {
        auto stream = listener_->accept();
        if (!stream) return;
        if (read_lines) {
          char buffer[4096];
          std::string line;
          while (line.find('\n') == std::string::npos) {
            auto n = stream->read(buffer);
            if (!n || *n == 0) break;
            line.append(buffer, *n);
          }
          (void)stream->write_all(partial);
        }
        // The accepted streams stay open in held_, so the client never sees an end of stream and
        // can stop only at its own deadline.
        held_.push_back(std::move(*stream));
      }
    });
  }
  ~SilentServer() {
    // Shutting the listener down makes accept fail, which ends the loop; only then can the join
    // return.
    if (listener_) listener_->shutdown();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<platform::LocalListener> listener_;
  std::vector<platform::LocalStream> held_;
  std::thread thread_;
};

class PipeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pomu-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The socket sits in a "run" subfolder, which the tests remove between cases so that each new
    // server listens on a path no earlier socket holds.
    path_ = dir_ / "run" / "pomu-service";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, path_;
};

TEST_F(PipeRequestTest, SendsOneCompactLineAndReadsTheFirstReplyLine) {
  // The second reply line must be ignored: only the first line decides the result.
  OneShotServer server(path_, "{\"kind\":\"ok\"}\n{\"kind\":\"rejected\"}\n");
  auto reply = pipe_request(records::request::Start{"maplestory-classic-world"}, path_);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(*reply, records::Response(records::response::Ok{}));
  EXPECT_EQ(server.received(), "{\"cmd\":\"start\",\"game\":\"maplestory-classic-world\"}\n");
}

TEST_F(PipeRequestTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string_view expected;  // part of the error text
  };
  // An empty expected text matches any error, because find("") returns 0.
  const Case cases[] = {
      {"closed without a reply", "", "unexpected end of input"},
      {"not UTF-8", "{\"kind\":\"error\",\"message\":\"\xc3\x28\"}\n",
       "stream did not contain valid UTF-8"},
      {"not a Response", "{\"kind\":\"okay\"}\n", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "run");
    OneShotServer server(path_, c.reply);
    auto reply = pipe_request(records::request::State{}, path_);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().chain().find(c.expected), std::string::npos)
        << c.name << ": " << reply.error().chain();
  }

  std::filesystem::remove_all(dir_ / "run");
  // With no socket at the path, the error is the operating system's ENOENT text.
  auto missing = pipe_request(records::request::State{}, path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
}

TEST_F(PipeRequestTest, AServiceThatNeverAnswersTimesOut) {
  struct Case {
    const char* name;
    bool read_lines;
    std::string partial;
  };
  const Case cases[] = {
      {"accepts and reads nothing", false, ""},
      {"takes the request and answers nothing", true, ""},
      {"answers half a line and stays", true, "{\"kind\":"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "run");
    SilentServer server(path_, c.read_lines, c.partial);
    const auto asked = Clock::now();
    // A 300 ms deadline keeps each of the three silent cases short.
    auto reply =
        pipe_request(records::request::State{}, path_, asked + std::chrono::milliseconds(300));
    const auto waited = Clock::now() - asked;
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().chain(), os_error(ETIMEDOUT).chain()) << c.name;
    // The error must not arrive before the deadline, so the client waits out its full time.
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << c.name;
  }
}

TEST_F(PipeRequestTest, TheDefaultDeadlineEndsAnExchangeOfState) {
  SilentServer server(path_, true);
  const auto asked = Clock::now();
  auto reply = pipe_request(records::request::State{}, path_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain(), os_error(ETIMEDOUT).chain());
  // Without an explicit deadline, a State exchange waits exchange_time(State).
  EXPECT_GE(Clock::now() - asked, exchange_time(records::request::State{}));
}

TEST_F(PipeRequestTest, LongServiceWorkGetsLongerThanTheServicesOwnBound) {
  // The service bounds one backend call at 15 s; a login waits for two.
  const std::chrono::milliseconds state = exchange_time(records::request::State{});
  // These bounds compare exchange times with one another and with the service's own per-call bound
  // of 15 s. They do not fix exact values.
  EXPECT_LE(state, std::chrono::seconds(5));
  EXPECT_GT(exchange_time(records::request::Login{}), std::chrono::seconds(30));
  EXPECT_GT(exchange_time(records::request::Signup{}), std::chrono::seconds(15));
  EXPECT_GT(exchange_time(records::request::Start{}), state);
}

}  // namespace
}  // namespace pomu::ipc
