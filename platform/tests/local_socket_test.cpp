#include "platform/local_socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"

namespace pomu::platform {
namespace {

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    dir_ = root_ / "run";
    path_ = dir_ / "pomu-service";
  }

  // A stream socket bound at path_ by hand, without LocalListener; -1 on failure.
  int bound_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  pomu::testing::TempDir temp_{"pomu-socket"};
  std::filesystem::path root_, dir_, path_;
};

TEST_F(LocalSocketTest, ListenerOpensTheSocketToEveryoneInAPrivateDirectory) {
  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener) << listener.error().chain();
  struct stat info {};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 022, 0u);
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  // The socket was set up under a name of its own and renamed into place: nothing else is
  // left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  std::thread client([&] {
    auto stream = LocalStream::connect(path_);
    ASSERT_TRUE(stream) << stream.error().chain();
    ASSERT_TRUE(stream->write_all(std::string_view("ping\n")));
    char buffer[16];
    auto n = stream->read(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buffer, *n), "pong\n");
  });
  // The server's side in a call of its own, so a failed assertion still joins the client.
  [&] {
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().error.chain();
    char buffer[16];
    auto n = accepted->read(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buffer, *n), "ping\n");
    ASSERT_TRUE(accepted->write_all(std::string_view("pong\n")));
  }();
  client.join();
}

// Whether a process running as `uid` (dropped to it in a child) can connect to `path`.
bool connects_as(uid_t uid, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whatever the umask, and whatever mode an earlier run left on our directory, every local
// user can reach the socket.
TEST_F(LocalSocketTest, EveryUserCanConnectWhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing_dir_mode;
  };
  const Case cases[] = {{022, std::nullopt}, {077, std::nullopt}, {077, 0700}, {022, 0711}};
  // The temporary folder is private; the unprivileged user must be able to pass it.
  ::chmod(root_.c_str(), 0711);
  for (const auto& c : cases) {
    const std::string name =
        fmt::format("umask {:03o}, directory {}", c.umask,
                    c.existing_dir_mode ? fmt::format("{:o}", *c.existing_dir_mode) : "missing");
    std::filesystem::remove_all(dir_);
    if (c.existing_dir_mode) {
      std::filesystem::create_directory(dir_);
      ::chmod(dir_.c_str(), *c.existing_dir_mode);
    }
    const mode_t umask_before = ::umask(c.umask);
    auto listener = LocalListener::listen(path_);
    ::umask(umask_before);
    ASSERT_TRUE(listener) << name << ": " << listener.error().chain();
    struct stat info {};
    ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u) << name;
    if (::geteuid() == 0) {
      EXPECT_TRUE(connects_as(65534, path_)) << name << ": as nobody";
    }
  }
}

TEST_F(LocalSocketTest, ListenerRefusesUnsafeOrBusyPlaces) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& dir, const std::filesystem::path& path);
    std::string_view expected;
  };
  const Case cases[] = {
      {"directory writable by others",
       [](const auto& dir, const auto&) {
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       "is writable by other users"},
      {"directory is a symbolic link",
       [](const auto& dir, const auto&) { std::filesystem::create_directory_symlink("/tmp", dir); },
       "is not a directory"},
      {"a regular file in the socket's place",
       [](const auto& dir, const auto& path) {
         std::filesystem::create_directory(dir);
         std::ofstream(path) << "x";
       },
       "is not a socket"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    c.prepare(dir_, path_);
    auto listener = LocalListener::listen(path_);
    ASSERT_FALSE(listener) << c.name;
    EXPECT_NE(listener.error().chain().find(c.expected), std::string::npos)
        << c.name << ": " << listener.error().chain();
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(LocalSocketTest, StaleSocketIsReplacedButALiveOneIsNot) {
  {
    auto first = LocalListener::listen(path_);
    ASSERT_TRUE(first);
    auto second = LocalListener::listen(path_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain().find("another process is serving"), std::string::npos)
        << second.error().chain();
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "a closed listener removes its name";

  // A socket file that nobody listens on any more, as a killed service leaves it.
  const int fd = bound_socket();
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto replaced = LocalListener::listen(path_);
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_TRUE(LocalStream::connect(path_));
}

// A listener that closes removes its socket's name only while the name is still its own:
// a socket another process has put there since stays.
TEST_F(LocalSocketTest, ClosingListenerLeavesASocketThatIsNotItsOwn) {
  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const int other = bound_socket();
  ASSERT_GE(other, 0);
  listener = LocalListener::listen(dir_ / "another");  // the first one closes
  ASSERT_TRUE(listener);
  struct stat info {};
  EXPECT_EQ(::lstat(path_.c_str(), &info), 0) << "the other socket is still there";
  ::close(other);
}

TEST_F(LocalSocketTest, ClientErrorsAreTheSystemsText) {
  auto missing = LocalStream::connect(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");

  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(path_);
  ASSERT_TRUE(client);
  {
    auto server_side = listener->accept();
    ASSERT_TRUE(server_side);
  }  // the server closes without a word
  char buffer[8];
  auto n = client->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Writing to a closed peer is an error, not a SIGPIPE that ends the test.
  std::string big(1 << 20, 'x');
  auto written = client->write_all(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(), "Broken pipe (os error 32)");
}

TEST_F(LocalSocketTest, BusyServerIsAnErrorAtOnce) {
  // A server that takes one waiting connection at most and accepts none.
  std::filesystem::create_directories(dir_);
  const int fd = bound_socket();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  auto waiting = LocalStream::connect(path_);
  ASSERT_TRUE(waiting) << waiting.error().chain();
  auto busy = LocalStream::connect(path_);
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().chain(), "Resource temporarily unavailable (os error 11)");
}

TEST_F(LocalSocketTest, ReadStopsAtItsDeadline) {
  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(path_);
  ASSERT_TRUE(client);
  auto server_side = listener->accept();
  ASSERT_TRUE(server_side);
  char buffer[8];
  auto n = server_side->read(buffer, std::chrono::steady_clock::now());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().chain(), "timed out");
}

TEST_F(LocalSocketTest, ShutdownWakesAWaitingAccept) {
  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener);
  std::thread stopper([&] {
    // Give accept() a moment to block; the result is the same if it has not yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener->shutdown();
  });
  auto accepted = listener->accept();
  stopper.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().fatal) << accepted.error().error.chain();
}

// One thread watches the listener and many streams: it learns which have something to read,
// takes clients and data without ever waiting in an accept or a read, and is woken when the
// listener is shut down.
TEST_F(LocalSocketTest, WaitSetReportsWhatIsReady) {
  auto listener = LocalListener::listen(path_);
  ASSERT_TRUE(listener);
  auto waits = LocalWaitSet::create();
  ASSERT_TRUE(waits) << waits.error().chain();
  ASSERT_TRUE(waits->add(*listener, 0));
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

  auto none = listener->try_accept();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no client is waiting";
  auto idle = waits->wait(std::chrono::steady_clock::now());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->empty()) << "nothing is ready before the deadline";

  auto quiet = LocalStream::connect(path_);
  auto talking = LocalStream::connect(path_);
  ASSERT_TRUE(quiet && talking);
  std::vector<LocalStream> accepted;
  for (int i = 0; i < 2; ++i) {
    auto ready = waits->wait(soon());
    ASSERT_TRUE(ready);
    ASSERT_EQ(std::vector<std::uint64_t>(ready->begin(), ready->end()),
              std::vector<std::uint64_t>{0});
    auto client = listener->try_accept();
    ASSERT_TRUE(client && *client);
    ASSERT_TRUE(waits->add(**client, 1 + static_cast<std::uint64_t>(i)));
    accepted.push_back(std::move(**client));
  }
  ASSERT_TRUE(talking->write_all(std::string_view("hello")));
  auto ready = waits->wait(soon());
  ASSERT_TRUE(ready);
  ASSERT_EQ(std::vector<std::uint64_t>(ready->begin(), ready->end()),
            std::vector<std::uint64_t>{2});
  char buffer[16];
  auto n = accepted[1].try_read(buffer);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::string_view(buffer, **n), "hello");
  auto nothing = accepted[0].try_read(buffer);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "the quiet client has sent nothing";
  auto user = accepted[0].peer_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, ::geteuid());

  // A removed stream is not reported any more; a listener shut down is, and it says so.
  waits->remove(accepted[1]);
  ASSERT_TRUE(talking->write_all(std::string_view("more")));
  std::thread stopper([&] { listener->shutdown(); });
  ready = waits->wait(soon());
  stopper.join();
  ASSERT_TRUE(ready);
  ASSERT_EQ(std::vector<std::uint64_t>(ready->begin(), ready->end()),
            std::vector<std::uint64_t>{0});
  auto after_shutdown = listener->try_accept();
  ASSERT_FALSE(after_shutdown);
  EXPECT_TRUE(after_shutdown.error().fatal);
}

}  // namespace
}  // namespace pomu::platform
