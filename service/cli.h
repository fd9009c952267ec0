#pragma once

// The command line of pomu_service: the verb decides what the process does.
//
//   run (the default)   under the service manager; log to service.log
//   console [seconds]   the same core in the foreground, log to standard error
//   install, uninstall  add or remove the PomuService unit
//   install-driver      have the running service install the driver and wait for it
//   ctl <json>          send one request over the pipe and print the reply

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace pomu::service {

// Runs the verb in args[1] (args[0] is the program). Output goes to standard output.
Result<void> service_entry(std::span<const std::string> args);

// The process's whole life: service_entry, then "Error: " and the error with its causes on
// standard error for a failure. Returns the exit code.
int main_entry(std::span<const std::string> args);

// How a failed verb reports its error: "Error: " and the message, then each cause on a line
// of its own, outermost first.
std::string error_report(const Error& error);

// The console verb's wait: a decimal number of seconds, with an optional leading "+";
// absent or unreadable means for ever (std::nullopt).
std::optional<std::uint64_t> console_seconds(std::span<const std::string> args);

}  // namespace pomu::service
