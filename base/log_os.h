#pragma once

// The few operating-system calls the logger needs, one file per system.

#include <cstdio>
#include <filesystem>

#include "base/error.h"

namespace pomu::log::detail {

bool is_terminal(std::FILE* stream);

// Opens `path` for appending (created with mode 0600 when missing), close-on-exec.
Result<std::FILE*> open_append(const std::filesystem::path& path);

}  // namespace pomu::log::detail
