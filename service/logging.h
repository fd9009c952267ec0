#pragma once

#include <cstdint>
#include <cstdio>

#include "base/error.h"
#include "service/data_dir.h"

namespace pomu::service {

// service.log is deleted at start once it has grown beyond this.
inline constexpr std::uintmax_t kMaxLogBytes = 5 * 1024 * 1024;

// Sets up the process-wide logger. Service mode: service.log in the data directory
// (deleted first when larger than kMaxLogBytes), or standard error when it cannot be
// opened. Console mode: standard error.
void init_logging(bool service_mode);

// The service-mode file rule alone: service.log in `dir`, emptied first when too large,
// opened for appending without following a link.
Result<std::FILE*> open_log_file(const DataDir& dir);

}  // namespace pomu::service
