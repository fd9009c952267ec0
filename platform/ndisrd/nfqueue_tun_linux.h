#pragma once

// The TUN device through which the nfqueue device injects packets into the local stack, and
// the namespace settings (/proc/sys) it needs.

#include <string>

#include "base/error.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::ndisrd::nfq {

// The device's TUNs are "pomu-inj<n>".
inline constexpr const char* kTunPrefix = "pomu-inj";

// A TUN named `name`, up, with no link-local address and no transmit ring, whose reverse-path
// lookups take a packet's mark into account (see kInjectedMarks). Only the TUN's own
// settings change: the host's `all` and `default` stay as they are.
Result<UniqueFd> create_tun(const std::string& name);
// Sets the interface `name` up; true when it was down.
Result<bool> bring_up(const std::string& name);

}  // namespace pomu::platform::ndisrd::nfq
