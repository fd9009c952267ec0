#pragma once

// The TUN device through which the nfqueue device injects packets into the local stack, and
// the namespace settings (/proc/sys) it needs.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::ndisrd::nfq {

// The device's TUNs are "pomu-inj<n>".
inline constexpr const char* kTunPrefix = "pomu-inj";
inline constexpr const char* kAllRpFilter = "/proc/sys/net/ipv4/conf/all/rp_filter";

// Writes and reads a value under /proc/sys (per network namespace: the calling thread's).
bool write_sysctl(const std::string& path, std::string_view value);
std::string read_sysctl(const std::string& path);

// A TUN named `name`, up, with no reverse-path check, no link-local address and no transmit
// ring. Sets *lowered_rp_filter when it lowered the namespace's strict reverse-path check.
Result<UniqueFd> create_tun(const std::string& name, bool* lowered_rp_filter);

}  // namespace pomu::platform::ndisrd::nfq
