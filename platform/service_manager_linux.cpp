/*
 * Linux side of the service manager calls: the notify calls read NOTIFY_SOCKET on every call and
 * send each message as one datagram on a fresh Unix socket. The stop control blocks SIGTERM in
 * install() and then takes it synchronously with sigwait in wait(), so no signal handler runs.
 * install() has to come first, because only a blocked SIGTERM stays pending until wait() collects
 * it.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service_manager.h"

namespace pomu::platform {

bool started_by_service_manager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

Result<void> notify_service_manager(std::string_view message) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') {
    return fail("not started by the service manager");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = socket_name;
  // Rejecting names of sun_path's size or longer keeps at least one zeroed byte after the copy,
  // which serves as the terminator of a path name.
  if (name.size() >= sizeof address.sun_path) return fail(os_error(ENAMETOOLONG));
  // Replacing the leading '@' with a NUL byte turns the name into an abstract-namespace address.
  if (name.front() == '@') name.front() = '\0';  // abstract namespace
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name is counted exactly, because its bytes, NUL included, are the name. A path
  // also counts its terminator. For example, "@n" gives offset+2, while "/run/n" gives offset+6+1.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name.front() == '\0' ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a failed send into an error instead of a SIGPIPE, and an interrupted send
    // is retried.
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (sent < 0) return fail(os_error(error));
  return {};
}

Result<StopSignal> StopSignal::install() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns its error number rather than setting errno.
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return fail(os_error(error));
  }
  return StopSignal();
}

void StopSignal::wait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  // Since the set holds only SIGTERM, a pending one is taken at once. The loop ends only on a
  // successful sigwait that yields SIGTERM.
  while (sigwait(&set, &signal) != 0 || signal != SIGTERM) {
  }
}

}  // namespace pomu::platform
