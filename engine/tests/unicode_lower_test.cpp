#include "engine/unicode_lower.h"

#include <gtest/gtest.h>

#include <string>

namespace pomu::engine {
namespace {

TEST(UnicodeLower, FullMappingWithFinalSigma) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Game.EXE", "game.exe"},
      {"ÉCHO ÀÖØÞ", "écho àöøþ"},
      {"ŸĀĂ", "ÿāă"},  // Latin Extended: pairs and an odd one out
      {"ΑΘΉΝΑ", "αθήνα"},
      {"ΟΔΟΣ", "οδος"},  // a word-final capital sigma becomes ς
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"ΟΔΟΣ.EXE", "οδοσ.exe"},  // "." is skipped when looking ahead: not final
      {"Σ", "σ"},                // nothing cased before it
      {"İSTANBUL", "i̇stanbul"},  // U+0130 lowers to i + combining dot above
      {"ДОТА", "дота"},
      {"ＡＢＣ", "ａｂｃ"},  // fullwidth
      {"𐐀𐐁", "𐐨𐐩"},          // Deseret, outside the basic plane
      {"배틀그라운드.exe", "배틀그라운드.exe"},
      {std::string("A\xFF"
                   "B\xC3",
                   4),
       std::string("a\xFF"
                   "b\xC3",
                   4)},                                                    // bad bytes stay
      {std::string("\xED\xA0\x80Z", 4), std::string("\xED\xA0\x80z", 4)},  // a surrogate too
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pomu::engine
