#pragma once

// Host resolution for the backend and update connections: the system resolver first, then
// DNS over HTTPS for the backend's own domain when the system cannot resolve it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/codec.h"
#include "service/settings.h"

namespace pomu::service {

struct SocketAddress {
  engine::IpAddress ip;
  std::uint16_t port = 0;
};

// `host_port` is "host:port" ("[v6]:port" for an IPv6 literal).
Result<std::vector<SocketAddress>> resolve_host(std::string_view host_port,
                                                const Settings& settings);

}  // namespace pomu::service
