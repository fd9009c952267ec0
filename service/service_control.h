#pragma once

// Installing and removing the service with the service manager (systemd): a unit for
// PomuService, enabled and started by systemctl.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace pomu::service {

inline constexpr const char* kServiceName = "PomuService";

// Where the unit file goes: $POMU_UNIT_DIR when set (tests), else /etc/systemd/system.
std::filesystem::path unit_dir();

// The unit's text for the program at `program`.
std::string unit_text(const std::filesystem::path& program);

// `install`: writes (or rewrites) the unit, reloads the service manager, enables the unit
// and starts it (a start that fails is ignored, as for a service that already runs).
Result<void> install_service();

using Sleep = std::function<void(std::chrono::milliseconds)>;

// `uninstall`: stops the unit, waits up to 50 × 200 ms for it to stop, disables and
// removes it.
Result<void> uninstall_service(const Sleep& sleep);

}  // namespace pomu::service
