// Installing the packet-filter driver package on the service's own thread.

#include "base/log.h"
#include "base/utf8.h"
#include "platform/child_process.h"
#include "platform/ndisrd/registration.h"
#include "platform/packages.h"
#include "service/core.h"

namespace pomu::service {
namespace {

constexpr std::string_view kPackageFile = "pomu-filter-driver.deb";
constexpr std::string_view kMarkerFile = "driver-by-pomu";
// Success, and success with a restart pending (no restart is started).
constexpr int kInstalled = 0;
constexpr int kInstalledRestartPending = 3010;
constexpr std::chrono::seconds kLockRetryPause{1};

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

// The end of what the installer wrote (its errors first), without surrounding white space.
std::string installer_output(const platform::ChildExit& exit) {
  constexpr std::size_t kKept = 2000;
  std::string said =
      exit.err.find_first_not_of(" \t\r\n") != std::string::npos ? exit.err : exit.out;
  const auto last = said.find_last_not_of(" \t\r\n");
  if (last == std::string::npos) return {};
  said.erase(last + 1);
  said.erase(0, said.find_first_not_of(" \t\r\n"));
  if (said.size() > kKept) said = "…" + said.substr(said.size() - kKept);
  return to_valid_utf8(said);
}

// Runs a package tool. While another program holds the package database's lock, tries again
// each second for up to kPackageLockWait. (apt-get waits by itself; it words a held lock
// otherwise, so it is not run again.)
Result<platform::ChildExit> run_package_tool(const CoreSystem& system,
                                             const std::vector<std::string>& argv) {
  const auto deadline = system.now() + platform::kPackageLockWait;
  for (bool waiting = false;; waiting = true) {
    auto exit = platform::run_program(argv, {{"DEBIAN_FRONTEND", "noninteractive"}});
    if (!exit || !platform::package_lock_held(*exit) || system.now() >= deadline) return exit;
    if (!waiting) {
      core_log()->info("another program holds the package database; waiting up to {} s",
                       platform::kPackageLockWait.count());
    }
    system.sleep(kLockRetryPause);
  }
}

}  // namespace

Result<void> Core::run_driver_installer() {
  auto package = system_.backend.download_driver();
  if (!package) return fail(package.error());
  const std::string_view bytes(reinterpret_cast<const char*>(package->data()), package->size());
  if (auto written = dir_.replace(kPackageFile, bytes); !written) return written;
  const auto package_path = (dir_.path() / kPackageFile).string();
  auto exit = run_package_tool(system_,
                               platform::install_command(settings_.driver_installer, package_path));
  if (!exit) {
    return fail(std::move(exit.error()).context("설치 프로그램을 실행하지 못했어요"));
  }
  (void)dir_.remove(kPackageFile);
  if (exit->code == kInstalled || exit->code == kInstalledRestartPending) {
    (void)dir_.replace(kMarkerFile, "");
    return {};
  }
  // The player sees the headline; the installer's own words (a held package lock, a missing
  // dependency) go to the log as its cause.
  Error failed(fmt::format("설치 프로그램이 오류로 끝났어요. ({})", exit->code));
  if (auto said = installer_output(*exit); !said.empty()) {
    failed = Error(failed.message(), {std::move(said)});
  }
  // All or nothing: a package left unpacked but unconfigured (a dependency missing) goes again,
  // so that nothing of it stays and the next request installs it afresh.
  if (system_.driver_package() == platform::PackageState::incomplete) {
    auto removed = run_package_tool(
        system_,
        platform::remove_command(settings_.driver_installer, platform::ndisrd::kDriverPackage));
    if (!removed || removed->code != 0) {
      core_log()->warn("cannot remove the unconfigured driver package: {}",
                       removed ? installer_output(*removed) : removed.error().chain());
    }
  }
  return fail(std::move(failed));
}

Result<void> Core::install_driver() {
  auto installed = run_driver_installer();
  std::lock_guard lock(driver_cache_lock_);
  driver_cache_ = DriverCache{};
  return installed;
}

void Core::install_driver_worker() {
  auto installed = install_driver();
  // Cleared before the error is recorded: a state read in between sees the installation
  // over with the previous lastError.
  driver_installing_.exchange(false);
  if (!installed) {
    core_log()->error("driver install failed: {:#}", installed.error());
    set_last_error(failure_text("설치하지 못했어요.", installed.error()));
  }
}

}  // namespace pomu::service
