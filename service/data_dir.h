#pragma once

// The service's data directory: a private folder (root's alone) that holds the state files,
// the log and the downloaded driver package.

#include <filesystem>

#include "platform/private_dir.h"

namespace pomu::service {

using DataDir = platform::PrivateDir;

// $ProgramData/Pomu when ProgramData is set (and not empty), else /var/lib/pomu.
std::filesystem::path data_dir_path();

}  // namespace pomu::service
