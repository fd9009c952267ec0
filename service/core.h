#pragma once

// The service's one state object as the pipe server and the command line see it.
//
// Until the full core (state files, request handling, sessions) exists, start_core builds
// a placeholder that answers `state` from what exists and every other request with an
// error reply; the pipe server and the command line depend only on this interface.

#include <memory>

#include "records/messages.h"

namespace pomu::service {

class Core {
 public:
  virtual ~Core() = default;

  // Answers one request; called on each connection's thread, in parallel.
  virtual records::Response handle(const records::Request& request) = 0;

  // Orderly shutdown: ends the running session and forgets it.
  virtual void shutdown() = 0;
};

// The version the service reports.
inline constexpr const char* kServiceVersion = "0.1.0";

// Loads the core and starts its threads, the pipe server among them. `console_mode` allows
// the catalog override of the console verb.
std::shared_ptr<Core> start_core(bool console_mode);

// The placeholder core alone, without the pipe server (for tests).
std::shared_ptr<Core> make_placeholder_core();

}  // namespace pomu::service
