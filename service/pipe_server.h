#pragma once

// The server end of the service's pipe (a local stream socket here): one thread accepts,
// each connection gets a thread of its own that reads one request line, has the core
// answer it, writes one reply line and closes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/local_socket.h"
#include "service/core.h"

namespace pomu::service {

inline constexpr std::size_t kReadChunkBytes = 4'096;
// A request without a line feed is dropped once the received bytes exceed this.
inline constexpr std::size_t kMaxRequestBytes = 65'536;

struct PipeServerOptions {
  std::filesystem::path path;
  // How long one connection may take to deliver its request line, counted from the
  // accept, and then to take its reply. Our clients send their line at once and read the
  // reply at once; the bounds only keep a silent or stuck client from holding its thread
  // for ever.
  std::chrono::milliseconds request_time{10'000};
  std::chrono::milliseconds reply_time{10'000};
};

// The defaults: the socket at ipc::pipe_path().
PipeServerOptions default_pipe_options();

// The accept loop. Returns an error when the socket cannot be set up or stops working, and
// success only once `stop` is requested (connections already handed over finish on their
// own threads).
Result<void> pipe_server(std::shared_ptr<Core> core, const PipeServerOptions& options,
                         std::stop_token stop = {});

// The pipe-server thread of the service: runs the accept loop on the default socket and
// ends the process with exit code 1 when it fails. One per process.
void run_pipe_server(std::shared_ptr<Core> core);

// Part of every orderly stop of the service: ends the accept loop of run_pipe_server and
// waits (a few seconds at most) until it has closed its socket and removed the socket's
// name, so that clients find no service rather than a dead socket. A run_pipe_server that
// has not started listening yet never will.
void stop_pipe_server();

// One connection, from its hand-over to its close.
void serve_connection(platform::LocalStream stream, std::shared_ptr<Core> core,
                      const PipeServerOptions& options);

// The reply line (line feed included) for a complete request buffer.
std::string reply_line(std::string_view request, Core& core);

}  // namespace pomu::service
