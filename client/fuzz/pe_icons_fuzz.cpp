// Program files are read from wherever the user's games are installed. The icon reader may
// not crash or read outside the file, and what it returns must lie inside the file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/pe_icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  (void)pomu::client::is_pe_file(file);
  auto icon = pomu::client::read_pe_icon(file);
  if (!icon) return 0;
  if (icon->data.size() > size) std::abort();
  auto ico = pomu::client::icon_file(*icon);
  if (ico.size() != icon->data.size() + 22) std::abort();
  return 0;
}
