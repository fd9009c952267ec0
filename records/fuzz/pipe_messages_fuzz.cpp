// Pipe messages from outside: a request line or a reply line. Neither reader may crash, and
// whatever either accepts must come back unchanged through its writer and reader.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "records/pipe_messages.h"

using namespace pomu::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  if (auto request = decode_request(bytes)) {
    std::string text = encode_request(*request);
    auto again = decode_request(text);
    if (!again || *again != *request) {
      std::fprintf(stderr, "request does not round-trip: %s\n", text.c_str());
      std::abort();
    }
  }

  if (auto response = decode_response(bytes)) {
    for (JsonForm form : {JsonForm::Compact, JsonForm::Pretty}) {
      std::string text = encode_response(*response, form);
      auto again = decode_response(text);
      if (!again || *again != *response) {
        std::fprintf(stderr, "response does not round-trip: %s\n", text.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
