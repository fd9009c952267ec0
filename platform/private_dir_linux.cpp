#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/private_dir.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {
namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

Error not_in_dir(const PrivateDir& dir, std::string_view name, int error) {
  return os_error(error).context(fmt::format("cannot open {}", (dir.path() / name).string()));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every name must be a plain file name inside the directory.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The temporary files of replace(): ".NAME.PID-N.tmp".
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter++);
}

bool is_temporary_name(std::string_view name) {
  return name.size() > 5 && name.starts_with('.') && name.ends_with(".tmp");
}

}  // namespace

struct PrivateDir::State {
  UniqueFd fd;
};

PrivateDir PrivateDir::open(const std::filesystem::path& path) {
  PrivateDir dir;
  dir.path_ = path;
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    dir.refused_ = os_error(errno).context(fmt::format("cannot create {}", path.string()));
    return dir;
  }
  // O_NOFOLLOW on the last component: a symbolic link named Pomu is refused, not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      dir.refused_ = Error(fmt::format("{} is not a real directory", path.string()));
    } else {
      dir.refused_ = os_error(error).context(fmt::format("cannot open {}", path.string()));
    }
    return dir;
  }
  dir.state_ = std::make_unique<State>(State{UniqueFd(fd)});
  return dir;
}

PrivateDir::PrivateDir() = default;
PrivateDir::PrivateDir(PrivateDir&& other) noexcept = default;
PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept = default;
PrivateDir::~PrivateDir() = default;

Result<const PrivateDir::State*> PrivateDir::opened() const {
  if (!state_) return fail(refused_.value_or(Error("the data directory is not open")));
  return state_.get();
}

namespace {

// The open directory's descriptor, or why there is none.
template <class Opened>
Result<int> dir_fd(const Opened& opened) {
  if (!opened) return fail(opened.error());
  return (*opened)->fd.get();
}

}  // namespace

Result<void> PrivateDir::restrict_access() const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::fchown(*dir, uid, gid) != 0 || ::fchmod(*dir, 0700) != 0) return fail(os_error(errno));
  const int list_fd = ::openat(*dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail(os_error(errno));
  DIR* list = ::fdopendir(list_fd);
  if (list == nullptr) {
    const int error = errno;
    ::close(list_fd);
    return fail(os_error(error));
  }
  Result<void> result;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // What a replacement left when the process ended half-way: never read, so dropped.
    if (is_temporary_name(name)) {
      ::unlinkat(*dir, entry->d_name, 0);
      continue;
    }
    // Links fail here (O_NOFOLLOW) and stay as they are; O_NONBLOCK keeps a planted FIFO
    // from blocking the start.
    const int file = ::openat(*dir, entry->d_name, O_RDONLY | O_NONBLOCK | kOpenFlags);
    if (file < 0) continue;
    struct stat st {};
    // A file with a second name elsewhere (a hard link planted before the directory was
    // ours) is not ours to change; it is never appended to either, and a write replaces
    // the name, not the file.
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if ((::fchown(file, uid, gid) != 0 || ::fchmod(file, 0600) != 0) && result) {
        result = fail(os_error(errno).context(std::string(name)));
      }
    }
    ::close(file);
  }
  ::closedir(list);
  return result;
}

Result<std::string> PrivateDir::read(std::string_view name) const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  if (!plain_name(name)) return fail(not_in_dir(*this, name, EINVAL));
  const int file = ::openat(*dir, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | kOpenFlags);
  if (file < 0) return fail(not_in_dir(*this, name, errno));
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return fail(not_in_dir(*this, name, EINVAL));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(file);
      return fail(os_error(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(file);
  return content;
}

Result<void> PrivateDir::replace(std::string_view name, std::string_view content) const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  if (!plain_name(name)) return fail(not_in_dir(*this, name, EINVAL));
  const std::string temp = temporary_name(name);
  const int file = ::openat(*dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
  if (file < 0) return fail(os_error(errno));
  auto written = write_all(file, content);
  if (written && ::fsync(file) != 0) written = fail(os_error(errno));
  if (::close(file) != 0 && written) written = fail(os_error(errno));
  if (written && ::renameat(*dir, temp.c_str(), *dir, std::string(name).c_str()) != 0) {
    written = fail(os_error(errno));
  }
  if (!written) {
    ::unlinkat(*dir, temp.c_str(), 0);
    return written;
  }
  // The rename itself reaches the disk only with the directory.
  ::fsync(*dir);
  return {};
}

Result<void> PrivateDir::remove(std::string_view name) const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  if (!plain_name(name)) return fail(not_in_dir(*this, name, EINVAL));
  if (::unlinkat(*dir, std::string(name).c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

Result<std::FILE*> PrivateDir::open_append(std::string_view name) const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  if (!plain_name(name)) return fail(not_in_dir(*this, name, EINVAL));
  const int file = ::openat(*dir, std::string(name).c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | kOpenFlags, 0600);
  if (file < 0) return fail(not_in_dir(*this, name, errno));
  struct stat st {};
  // A second name for the file (a hard link planted before the directory was ours) would
  // let the log grow into a file elsewhere.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(file);
    return fail(not_in_dir(*this, name, EINVAL));
  }
  std::FILE* stream = ::fdopen(file, "a");
  if (stream == nullptr) {
    const int error = errno;
    ::close(file);
    return fail(os_error(error));
  }
  return stream;
}

Result<std::uintmax_t> PrivateDir::size(std::string_view name) const {
  auto dir = dir_fd(opened());
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstatat(*dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_in_dir(*this, name, EINVAL));
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace pomu::platform
