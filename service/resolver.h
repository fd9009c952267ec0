#pragma once

// Host resolution for the backend and update connections: the system resolver first, then
// DNS over HTTPS for the backend's own domain when the system cannot resolve it.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "service/settings.h"

namespace pomu::service {

// Whether `host_port` is a "host:port" the resolver takes: a host of 1 to 253 characters,
// then after the last ":" a port from 1 to 65535 (decimal, an optional leading "+").
bool is_host_port(std::string_view host_port);

// The system's "host:port" lookup: an IP literal with a port ("1.2.3.4:80", "[::1]:80") is
// taken as it is, any other host goes to getaddrinfo.
using SystemLookup = std::function<Result<std::vector<SocketAddress>>(std::string_view host_port)>;
Result<std::vector<SocketAddress>> system_lookup(std::string_view host_port);

// `host_port` is "host:port" ("[v6]:port" for an IPv6 literal). Blocking, no state, no cache.
Result<std::vector<SocketAddress>> resolve_host(std::string_view host_port,
                                                const Settings& settings);
// The same with another system lookup (tests make it fail for the backend's names).
Result<std::vector<SocketAddress>> resolve_host(std::string_view host_port,
                                                const Settings& settings,
                                                const SystemLookup& lookup);

// The host-name resolver installed in the backend and update agents: for each "host:port"
// the agent must reach, resolve_host of that text (the agent keeps checking TLS names
// against the host name).
class DohResolver {
 public:
  explicit DohResolver(Settings settings, SystemLookup lookup = system_lookup)
      : settings_(std::move(settings)), lookup_(std::move(lookup)) {}

  Result<std::vector<SocketAddress>> operator()(std::string_view host_port) const {
    return resolve_host(host_port, settings_, lookup_);
  }

 private:
  Settings settings_;
  SystemLookup lookup_;
};

}  // namespace pomu::service
