#pragma once

// The process-per-rule switch of the nfqueue device before it set its rules over netlink,
// for bench/switch_bench.cpp only (process_rules.cpp says more).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ndisrd/nfqueue_rules_linux.h"

namespace process_rules {

using pomu::platform::ndisrd::nfq::ChainRules;

std::optional<std::string> find_tool(std::string_view name);
std::string chain_name(std::uint16_t queue);
// `tool` is "iptables" or "ip6tables"; `family` "-4" or "-6".
pomu::Result<ChainRules> install_rules(const char* tool, std::uint16_t queue,
                                       const std::string& ifname, std::uint32_t bypass_token,
                                       std::uint32_t seen_token);
void remove_chain(const char* tool, const std::string& chain);
pomu::Result<void> install_sink(const std::string& family, const std::string& tun,
                                std::uint16_t table);
void remove_sink(const std::string& family, std::uint16_t table);

}  // namespace process_rules
