#pragma once

// The engine's clock: WireGuard timers every 100 ms, probes, connection state, link assist,
// status and history every second, the network check every 3 s, housekeeping every 5 s.

#include <cstdint>

#include "engine/probes.h"

namespace pomu::engine {

struct EngineShared;

// What the metrics thread carries from one second to the next.
struct MetricsRun {
  std::uint64_t seconds = 0;  // completed per-second steps
  std::uint64_t last_tx = 0;  // totals one second earlier, for the rates
  std::uint64_t last_rx = 0;
};

// Body of the metrics thread: returns once the running flag is found clear.
void metrics_loop(EngineShared& shared);

// One per-second step at monotonic `now` and wall-clock `t_ms` (Unix milliseconds).
void metrics_second(EngineShared& shared, MetricsRun& run, Instant now, std::uint64_t t_ms);

}  // namespace pomu::engine
