#pragma once

// The TUN device through which the nfqueue device injects packets into the local stack, and
// the namespace settings (/proc/sys) it needs.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::ndisrd::nfq {

// The device's TUNs are "pomu-inj<n>".
inline constexpr const char* kTunPrefix = "pomu-inj";
// The MTU a TUN is made with: the frame limit the kernel answers for consumed packets that
// may not be fragmented ("fragmentation needed", "packet too big").
inline constexpr std::uint32_t kTunMtu = 1500;

// A TUN named `name`, up, with no link-local address and no transmit ring, whose reverse-path
// lookups take a packet's mark into account (see kInjectedMarks). Only the TUN's own
// settings change: the host's `all` and `default` stay as they are.
Result<UniqueFd> create_tun(const std::string& name);
// Sets the interface `name` up; true when it was down.
Result<bool> bring_up(const std::string& name);
// Sets the TUN's src_valid_mark to 1 again where another program changed it (the kernel
// announces no such change); true when it had to.
Result<bool> keep_src_valid_mark(const std::string& name);

}  // namespace pomu::platform::ndisrd::nfq
