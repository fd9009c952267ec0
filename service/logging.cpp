#include "service/logging.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "base/log.h"
#include "service/paths.h"

namespace pomu::service {

std::filesystem::path prepare_log_file(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const auto path = dir / "service.log";
  const auto size = std::filesystem::file_size(path, ignored);
  if (!ignored && size > kMaxLogBytes) std::filesystem::remove(path, ignored);
  return path;
}

void init_logging(bool service_mode) {
  if (service_mode) {
    ensure_data_dir();
    if (!log::to_file(prepare_log_file(data_dir()))) log::to_stderr();
  } else {
    log::to_stderr();
  }
  spdlog::set_default_logger(log::get("pomu_service"));
}

}  // namespace pomu::service
