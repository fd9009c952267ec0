#pragma once

// Full Unicode lower-case mapping of UTF-8 text, as Unicode's default case conversion
// defines it: one-to-one mappings, U+0130 to "i" + U+0307, and capital sigma to final
// sigma at the end of a word. No locale-specific rules (Turkish, Lithuanian).

#include <string>
#include <string_view>

namespace pomu::engine {

// Lower-cases UTF-8 text. Bytes that are not valid UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace pomu::engine
