// Installing the packet-filter driver package on the service's own thread.

#include "base/log.h"
#include "platform/child_process.h"
#include "service/core.h"

namespace pomu::service {
namespace {

constexpr std::string_view kPackageFile = "pomu-filter-driver.deb";
constexpr std::string_view kMarkerFile = "driver-by-pomu";
// Success, and success with a restart pending (no restart is started).
constexpr int kInstalled = 0;
constexpr int kInstalledRestartPending = 3010;

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

}  // namespace

Result<void> Core::run_driver_installer() {
  auto package = system_.backend.download_driver();
  if (!package) return fail(package.error());
  const std::string_view bytes(reinterpret_cast<const char*>(package->data()), package->size());
  if (auto written = dir_.replace(kPackageFile, bytes); !written) return written;
  const auto package_path = (dir_.path() / kPackageFile).string();
  auto exit = platform::run_program({settings_.driver_installer, "-i", package_path},
                                    {{"DEBIAN_FRONTEND", "noninteractive"}});
  if (!exit) {
    return fail(std::move(exit.error()).context("설치 프로그램을 실행하지 못했어요"));
  }
  (void)dir_.remove(kPackageFile);
  if (exit->code == kInstalled || exit->code == kInstalledRestartPending) {
    (void)dir_.replace(kMarkerFile, "");
    return {};
  }
  return fail(fmt::format("설치 프로그램이 오류로 끝났어요. ({})", exit->code));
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
