#pragma once

// Clients of another local user (nobody) that misbehave: a child process drops to that user,
// opens many connections to a socket, optionally writes one line on each, and then neither
// reads nor closes anything until it is ended. Needs root; without it the child cannot
// change user and `opened()` is 0.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace pomu::ipc::testing {

class OtherUserClients {
 public:
  static constexpr uid_t kNobody = 65534;

  OtherUserClients(const std::filesystem::path& socket, int count, std::string_view line = {}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has other threads.
      ::close(report[0]);
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
      int opened = 0;
      if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
        for (int i = 0, busy = 0; i < count && busy < 5'000;) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (fd < 0) break;
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            if (errno != EAGAIN) break;
            ++busy;  // the server's queue is full for a moment: try again shortly
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
            continue;
          }
          if (!line.empty()) (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
          ++opened;
          ++i;
        }
      }
      (void)::write(report[1], &opened, sizeof opened);
      for (;;) ::pause();
    }
    ::close(report[1]);
    if (pid_ > 0 && ::read(report[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    ::close(report[0]);
  }
  ~OtherUserClients() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUserClients(const OtherUserClients&) = delete;
  OtherUserClients& operator=(const OtherUserClients&) = delete;

  // How many connections the server let it make (some it may have closed since).
  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int opened_ = 0;
};

}  // namespace pomu::ipc::testing
