/*
 * Parses and prints IPv4 and IPv6 addresses. The parsers walk the text once and return nullopt at
 * the first thing out of form; parse_ipv6 collects up to eight groups, notes where "::" stood and
 * widens them afterwards. Each formatter builds its text locally and hands it to the string_view
 * formatter, so width and alignment apply to the whole address.
 */
#include "base/ip_address.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pomu {

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  Ipv4Address address;
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are read per octet, so "1234.0.0.0" stops after 123 and fails at the
    // dot check below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // A lone "0" passes; "00" or "01" fail on the leading-zero test.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address.octets[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

namespace {

std::optional<std::uint16_t> parse_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

}  // namespace

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in groups
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (text.starts_with(':')) {
    return std::nullopt;
  }
  // The text may run out only right after "::", as in "1::" or "::" itself; any other end comes
  // from a last group with no colon after it.
  while (!(gap && i == text.size())) {
    if (i >= text.size()) return std::nullopt;  // a single ':' at the end
    const std::size_t colon = text.find(':', i);
    const std::string_view piece =
        text.substr(i, colon == std::string_view::npos ? colon : colon - i);
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(piece);
      if (!v4 || count > 6) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(v4->octets[0] << 8 | v4->octets[1]);
      groups[count++] = static_cast<std::uint16_t>(v4->octets[2] << 8 | v4->octets[3]);
      break;
    }
    const auto group = parse_group(piece);
    if (!group || count == 8) return std::nullopt;
    groups[count++] = *group;
    if (colon == std::string_view::npos) break;
    i = colon + 1;
    // A colon right after a colon marks "::"; gap records how many groups came before it, and a
    // second "::" is refused.
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++i;
    }
  }
  // "::" stands for at least one zero group.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  // The groups after the gap move to the end and the hole is zeroed: "1::2" gives groups [1,2],
  // gap 1, count 2, so 2 moves to groups[7] and groups[1..6] become 0.
  if (gap) {
    std::copy_backward(groups.begin() + static_cast<std::ptrdiff_t>(*gap),
                       groups.begin() + static_cast<std::ptrdiff_t>(count), groups.end());
    std::fill_n(groups.begin() + static_cast<std::ptrdiff_t>(*gap), 8 - count, 0);
  }
  Ipv6Address address;
  for (std::size_t g = 0; g < 8; ++g) {
    address.octets[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    address.octets[2 * g + 1] = static_cast<std::uint8_t>(groups[g]);
  }
  return address;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return *v4;
  if (auto v6 = parse_ipv6(text)) return *v6;
  return std::nullopt;
}

}  // namespace pomu

// The halves are read in machine order, which agrees within one process; multiplying the low half
// before the xor keeps the two halves from being interchangeable.
std::size_t std::hash<pomu::Ipv6Address>::operator()(const pomu::Ipv6Address& a) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, a.octets.data(), 8);
  std::memcpy(&low, a.octets.data() + 8, 8);
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E37'79B9'7F4A'7C15ull));
}

auto fmt::formatter<pomu::Ipv4Address>::format(const pomu::Ipv4Address& a,
                                               fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  char text[16];
  const auto end = fmt::format_to_n(text, sizeof text, "{}.{}.{}.{}", a.octets[0], a.octets[1],
                                    a.octets[2], a.octets[3]);
  return formatter<std::string_view>::format(std::string_view(text, end.size), ctx);
}

auto fmt::formatter<pomu::Ipv6Address>::format(const pomu::Ipv6Address& a,
                                               fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(a.octets[2 * i] << 8 | a.octets[2 * i + 1]);
  }
  fmt::memory_buffer out;
  // Five zero groups then ffff mark an IPv4-mapped address, printed with its last four octets in
  // dotted form.
  const bool v4_mapped =
      std::all_of(groups, groups + 5, [](auto g) { return g == 0; }) && groups[5] == 0xFFFF;
  if (v4_mapped) {
    fmt::format_to(std::back_inserter(out), "::ffff:{}.{}.{}.{}", a.octets[12], a.octets[13],
                   a.octets[14], a.octets[15]);
  } else {
    // The first longest run of two or more zero groups becomes "::".
    int best_start = -1, best_len = 1;
    // best_len starts at 1 and must be exceeded strictly, so single zeros stay "0" and the first
    // of equal runs wins: 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_len) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        fmt::format_to(std::back_inserter(out), "::");
        i += best_len - 1;
        continue;
      }
      // No colon goes right after "::", which already ends in one.
      if (i > 0 && i != best_start + best_len) out.push_back(':');
      fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    }
  }
  return formatter<std::string_view>::format(std::string_view(out.data(), out.size()), ctx);
}

auto fmt::formatter<pomu::IpAddress>::format(const pomu::IpAddress& a,
                                             fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  fmt::memory_buffer out;
  std::visit([&](const auto& address) { fmt::format_to(std::back_inserter(out), "{}", address); },
             a);
  return formatter<std::string_view>::format(std::string_view(out.data(), out.size()), ctx);
}
