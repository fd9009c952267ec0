/*
 * Reads the wall clock in milliseconds and builds the EngineSystem that asks the platform for
 * routes and makes real process owners.
 */
#include "engine/system.h"

#include <chrono>

#include "platform/routes.h"

namespace pomu::engine {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count, from a clock before 1970, becomes 0 instead of wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

EngineSystem EngineSystem::real() {
  EngineSystem system;
  system.best_interface_guid = [](Ipv4Address address) {
    return platform::best_interface_guid(address.octets);
  };
  system.make_owners = [] { return ProcessOwners(); };
  return system;
}

}  // namespace pomu::engine
