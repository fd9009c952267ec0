#pragma once

// Clients of another local user (nobody), each in a child process that drops to that user:
// one that asks one request, and many that misbehave. Needs root.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pomu::ipc::testing {

// Opens many connections to a socket, optionally writes one line on each, and then neither
// reads nor closes anything until it is ended. Without root the child cannot change user
// and `opened()` is 0.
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

// One request line sent by another local user (nobody, with `groups` as its supplementary
// groups) from a child process that drops to that user; the reply line as it arrived, or
// empty when there was none (the child could not change user, or the service did not
// answer within 30 s). Needs root.
inline std::string other_user_request(const std::filesystem::path& socket, std::string_view line,
                                      const std::vector<gid_t>& groups = {}) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(report[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setgid(OtherUserClients::kNobody) != 0 || ::setuid(OtherUserClients::kNobody) != 0) {
      ::_exit(1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(1);
    const timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      ::_exit(1);
    }
    char reply[4096];
    for (ssize_t n; (n = ::read(fd, reply, sizeof reply)) > 0;) (void)::write(report[1], reply, n);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; pid > 0 && (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
    reply.append(chunk, n);
  ::close(report[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return reply;
}

}  // namespace pomu::ipc::testing
