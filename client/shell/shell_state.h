#pragma once

// What every part of the shell asks before it reports or reaches the user-interface thread:
// whether a test asked for the trace, and whether the event loop has ended.

#include <string_view>

namespace pomu::client {

// True when a test asked for the client's trace on standard error (POMU_TEST_TRACE).
bool tracing();
// One trace line "<what>: <text>" when tracing.
void trace(std::string_view what, std::string_view text);

// Set once the event loop has ended: calls from other threads no longer reach the UI thread.
bool shutting_down();
void begin_shutdown();

}  // namespace pomu::client
