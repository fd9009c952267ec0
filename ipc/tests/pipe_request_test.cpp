#include "ipc/pipe_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/local_socket.h"

namespace pomu::ipc {
namespace {

// A one-connection server that records the request bytes and answers with fixed bytes.
class OneShotServer {
 public:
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
  const std::string& received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string received_;
  std::thread thread_;
};

class PipeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pomu-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "run" / "pomu-service";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, path_;
};

TEST_F(PipeRequestTest, SendsOneCompactLineAndReadsTheFirstReplyLine) {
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
  auto missing = pipe_request(records::request::State{}, path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pomu::ipc
