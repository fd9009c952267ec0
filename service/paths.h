#pragma once

#include <filesystem>

namespace pomu::service {

// The service's data directory: $ProgramData/Pomu when ProgramData is set, else
// /var/lib/pomu.
std::filesystem::path data_dir();

// Creates the data directory with its parents when missing and restricts it to its owner
// (0700). Errors are ignored: whoever opens a file in it reports them.
void ensure_data_dir();

}  // namespace pomu::service
