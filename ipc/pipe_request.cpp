#include "ipc/pipe_request.h"

#include <array>

#include "base/utf8.h"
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

}  // namespace pomu::ipc
