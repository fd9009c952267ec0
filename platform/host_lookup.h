#pragma once

// The system resolver: every address of a host name, as the operating system's own lookup
// finds them (hosts file, DNS, whatever the machine is set up with).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace pomu::platform {

// IPv4 and IPv6 addresses of `host`, in the order the system gives them. Blocking.
Result<std::vector<IpAddress>> lookup_host(const std::string& host);

}  // namespace pomu::platform
