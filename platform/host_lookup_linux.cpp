/*
 * Resolves a host name with getaddrinfo and returns each IPv4 or IPv6 address it reports, in its
 * order; other families are skipped.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/host_lookup.h"

namespace pomu::platform {

Result<std::vector<IpAddress>> lookup_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks for one socket type, so each address comes back once rather than once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return fail(fmt::format("failed to lookup address information: {}", gai_strerror(status)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      Ipv4Address v4;
      std::memcpy(v4.octets.data(), &reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr, 4);
      out.push_back(v4);
    } else if (at->ai_family == AF_INET6) {
      Ipv6Address v6;
      std::memcpy(v6.octets.data(), &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
      out.push_back(v6);
    }
  }
  // Freed only after the addresses were copied out.
  freeaddrinfo(found);
  return out;
}

}  // namespace pomu::platform
