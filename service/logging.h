#pragma once

#include <cstdint>
#include <filesystem>

namespace pomu::service {

// service.log is deleted at start once it has grown beyond this.
inline constexpr std::uintmax_t kMaxLogBytes = 5 * 1024 * 1024;

// Sets up the process-wide logger. Service mode: service.log in the data directory
// (deleted first when larger than kMaxLogBytes), or standard error when it cannot be
// opened. Console mode: standard error.
void init_logging(bool service_mode);

// The service-mode file rule alone: prepares `dir` and returns the log file's path.
std::filesystem::path prepare_log_file(const std::filesystem::path& dir);

}  // namespace pomu::service
