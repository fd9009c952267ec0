#include "platform/processes_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "base/utf8.h"
#include "platform/processes.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {
namespace {

constexpr long kPidfsMagic = 0x50494446;  // PID_FS_MAGIC, absent from older headers

constexpr std::size_t kMaxProcFile = 256 * 1024;

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A /proc file of NUL-separated strings (cmdline, environ), bounded in size.
std::optional<std::vector<std::string>> read_strings(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    if (text.size() >= kMaxProcFile) break;
  }
  ::close(fd);
  std::vector<std::string> strings;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    strings.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return strings;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string proc_path(std::uint32_t pid, const char* entry) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/%s", pid, entry);
  return path;
}

// The prefix Wine uses for this process: WINEPREFIX from its environment, else
// ~/.wine of its HOME, else of its user's home folder.
std::optional<std::string> wine_prefix(std::uint32_t pid) {
  std::string home;
  if (auto environment = read_strings(proc_path(pid, "environ"))) {
    for (const auto& entry : *environment) {
      if (entry.starts_with("WINEPREFIX=") && entry.size() > 11 && entry[11] == '/') {
        return entry.substr(11);
      }
      if (entry.starts_with("HOME=")) home = entry.substr(5);
    }
  }
  if (!home.starts_with('/')) {
    home.clear();
    struct stat info {};
    if (::stat(proc_path(pid, "").c_str(), &info) != 0) return std::nullopt;
    std::array<char, 4096> buffer;
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    home = found->pw_dir;
  }
  return (std::filesystem::path(home) / ".wine").string();
}

std::optional<std::string> wine_program_path(std::uint32_t pid) {
  auto arguments = read_strings(proc_path(pid, "cmdline"));
  if (!arguments) return std::nullopt;
  auto program = wine_program_argument(*arguments);
  if (!program) return std::nullopt;
  auto prefix = wine_prefix(pid);
  auto cwd = read_link(proc_path(pid, "cwd"));
  return map_wine_path(*program, prefix.value_or(""), cwd.value_or(""));
}

}  // namespace

bool is_wine_loader(std::string_view name) {
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

std::optional<std::string> wine_program_argument(const std::vector<std::string>& arguments) {
  std::size_t index = 0;
  if (index < arguments.size() && is_wine_loader(file_name(arguments[index]))) ++index;
  if (index >= arguments.size() || arguments[index].empty()) return std::nullopt;
  return arguments[index];
}

std::optional<std::string> map_wine_path(std::string_view program, const std::string& prefix,
                                         const std::string& cwd) {
  namespace fs = std::filesystem;
  const auto with_slashes = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  };

  // NT forms of a DOS path: \\?\C:\..., \??\C:\...; \\?\unix\... holds a Unix path.
  std::string unix_form;
  for (std::string_view nt : {R"(\\?\)", R"(\??\)"}) {
    if (program.starts_with(nt)) {
      program.remove_prefix(nt.size());
      if (program.size() > 5 && (program.starts_with("unix\\") || program.starts_with("UNIX\\"))) {
        unix_form = with_slashes(program.substr(4));
        program = unix_form;
      }
      break;
    }
  }

  fs::path result;
  const bool drive = program.size() >= 3 && std::isalpha(static_cast<unsigned char>(program[0])) &&
                     program[1] == ':' && (program[2] == '\\' || program[2] == '/');
  if (drive) {
    if (prefix.empty()) return std::nullopt;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(program[0])));
    const fs::path devices = fs::path(prefix) / "dosdevices";
    auto target = read_link((devices / std::string{letter, ':'}).string());
    if (!target) return std::nullopt;
    fs::path root = fs::path(*target).is_absolute() ? fs::path(*target) : devices / *target;
    result = root / with_slashes(program.substr(3));
  } else if (program.starts_with('/')) {
    result = std::string(program);
  } else if (program.starts_with('\\')) {
    return std::nullopt;  // a UNC share or a drive-relative root: no Unix file to name
  } else {
    if (cwd.empty()) return std::nullopt;
    result = fs::path(cwd) / with_slashes(program);
  }
  std::string text = result.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto exe = read_link(proc_path(pid, "exe"));
  if (!exe) return std::nullopt;
  if (is_wine_loader(file_name(*exe))) {
    if (auto program = wine_program_path(pid)) return to_valid_utf8(*program);
  }
  return to_valid_utf8(*exe);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const int fd = ::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> stat;
  const ssize_t n = ::read(fd, stat.data(), stat.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // The start time (clock ticks after boot) is the 20th field after the parenthesised name,
  // which may itself hold parentheses and spaces.
  std::string_view text(stat.data(), static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  for (int field = 0; field < 19; ++field) {
    const auto space = text.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space);
  }
  text.remove_prefix(std::min<std::size_t>(1, text.size()));
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return start;
}

namespace {

// The identity of the process a pidfd refers to: its inode number in pidfs (kernels 6.9 and
// later), which names the process for good and costs no walk through /proc, else its start
// time. Reading /proc/<pid>/stat, which the kernel composes from the whole process, took
// tens of microseconds on a new flow's path.
std::optional<std::uint64_t> identity_of(int pidfd, std::uint32_t pid) {
  static const bool pidfs = [pidfd] {
    struct statfs fs {};
    return ::fstatfs(pidfd, &fs) == 0 && fs.f_type == kPidfsMagic;
  }();
  struct stat info {};
  if (pidfs && ::fstat(pidfd, &info) == 0) return static_cast<std::uint64_t>(info.st_ino);
  return process_start_time(pid);
}

int open_pidfd(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// The process a pidfd refers to has ended (its pidfd is readable then).
bool pidfd_ended(int pidfd) {
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) != 0;
}

constexpr std::size_t kHeldProcesses = 64;

}  // namespace

std::optional<std::uint64_t> process_identity(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const int fd = open_pidfd(pid);
  if (fd < 0) return errno == ESRCH ? std::nullopt : process_start_time(pid);
  const auto identity = identity_of(fd, pid);
  ::close(fd);
  return identity;
}

struct ProcessIdentities::Held {
  std::uint32_t pid;
  UniqueFd pidfd;
  std::optional<std::uint64_t> identity;
};

ProcessIdentities::ProcessIdentities() = default;
ProcessIdentities::~ProcessIdentities() = default;

std::optional<std::uint64_t> ProcessIdentities::of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto it =
      std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.pid == pid; });
  if (it != held_.end()) {
    if (!pidfd_ended(it->pidfd.get())) return it->identity;
    held_.erase(it);
  }
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return errno == ESRCH ? std::nullopt : process_start_time(pid);
  auto identity = identity_of(pidfd.get(), pid);
  // Ended while it was read: a start time read then may be its successor's.
  if (pidfd_ended(pidfd.get())) return identity;
  if (held_.size() >= kHeldProcesses) held_.pop_back();
  held_.insert(held_.begin(), Held{pid, std::move(pidfd), identity});
  return identity;
}

}  // namespace pomu::platform

namespace pomu::platform {

namespace {

// The process has ended (a zombie, or dead) or is gone: the state letter in /proc/PID/stat,
// after the parenthesised name (which may itself hold parentheses and spaces).
bool has_ended(std::uint32_t pid) {
  const int fd = ::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::array<char, 512> stat;
  const ssize_t n = ::read(fd, stat.data(), stat.size());
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view text(stat.data(), static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

Result<std::vector<ProcessEntry>> process_snapshot() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail(os_error(errno).context("cannot list processes"));
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    if (auto path = process_image_path(pid)) {
      std::string exe(file_name(*path));
      processes.push_back({std::move(exe), pid, std::move(*path)});
      continue;
    }
    // No program file: a kernel thread, or a process that has ended. An ended one is no
    // longer running, even while its parent has not collected it yet (a zombie keeps its
    // short name): the system's process list leaves it out.
    if (has_ended(pid)) continue;
    const int fd = ::open(proc_path(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 64> comm;
    const ssize_t n = ::read(fd, comm.data(), comm.size());
    ::close(fd);
    if (n <= 0) continue;
    std::string_view text(comm.data(), static_cast<std::size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    processes.push_back({to_valid_utf8(text), pid});
  }
  ::closedir(proc);
  return processes;
}

}  // namespace pomu::platform
