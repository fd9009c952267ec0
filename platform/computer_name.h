#pragma once

// The computer's name as its owner gave it, where Windows has COMPUTERNAME.

#include <filesystem>
#include <optional>
#include <string>

namespace pomu::platform {

// The pretty host name where one is given (PRETTY_HOSTNAME of /etc/machine-info, the file
// systemd's hostnamed serves it from), else the host name; none when neither is set.
std::optional<std::string> computer_name();

// PRETTY_HOSTNAME of a machine-info file (shell-style assignments, the last one counts);
// none when the file cannot be read or gives no non-empty value.
std::optional<std::string> pretty_host_name(const std::filesystem::path& machine_info);

}  // namespace pomu::platform
