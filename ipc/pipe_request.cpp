#include "ipc/pipe_request.h"

#include <array>
#include <cerrno>

#include "base/utf8.h"
#include "platform/local_socket.h"

namespace pomu::ipc {

using namespace std::chrono_literals;

std::filesystem::path pipe_path() { return platform::local_socket_path(kPipeName); }

std::chrono::milliseconds exchange_time(const records::Request& request) {
  namespace r = records::request;
  return std::visit(
      [](const auto& variant) -> std::chrono::milliseconds {
        using R = std::decay_t<decltype(variant)>;
        // One backend call is bounded by the service at 15 s; login waits for the catalog
        // download after it.
        if constexpr (std::is_same_v<R, r::Login>) return 35s;
        if constexpr (std::is_same_v<R, r::Signup> || std::is_same_v<R, r::RefreshCatalog>) {
          return 20s;
        }
        // A start waits for the supervisor's round, then resolves the node; a folder search
        // reads up to 4000 folders.
        if constexpr (std::is_same_v<R, r::Start> || std::is_same_v<R, r::SetGamePath>) return 30s;
        // Stopping takes the session's lock, which the supervisor holds through its pauses.
        if constexpr (std::is_same_v<R, r::Stop> || std::is_same_v<R, r::Forget>) return 15s;
        if constexpr (std::is_same_v<R, r::InstallDriver>) return 10s;
        return 5s;
      },
      request);
}

Result<records::Response> pipe_request(const records::Request& request) {
  return pipe_request(request, Clock::now() + exchange_time(request));
}

Result<records::Response> pipe_request(const records::Request& request,
                                       Clock::time_point deadline) {
  return pipe_request(request, pipe_path(), deadline);
}

Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket) {
  return pipe_request(request, socket, Clock::now() + exchange_time(request));
}

Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket,
                                       Clock::time_point deadline) {
  auto stream = platform::LocalStream::connect(socket);
  if (!stream) return fail(stream.error());
  // The stream's own time-out text, as the system would word it for the page.
  auto failure = [&](Error error) {
    return Clock::now() >= deadline ? fail(os_error(ETIMEDOUT)) : fail(std::move(error));
  };

  std::string line = records::encode_request(request);
  line += '\n';
  if (auto written = stream->write_all(line, deadline); !written) return failure(written.error());

  std::string reply;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = stream->read(buffer, deadline);
    if (!n) return failure(n.error());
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
