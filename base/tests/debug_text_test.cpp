#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace pomu {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a \"b\"\n", R"("a \"b\"\n")"},
      {"back\\slash\r\t", R"("back\\slash\r\t")"},
      {"nul\0!"sv, R"("nul\0!")"},
      {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
      // C1 controls: NEL (a line break to some terminals), CSI, and the range's ends.
      {"next\u0085line", R"("next\u{85}line")"},
      {"\u0080\u009b\u009f", R"("\u{80}\u{9b}\u{9f}")"},
      // Printable text around the C1 range stays as it is.
      {"\u00a0\u00e9 게임", "\"\u00a0\u00e9 게임\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace pomu
