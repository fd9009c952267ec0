/*
 * Linux versions of the logger's two system calls: a terminal test on a stream's descriptor, and
 * an append-mode open whose failures become Errors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log_os.h"

namespace pomu::log::detail {

bool is_terminal(std::FILE* stream) {
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

Result<std::FILE*> open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  std::FILE* stream = fdopen(fd, "a");
  if (stream == nullptr) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  return stream;
}

}  // namespace pomu::log::detail
