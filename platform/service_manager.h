#pragma once

// The service manager stand-in (systemd): readiness and stop notices over the sd_notify
// protocol, and the stop control, which is SIGTERM.

#include <string_view>

#include "base/error.h"

namespace pomu::platform {

// True when the service manager started this process (it passed NOTIFY_SOCKET).
bool started_by_service_manager();

// Sends one sd_notify message ("READY=1", "STOPPING=1\nEXTEND_TIMEOUT_USEC=...") to the
// socket in NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
Result<void> notify_service_manager(std::string_view message);

// The stop control. install() must run before the process starts any thread: it blocks
// SIGTERM so that every later thread inherits the block and the signal waits for wait().
class StopSignal {
 public:
  static Result<StopSignal> install();
  // Returns once SIGTERM has arrived (also one that arrived before the call).
  void wait();

 private:
  StopSignal() = default;
};

}  // namespace pomu::platform
