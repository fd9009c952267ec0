#pragma once

// The `install-driver` verb: asks the running service to install the packet-filter driver
// and waits for the outcome by polling its state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "records/pipe_messages.h"

namespace pomu::service {

struct DriverWait {
  // One exchange with the service (ipc::pipe_request in the program).
  std::function<Result<records::Response>(const records::Request&)> request;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Returns the installed driver's version (absent when the service reports none).
Result<std::optional<std::string>> install_driver(const DriverWait& wait);

// The debug form of an optional text: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string debug_text(const std::optional<std::string>& text);

}  // namespace pomu::service
