#pragma once

// The IPv4 loopback address with a port, for tests and benchmarks that open sockets of
// their own.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace pomu::platform::testing {

inline sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace pomu::platform::testing
