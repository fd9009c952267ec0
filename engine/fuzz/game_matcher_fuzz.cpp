// Lower-casing and path matching on arbitrary bytes: no crash, valid UTF-8 stays valid,
// and lower-casing commutes with joining texts at a character boundary (which the
// folder-prefix and ".exe"-suffix tests of the matcher rely on).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "engine/game_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pomu::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lower = to_lower(text);
  if (pomu::valid_utf8(text) && !pomu::valid_utf8(lower)) std::abort();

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
