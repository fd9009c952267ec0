/*
 * Checks valid_utf8 and to_valid_utf8 against one table. Well-formed text passes unchanged, and
 * each maximal invalid subpart becomes exactly one U+FFFD.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pomu {
namespace {

// Each case is checked both ways: whether it is valid, and what repairing it gives (itself
// when valid).
TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    const char* what;
    std::string input;
    std::string repaired;
  };
  const std::string r(kReplacementCharacter);
  // In the overlong three-byte case, the lead needs a second byte of at least A0, so the lead
  // alone is one invalid step. Then 80 and AF are stray continuations, one replacement each, three
  // in all.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "plain", "plain"},
      {"Hangul path kept", "/home/\xED\x94\x8C\xEB\xA0\x88\xEC\x9D\xB4\xEC\x96\xB4",
       "/home/\xED\x94\x8C\xEB\xA0\x88\xEC\x9D\xB4\xEC\x96\xB4"},
      {"four-byte sequence kept", "\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
      {"highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"byte never valid",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"bad continuation", "\xC3\x28", r + "("},
      {"truncated sequence is one replacement", "\xE2\x82z", r + "z"},
      {"truncated at the end", "x\xE2\x82", "x" + r},
      {"truncated four-byte sequence", "\xF0\x9F\x8E", r},
      {"overlong form: lead and continuation apart", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired) << c.what;
    // Valid exactly when repair changes nothing.
    EXPECT_EQ(valid_utf8(c.input), c.input == c.repaired) << c.what;
  }
}

}  // namespace
}  // namespace pomu
