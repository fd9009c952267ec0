#pragma once

// IP addresses as every part of the system holds them: the engine's packet routines, the
// service's host lookups and its device records. One parser and one text form, so an
// address a user typed is taken (or refused) alike wherever it enters, and it is written
// alike in every log line.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

namespace pomu {

// An IPv4 address as its four octets in network order.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // From the address as a number (most significant byte = first octet).
  static constexpr Ipv4Address from_u32(std::uint32_t value) {
    return {{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
  }
  constexpr std::uint32_t to_u32() const {
    return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
           std::uint32_t{octets[2]} << 8 | std::uint32_t{octets[3]};
  }

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// An IPv6 address as its sixteen octets in network order.
struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};

  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// An address of either family: equal only to an address of the same family and bytes.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// An address with its port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Four decimal numbers from 0 to 255 joined by dots, without leading zeros ("010.0.0.1" is
// refused: other readers take it as octal).
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// Eight groups of up to four hexadecimal digits joined by colons, one "::" standing for a
// run of zero groups, the last two groups optionally written as an IPv4 address. No zone.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);
// Either of the two.
std::optional<IpAddress> parse_ip(std::string_view text);

}  // namespace pomu

template <>
struct std::hash<pomu::Ipv4Address> {
  std::size_t operator()(const pomu::Ipv4Address& a) const noexcept {
    return std::hash<std::uint32_t>{}(a.to_u32());
  }
};

template <>
struct std::hash<pomu::Ipv6Address> {
  std::size_t operator()(const pomu::Ipv6Address& a) const noexcept;
};

// "192.168.1.10"
template <>
struct fmt::formatter<pomu::Ipv4Address> : fmt::formatter<std::string_view> {
  auto format(const pomu::Ipv4Address& a, fmt::format_context& ctx) const -> decltype(ctx.out());
};

// The canonical text of RFC 5952: lower-case hexadecimal, the longest run of two or more
// zero groups written "::", an IPv4-mapped address as "::ffff:192.0.2.1".
template <>
struct fmt::formatter<pomu::Ipv6Address> : fmt::formatter<std::string_view> {
  auto format(const pomu::Ipv6Address& a, fmt::format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<pomu::IpAddress> : fmt::formatter<std::string_view> {
  auto format(const pomu::IpAddress& a, fmt::format_context& ctx) const -> decltype(ctx.out());
};
