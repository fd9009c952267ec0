#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/packages.h"

namespace pomu::platform {
namespace {

// dpkg's exit code when it could not take a lock ("… lock was locked by another process",
// older releases "… is locked by another process").
constexpr int kDpkgLockedCode = 2;

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const auto file = std::filesystem::path(dir) / program;
    if (::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One file as stat() sees it: another file, or the same one written again, differs in one of
// these.
using FileVersion = std::tuple<dev_t, ino_t, std::int64_t, std::int64_t, off_t>;

FileVersion file_version(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

// A file changed within the last seconds may change again without its time showing it
// (timestamps are coarser than writes): an answer read from it is not kept.
bool settled(const struct stat& info, std::time_t now) { return now - info.st_mtim.tv_sec > 2; }

// What dpkg reads a package's state from: the status file, and the journal in updates/ (one
// file per change not yet folded into the status file, in the status file's format). A dpkg
// that was killed leaves its journal behind with the status file as it was, and every reader
// (dpkg-query among them) applies the journal over the status file until the next dpkg run
// that may write folds it in.
struct DatabaseVersion {
  FileVersion status;
  FileVersion journal_dir;
  std::vector<std::pair<std::string, FileVersion>> journal;  // by name
  bool operator==(const DatabaseVersion&) const = default;
};

// The database's version, or nullopt when an answer read from it now may not be kept: a file
// of it missing, unreadable or changed too recently, or the journal changing while it is read.
std::optional<DatabaseVersion> database_version(const std::filesystem::path& admin_dir) {
  const std::time_t now = ::time(nullptr);
  DatabaseVersion version;
  struct stat info {};
  if (::stat((admin_dir / "status").c_str(), &info) != 0 || !settled(info, now)) {
    return std::nullopt;
  }
  version.status = file_version(info);

  const int dir_fd = ::open((admin_dir / "updates").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    // No journal directory at all is a journal without entries; anything else is unknown.
    if (errno != ENOENT) return std::nullopt;
    return version;
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return std::nullopt;
  }
  // The directory itself changes with every entry added, renamed or removed: one changed just
  // now may still be changing under the listing.
  bool known = ::fstat(dir_fd, &info) == 0 && settled(info, now);
  if (known) version.journal_dir = file_version(info);
  // Every entry counts, dpkg's numbered ones and the one it is writing (tmp.i) alike: a
  // stray file only costs another question to dpkg when it changes.
  while (known) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      known = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // dpkg removes journal entries as it folds them in: one gone between the listing and
    // here makes the answer unknown, not the entry absent.
    known = ::fstatat(dir_fd, entry->d_name, &info, 0) == 0 && settled(info, now);
    if (known) version.journal.emplace_back(std::string(name), file_version(info));
  }
  ::closedir(dir);
  if (!known) return std::nullopt;
  std::sort(version.journal.begin(), version.journal.end());
  return version;
}

}  // namespace

PackageState package_state(std::string_view package) {
  std::filesystem::path admin_dir = "/var/lib/dpkg";
  if (const char* root = std::getenv(kDpkgRootVariable); root && *root) {
    admin_dir = std::filesystem::path(root) / "var/lib/dpkg";
  }
  // The service asks every few seconds: the answer is asked of dpkg again only when what dpkg
  // reads it from is another: the status file (dpkg replaces it whole on every change) or the
  // journal beside it (a dpkg killed halfway leaves it, with the status file unchanged).
  struct Known {
    DatabaseVersion version;
    PackageState state;
  };
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Known> known;
  const std::optional<DatabaseVersion> version = database_version(admin_dir);
  const auto key = std::pair{admin_dir.string(), std::string(package)};
  if (version) {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end() && it->second.version == *version) {
      return it->second.state;
    }
  }

  std::vector<std::string> argv = {"dpkg-query"};
  if (admin_dir != "/var/lib/dpkg") argv.push_back("--admindir=" + admin_dir.string());
  argv.insert(argv.end(), {"-W", "-f=${Status}", std::string(package)});
  auto exit = run_program(argv);
  PackageState state = PackageState::incomplete;
  if (!exit || exit->code != 0) {
    state = PackageState::absent;
  } else if (exit->out.ends_with(" not-installed")) {
    state = PackageState::absent;
  } else if (exit->out.ends_with(" ok installed")) {
    // "want flag state": installed only as "… ok installed" ("hold ok installed" too).
    state = PackageState::installed;
  }
  if (version && exit) {
    std::lock_guard lock(mutex);
    known[key] = {*version, state};
  }
  return state;
}

std::vector<std::string> install_command(std::string_view installer, const std::string& path) {
  if (installer == kSystemInstaller && on_path("apt-get")) {
    const std::string lock_wait = "DPkg::Lock::Timeout=" + std::to_string(kPackageLockWait.count());
    return {"apt-get", "install", "-y", "--no-remove", "-o", lock_wait, path};
  }
  return {std::string(installer), "-i", path};
}

std::vector<std::string> remove_command(std::string_view installer, std::string_view package) {
  return {std::string(installer), "--purge", std::string(package)};
}

bool package_lock_held(const ChildExit& exit) {
  return exit.code == kDpkgLockedCode &&
         exit.err.find("locked by another process") != std::string::npos;
}

}  // namespace pomu::platform
