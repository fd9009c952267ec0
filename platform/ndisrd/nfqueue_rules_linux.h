#pragma once

// The rules of the nfqueue device, set with the system's own tools (found by their full
// path): the iptables chain that diverts an interface's outbound packets into a queue, and
// the sink that takes consumed packets into the device's TUN, where they die after their
// connection was confirmed. Leftovers of a killed process are removed by the next device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pomu::platform::ndisrd::nfq {

// The mark of packets the device consumed, which sends them into the sink.
inline constexpr std::uint32_t kConsumedMark = 0x504D5532;  // "PMU2"

// The full path of an administration tool: root's usual places, whatever PATH says.
std::optional<std::string> find_tool(std::string_view name);

// The diverting chain of a queue, "pomu-q<queue>".
std::string chain_name(std::uint16_t queue);

// Puts the chain of `queue` first in OUTPUT for packets leaving through `ifname`, after
// removing chains whose queue nobody has bound any more. `tool` is "iptables" or
// "ip6tables".
Result<void> install_rules(const char* tool, std::uint16_t queue, const std::string& ifname);
void remove_chain(const char* tool, const std::string& chain);

// The route of consumed packets into `tun` in routing table `table`, and the guard that
// drops them anywhere else; `family` is "-4" or "-6".
Result<void> install_sink(const std::string& family, const std::string& tun, std::uint16_t table);
void remove_sink(const std::string& family, std::uint16_t table);

}  // namespace pomu::platform::ndisrd::nfq
