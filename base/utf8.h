#pragma once

// UTF-8 as every part of the system checks and repairs it. Well-formed means no overlong
// forms, no surrogates and nothing above U+10FFFF. Repairing replaces each maximal invalid
// subpart with one U+FFFD (the Unicode standard's recommended practice, which lossy
// decoders commonly follow): a truncated sequence is one replacement, a byte that can start
// nothing is one replacement.

#include <cstddef>
#include <string>
#include <string_view>

namespace pomu {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The first step through `bytes` (not empty): a well-formed character, or else the maximal
// invalid subpart there (at least one byte), which one U+FFFD replaces.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view bytes);

// True when `bytes` are well-formed UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace pomu
