// Catalog texts come from the backend and from a file named in the environment. The reader
// may not crash, and an accepted catalog must read back the same after writing it out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "records/catalog.h"

using namespace pomu::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = parse_catalog(text);
  if (!catalog) return 0;
  for (JsonForm form : {JsonForm::Compact, JsonForm::Pretty}) {
    std::string written = encode_json(*catalog, form);
    auto again = parse_catalog(written);
    if (!again || *again != *catalog) {
      std::fprintf(stderr, "catalog does not round-trip: %s\n", written.c_str());
      std::abort();
    }
  }
  return 0;
}
