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

// The part of the connection mark that holds a device's bypass token: a connection carrying
// the token of the device that diverts its interface leaves without the queue (but for a
// TCP SYN without ACK). Each device draws its token afresh, so connections marked by an
// earlier device or by another one are queued (and decided) again.
inline constexpr std::uint32_t kBypassMask = 0xFFFF0000;

// The full path of an administration tool: root's usual places, whatever PATH says.
std::optional<std::string> find_tool(std::string_view name);

// The diverting chain of a queue, "pomu-q<queue>".
std::string chain_name(std::uint16_t queue);

// What a chain installed by install_rules holds beyond the queue itself.
struct ChainRules {
  // Connections that carry the bypass token leave without the queue (see install_rules).
  bool bypass = false;
  // A consumed packet given back with NF_REPEAT and kConsumedMark is dropped in the chain
  // when its connection is confirmed already, and accepted (into the sink) when it is not.
  bool consumed = false;
};

// Puts the chain of `queue` first in OUTPUT for packets leaving through `ifname`, after
// removing chains whose queue nobody has bound any more. `tool` is "iptables" or
// "ip6tables". With a `bypass_token` (inside kBypassMask, not 0) the chain also lets the
// connections that carry the token leave without the queue, and a packet given back with
// NF_REPEAT and the token in its mark (all else of its mark unchanged) puts the token on
// its connection and goes on unqueued, its mark as before. A packet given back with NF_REPEAT and `seen_token` (inside kBypassMask, not 0, not the
// bypass token) in its mark leaves the chain at once, its mark as before, and goes on
// through the rest of OUTPUT. The chain's first rules take a packet given back with
// NF_REPEAT and kConsumedMark: dropped when connection tracking has confirmed its
// connection, accepted otherwise (and routed into the sink, which confirms it). Returns
// which of the optional rules are in place (the kernel may lack the connection matches;
// the queue works without them).
Result<ChainRules> install_rules(const char* tool, std::uint16_t queue, const std::string& ifname,
                                 std::uint32_t bypass_token, std::uint32_t seen_token);
void remove_chain(const char* tool, const std::string& chain);

// The route of consumed packets into `tun` in routing table `table`, and the guard that
// drops them anywhere else; `family` is "-4" or "-6".
Result<void> install_sink(const std::string& family, const std::string& tun, std::uint16_t table);
void remove_sink(const std::string& family, std::uint16_t table);

}  // namespace pomu::platform::ndisrd::nfq
