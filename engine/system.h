#pragma once

// What the engine asks of the operating system beyond the packet-filter driver: the route to
// an address, who owns a socket, the clocks. Tests replace it.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "engine/codec.h"
#include "engine/flows.h"
#include "engine/owners.h"

namespace pomu::engine {

// What the engine asks of the operating system beyond the driver, replaceable in tests.
struct EngineSystem {
  // The GUID text of the interface that routes an address (platform: best_interface_guid).
  std::function<Result<std::string>(Ipv4Address)> best_interface_guid;
  // The capture thread's process-ownership source, made when the thread starts.
  std::function<ProcessOwners()> make_owners;
  // The monotonic clock of the metrics thread: its seconds and the flow expiry.
  std::function<Instant()> now = [] { return Clock::now(); };

  static EngineSystem real();
};

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis_now();

}  // namespace pomu::engine
