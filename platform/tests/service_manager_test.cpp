/*
 * Tests the service-manager notification and child-process helpers against real sockets and shell
 * programs. A test-side datagram Unix socket is bound to a filesystem path or an abstract name,
 * and NOTIFY_SOCKET points at it. The message sent must then arrive byte for byte; with the
 * variable unset, detection reports false and sending fails. run_program is checked for exit code,
 * separate standard output and error, environment overrides and removals, PATH search, and the
 * error text for a missing program.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.h"

namespace pomu::platform {
namespace {

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading '@' marks an abstract name: its first byte becomes NUL, so no file is created and
    // the remaining bytes form the address.
    if (name.front() == '@') address.sun_path[0] = '\0';
    // The length covers exactly the name's bytes with no trailing NUL, which matters for abstract
    // names, where every counted byte is part of the address.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // A five-second receive time-out turns a message that never comes into the '<nothing>' result
    // and a failed comparison, instead of a hung test.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, NotifiesPathAndAbstractSockets) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pomu-notify-" + std::to_string(::getpid())))
          .string();
  const std::string names[] = {path, "@pomu-notify-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    NotifySocket socket(name);
    ASSERT_TRUE(socket.bound()) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(started_by_service_manager());
    auto sent = notify_service_manager("STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000");
    ASSERT_TRUE(sent) << name << ": " << sent.error().chain();
    EXPECT_EQ(socket.receive(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000") << name;
  }
  // Only the path-bound socket leaves a file behind; the abstract one needs no removal.
  std::filesystem::remove(path);

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(started_by_service_manager());
  auto unset = notify_service_manager("READY=1");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().chain(), "not started by the service manager");
}

TEST(ChildProcess, CapturesOutputsExitCodeAndEnvironment) {
  ::setenv("POMU_TEST_REMOVED", "x", 1);
  auto exit = run_program(
      {"sh", "-c", "echo \"out $POMU_TEST_SET ${POMU_TEST_REMOVED:-gone}\"; echo err >&2; exit 3"},
      {{"POMU_TEST_SET", "set"}, {"POMU_TEST_REMOVED", std::nullopt}});
  ASSERT_TRUE(exit) << exit.error().chain();
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->out, "out set gone\n");
  EXPECT_EQ(exit->err, "err\n");

  // A PATH entry that cannot start the program (here a directory of its name) is passed
  // over, as execvp does.
  const auto dir =
      std::filesystem::temp_directory_path() / ("pomu-child-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "first" / "pomu-test-program");
  std::filesystem::create_directories(dir / "second");
  const auto script = dir / "second" / "pomu-test-program";
  std::ofstream(script) << "#!/bin/sh\necho second\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  auto searched =
      run_program({"pomu-test-program"},
                  {{"PATH", (dir / "first").string() + ":" + (dir / "second").string()}});
  // Removed before the assertions, so an early ASSERT return still leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(searched) << searched.error().chain();
  EXPECT_EQ(searched->out, "second\n");

  // With no PATH override, the program is looked up in the inherited PATH and fails with errno 2,
  // reported in the chain.
  auto missing = run_program({"pomu-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            "cannot start pomu-no-such-program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pomu::platform
