#pragma once

// Fetching the packet-filter driver's installer package from its download sources.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "service/settings.h"

namespace pomu::service {

// The package's bytes, checked against settings.driver_sha256.
Result<std::vector<std::uint8_t>> download_driver_installer(const Settings& settings);

}  // namespace pomu::service
