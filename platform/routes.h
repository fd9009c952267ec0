#pragma once

// Routes and interfaces as the engine sees them: which interface carries the route to an
// address, named by the interface's GUID text in the Windows registry form
// ("{0F1E2D3C-4B5A-5978-8796-A5B4C3D2E1F0}", 38 characters, upper-case hexadecimal).
//
// Linux interfaces have no GUID, so one is derived: a name-based UUID (version 5, SHA-1,
// RFC 9562) over the interface's name and hardware address. It depends on nothing that
// changes while the interface exists (not the index, not the addresses or routes), so the
// adapter list and every later route query give the same text for it, and a network check
// that compares texts notices the route moving to another interface. A recreated interface
// with the same name and MAC (a reboot) keeps its GUID, as a Windows adapter does.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pomu::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;
using MacAddress = std::array<std::uint8_t, 6>;

// The GUID text of the interface through which the system routes `address`.
// Errors: "no route to {} (error {})" with the address and the system's error number;
// "interface lookup failed" with the system error as its cause.
Result<std::string> best_interface_guid(Ipv4Address address);

// The GUID text for an interface of this name and hardware address (empty when it has none).
std::string interface_guid(std::string_view name, std::span<const std::uint8_t> hardware);

struct InterfaceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::vector<std::uint8_t> hardware;  // 6 bytes on Ethernet, empty on TUN and the like
  std::uint32_t mtu = 0;
  bool loopback = false;
  bool up = false;
  std::string guid;  // interface_guid(name, hardware)
};

// Every interface of this network namespace, by index.
Result<std::vector<InterfaceInfo>> list_interfaces();
Result<InterfaceInfo> interface_by_index(std::uint32_t index);

// The hardware address of the default gateway reached through the interface (IPv4 when
// `ipv6` is false), from the neighbour table; absent with no default route through it or no
// neighbour entry for the gateway.
Result<std::optional<MacAddress>> gateway_mac(std::uint32_t index, bool ipv6);

}  // namespace pomu::platform
