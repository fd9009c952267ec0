/*
 * Holds process-wide shell flags: a trace switch read from the environment, and an atomic shutdown
 * flag that any thread may check before posting work to the UI thread.
 */
#include "client/shell/shell_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pomu::client {

bool tracing() {
  // The environment is read once, on the first call.
  static const bool on = std::getenv("POMU_TEST_TRACE") != nullptr;
  return on;
}

void trace(std::string_view what, std::string_view text) {
  if (!tracing()) return;
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

namespace {
std::atomic<bool> g_shutting_down{false};
}  // namespace

bool shutting_down() { return g_shutting_down.load(); }
void begin_shutdown() { g_shutting_down = true; }

}  // namespace pomu::client
