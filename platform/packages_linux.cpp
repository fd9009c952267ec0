#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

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

}  // namespace

PackageState package_state(std::string_view package) {
  std::filesystem::path admin_dir = "/var/lib/dpkg";
  if (const char* root = std::getenv(kDpkgRootVariable); root && *root) {
    admin_dir = std::filesystem::path(root) / "var/lib/dpkg";
  }
  // The service asks every few seconds; dpkg replaces its status file whole on every change,
  // so the answer is asked of dpkg again only when that file is another one.
  using Version = std::tuple<dev_t, ino_t, std::int64_t, std::int64_t, off_t>;
  struct Known {
    Version version;
    PackageState state;
  };
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Known> known;
  struct stat info {};
  // A file changed within the last seconds may change again without its time showing it
  // (timestamps are coarser than writes): that one is always asked about.
  const bool cacheable = ::stat((admin_dir / "status").c_str(), &info) == 0 &&
                         ::time(nullptr) - info.st_mtim.tv_sec > 2;
  const Version version{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                        info.st_size};
  const auto key = std::pair{admin_dir.string(), std::string(package)};
  if (cacheable) {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end() && it->second.version == version) {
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
  if (cacheable && exit) {
    std::lock_guard lock(mutex);
    known[key] = {version, state};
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
