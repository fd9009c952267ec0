/*
 * Chooses where log lines go. In service mode they go to an append-only service.log in the data
 * directory, which is reset when too large; if it cannot be opened they go to standard error. In
 * console mode they go to standard error.
 */
#include "service/logging.h"

#include <spdlog/spdlog.h>

#include "base/log.h"

namespace pomu::service {

Result<std::FILE*> open_log_file(const DataDir& dir) {
  constexpr std::string_view kName = "service.log";
  // If the size cannot be read, the removal is skipped. A failed removal is ignored and the old
  // file is appended to.
  if (auto size = dir.size(kName); size && *size > kMaxLogBytes) (void)dir.remove(kName);
  return dir.open_append(kName);
}

void init_logging(bool service_mode) {
  std::optional<Error> failure;
  if (service_mode) {
    const auto dir = DataDir::open(data_dir_path());
    if (auto stream = open_log_file(dir)) {
      log::to_stream(*stream);
    } else {
      log::to_stderr();
      failure = stream.error();
    }
  } else {
    log::to_stderr();
  }
  spdlog::set_default_logger(log::get("pomu_service"));
  if (failure) log::get("pomu_service")->warn("cannot log to a file: {:#}", *failure);
}

}  // namespace pomu::service
