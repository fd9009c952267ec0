#pragma once

// The machine's package manager, as the packet-filter driver's package meets it: what dpkg's
// database says of a package, and the commands that install a package file and remove a
// package. POMU_DPKG_ROOT names a scratch root whose own database is read instead of the
// system's (tests install there with testbed/backend/dpkg-scratch-root).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace pomu::platform {

inline constexpr const char* kDpkgRootVariable = "POMU_DPKG_ROOT";
// The installer setting that stands for the machine's own package manager.
inline constexpr std::string_view kSystemInstaller = "dpkg";
// How long an installation waits while another program (unattended upgrades) holds the
// package database.
inline constexpr std::chrono::seconds kPackageLockWait{60};

enum class PackageState {
  absent,      // not in the database (or no dpkg on the machine)
  installed,   // unpacked and configured
  incomplete,  // in another state: only unpacked, half configured, half installed, …
};

PackageState package_state(std::string_view package);

// The command that installs the package file at the absolute `path`. With the system
// installer on a machine that has apt-get, apt-get: it brings missing dependencies from the
// machine's own sources, never removes a package, and waits for the database lock up to
// kPackageLockWait itself. Otherwise `<installer> -i <path>`.
std::vector<std::string> install_command(std::string_view installer, const std::string& path);

// `<installer> --purge <package>`: nothing of it stays, not even its maintainer scripts.
std::vector<std::string> remove_command(std::string_view installer, std::string_view package);

// Whether dpkg ended because another program holds its lock, so that trying again later may
// succeed.
bool package_lock_held(const ChildExit& exit);

}  // namespace pomu::platform
