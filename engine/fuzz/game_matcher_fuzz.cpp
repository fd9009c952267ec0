// Lower-casing and path matching on arbitrary bytes: no crash, valid UTF-8 stays valid,
// and lower-casing commutes with joining texts at a character boundary (which the
// folder-prefix and ".exe"-suffix tests of the matcher rely on).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/game_matcher.h"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xE0) == 0xC0 ? 2
                    : (b & 0xF0) == 0xE0 ? 3
                    : (b & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto x = static_cast<std::uint8_t>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      c = (c << 6) | (x & 0x3F);
    }
    const char32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pomu::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lower = to_lower(text);
  if (valid_utf8(text) && !valid_utf8(lower)) std::abort();

  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  while (cut < size && (data[cut] & 0xC0) == 0x80) ++cut;
  if (to_lower(text.substr(0, cut)) + to_lower(text.substr(cut)) != lower) std::abort();

  const std::string folder(text.substr(0, cut));
  const GameMatcher matcher({folder}, {std::string(text.substr(cut))});
  (void)matcher.matches(text);
  (void)normalize_exe_name(text);
  const std::string path = normalize_path(text);
  if (!path.empty() && (path.back() == '\\' || path.find('/') != std::string::npos)) std::abort();
  return 0;
}
