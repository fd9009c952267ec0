#include "ipc/pipe_request.h"

#include <array>

#include "platform/local_socket.h"

namespace pomu::ipc {

std::filesystem::path pipe_path() { return platform::local_socket_path(kPipeName); }

Result<records::Response> pipe_request(const records::Request& request) {
  return pipe_request(request, pipe_path());
}

Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket) {
  auto stream = platform::LocalStream::connect(socket);
  if (!stream) return fail(stream.error());

  std::string line = records::encode_request(request);
  line += '\n';
  if (auto written = stream->write_all(line); !written) return fail(written.error());

  std::string reply;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = stream->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    const auto feed = chunk.find('\n');
    reply.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
    if (feed != std::string_view::npos) break;
  }
  if (!valid_utf8(reply)) return fail("stream did not contain valid UTF-8");
  auto response = records::decode_response(std::string_view(reply));
  if (!response) return fail(response.error().to_error());
  return std::move(*response);
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace pomu::ipc
