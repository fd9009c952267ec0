/*
 * Copies bytes to UTF-8 in one pass: a well-formed sequence is copied whole, and each lead byte,
 * together with whatever valid start of its sequence follows it, becomes one replacement.
 */
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace pomu::platform {

std::string to_valid_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    // Continuation bytes needed and the range allowed for the first of them (which rules
    // out overlong forms, surrogates and code points above U+10FFFF).
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t end = i + 1;
    // Stray continuation bytes, leads 0xC0 and 0xC1, and leads above 0xF4 need no continuation
    // bytes, so each of them becomes one replacement on its own.
    bool complete = need > 0;
    // The scan stops at the first bad byte, and the next pass reads that byte again as a lead: E0
    // 80 fails at 80 (below A0), which gives two replacements, one for E0 and one for 80.
    for (std::size_t k = 0; k < need; ++k, ++end) {
      if (end >= bytes.size() || static_cast<std::uint8_t>(bytes[end]) < low ||
          static_cast<std::uint8_t>(bytes[end]) > high) {
        complete = false;
        break;
      }
      low = 0x80;
      high = 0xBF;
    }
    out.append(complete ? bytes.substr(i, end - i) : kReplacement);
    i = end;
  }
  return out;
}

}  // namespace pomu::platform
