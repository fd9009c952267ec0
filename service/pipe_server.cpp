#include "service/pipe_server.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "ipc/pipe_request.h"

namespace pomu::service {

PipeServerOptions default_pipe_options() { return PipeServerOptions{.path = ipc::pipe_path()}; }

std::string reply_line(std::string_view request, Core& core) {
  auto decoded = records::decode_request(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  records::Response response = decoded
                                   ? core.handle(*decoded)
                                   : records::Response(records::response::Error{"invalid request"});
  std::string line = records::encode_response(response, records::JsonForm::Compact);
  line += '\n';
  return line;
}

void serve_connection(platform::LocalStream stream, std::shared_ptr<Core> core,
                      const PipeServerOptions& options) {
  const auto request_deadline = std::chrono::steady_clock::now() + options.request_time;
  std::string request;
  std::array<char, kReadChunkBytes> chunk{};
  for (;;) {
    auto n = stream.read(chunk, request_deadline);
    if (!n || *n == 0) return;  // failed, timed out or closed before a line feed: no reply
    // Earlier chunks held no line feed, so searching the new one searches the whole buffer.
    const bool complete = std::string_view(chunk.data(), *n).find('\n') != std::string_view::npos;
    request.append(chunk.data(), *n);
    if (complete) break;
    if (request.size() > kMaxRequestBytes) return;
  }
  const std::string reply = reply_line(request, *core);
  // A client that has gone or stopped reading loses its reply silently.
  (void)stream.write_all(reply, std::chrono::steady_clock::now() + options.reply_time);
  // Closing needs no flush: the reply already sits in the client's receive queue.
}

Result<void> pipe_server(std::shared_ptr<Core> core, const PipeServerOptions& options,
                         std::stop_token stop) {
  auto listener = platform::LocalListener::listen(options.path);
  if (!listener) return fail(fmt::format("cannot create the pipe: {:#}", listener.error()));
  std::stop_callback wake(stop, [&] { listener->shutdown(); });
  log::get("pomu_service")->debug("pipe server listening on {}", options.path.string());

  for (;;) {
    auto stream = listener->accept();
    if (stop.stop_requested()) return {};
    if (!stream) {
      if (stream.error().fatal) {
        return fail(stream.error().error.context("cannot accept a connection"));
      }
      // One client's trouble, or a passing shortage of descriptors or memory: pause a
      // little so a shortage does not turn the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A thread that cannot be started throws, which ends the process: a broken invariant.
    std::thread(serve_connection, std::move(*stream), core, options).detach();
  }
}

namespace {

// The process's pipe-server thread, as stop_pipe_server() finds it.
struct ProcessPipeServer {
  std::mutex mutex;
  std::condition_variable ended;
  std::stop_source stop;
  bool running = false;
};

ProcessPipeServer& process_pipe_server() {
  static ProcessPipeServer server;
  return server;
}

}  // namespace

void run_pipe_server(std::shared_ptr<Core> core) {
  auto& server = process_pipe_server();
  {
    std::lock_guard lock(server.mutex);
    if (server.stop.stop_requested()) return;
    server.running = true;
  }
  auto result = pipe_server(std::move(core), default_pipe_options(), server.stop.get_token());
  {
    std::lock_guard lock(server.mutex);
    server.running = false;
  }
  server.ended.notify_all();
  if (result) return;
  log::get("pomu_service")->error("pipe server stopped: {:#}", result.error());
  // The service manager answers exit code 1 with a restart. Other threads are still
  // running, so no static destructors; every log line is already flushed.
  std::_Exit(1);
}

void stop_pipe_server() {
  auto& server = process_pipe_server();
  std::unique_lock lock(server.mutex);
  server.stop.request_stop();
  // Bounded: a stop must not hang on a loop that does not answer.
  server.ended.wait_for(lock, std::chrono::seconds(5), [&] { return !server.running; });
}

}  // namespace pomu::service
