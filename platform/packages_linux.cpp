#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
  std::vector<std::string> argv = {"dpkg-query"};
  if (const char* root = std::getenv(kDpkgRootVariable); root && *root) {
    argv.push_back("--admindir=" + (std::filesystem::path(root) / "var/lib/dpkg").string());
  }
  argv.insert(argv.end(), {"-W", "-f=${Status}", std::string(package)});
  auto exit = run_program(argv);
  if (!exit || exit->code != 0) return PackageState::absent;
  // "want flag state": installed only as "… ok installed" ("hold ok installed" too).
  const std::string& status = exit->out;
  if (status.ends_with(" not-installed")) return PackageState::absent;
  if (status.ends_with(" ok installed")) return PackageState::installed;
  return PackageState::incomplete;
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
