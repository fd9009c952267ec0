#include "records/pipe_messages.h"

namespace pomu::records {

std::string encode_request(const Request& request) { return encode_json(request); }

Decoded<Request> decode_request(std::string_view text) { return decode_json<Request>(text); }

Decoded<Request> decode_request(std::span<const std::uint8_t> bytes) {
  return decode_json<Request>(as_text(bytes));
}

std::string encode_response(const Response& response, JsonForm form) {
  JsonWriter writer(form);
  // A history reply of a long session is large; grow once instead of a dozen times.
  if (const auto* history = std::get_if<response::History>(&response)) {
    writer.reserve(64 + history->samples.size() * 160);
  }
  write_value(writer, response);
  return writer.take();
}

Decoded<Response> decode_response(std::string_view text) { return decode_json<Response>(text); }

Decoded<Response> decode_response(std::span<const std::uint8_t> bytes) {
  return decode_json<Response>(as_text(bytes));
}

}  // namespace pomu::records
