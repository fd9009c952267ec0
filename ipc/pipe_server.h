#pragma once

// The server end of the service's pipe (a local stream socket here). One thread accepts the
// clients and reads their request lines, all of them at once and without a thread for each,
// so that clients that are slow or never send anything cost a descriptor and no thread; a
// few handler threads then have the request handler answer the complete requests, write one
// reply line each and close.
//
// A local user who opens connections and stays silent cannot stall the others: the waiting
// connections are bounded per user (the peer's credentials) and in all, as are the requests
// being answered, and one user's requests take only part of the handler threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/local_socket.h"
#include "records/pipe_messages.h"

namespace pomu::ipc {

// Answers one decoded request of the local user at the other end (its credentials as the
// socket reports them); called on the handler threads, in parallel.
using RequestHandler =
    std::function<records::Response(const records::Request&, const platform::PeerCredentials&)>;

inline constexpr std::size_t kReadChunkBytes = 4'096;
// A request without a line feed is dropped once the received bytes exceed this.
inline constexpr std::size_t kMaxRequestBytes = 65'536;

// The default bounds. Descriptors held for clients: at most kMaxWaiting + kMaxAnswering.
inline constexpr std::size_t kMaxWaitingPerUser = 64;
inline constexpr std::size_t kMaxWaiting = 512;
inline constexpr std::size_t kMaxAnsweringPerUser = 256;
inline constexpr std::size_t kMaxAnswering = 1'024;
inline constexpr std::size_t kMaxHandlers = 64;
inline constexpr std::size_t kMaxHandlersPerUser = 16;

struct PipeServerOptions {
  std::filesystem::path path;
  // How long one connection may take to deliver its request line, counted from the
  // accept, and then to take its reply. Our clients send their line at once and read the
  // reply at once; the bounds only keep a silent or stuck client from holding its
  // descriptor or a handler for ever.
  std::chrono::milliseconds request_time{10'000};
  std::chrono::milliseconds reply_time{10'000};

  // Connections still waiting for their request line. A user's connections past its bound
  // are closed at once; past the total, the connection that has waited longest is closed
  // to make room.
  std::size_t max_waiting_per_user = kMaxWaitingPerUser;
  std::size_t max_waiting = kMaxWaiting;
  // Requests read and not yet answered (queued or in a handler); past either bound the new
  // one is closed at once, without a reply.
  std::size_t max_answering_per_user = kMaxAnsweringPerUser;
  std::size_t max_answering = kMaxAnswering;
  // Handler threads: started as requests arrive, up to max_handlers, of which one user's
  // requests occupy at most max_handlers_per_user; each ends after handler_idle_time
  // without work.
  std::size_t max_handlers = kMaxHandlers;
  std::size_t max_handlers_per_user = kMaxHandlersPerUser;
  std::chrono::milliseconds handler_idle_time{5'000};
  // Starts one detached handler thread running `body`; throws std::system_error when the
  // system cannot start one (then the request waits for a running handler, or is refused
  // when there is none). Empty: std::thread.
  std::function<void(std::function<void()> body)> start_thread;
};

// The defaults: the socket at ipc::pipe_path().
PipeServerOptions default_pipe_options();

// The accept loop. Returns an error when the socket cannot be set up or stops working, and
// success only once `stop` is requested (requests already in a handler are still answered;
// connections still waiting for their line, and requests not yet taken by a handler, are
// closed).
Result<void> pipe_server(RequestHandler handler, const PipeServerOptions& options,
                         std::stop_token stop = {});

// The pipe-server thread of the service: runs the accept loop on the default socket and
// ends the process with exit code 1 when it fails. One per process.
void run_pipe_server(RequestHandler handler);

// Part of every orderly stop of the service: ends the accept loop of run_pipe_server and
// waits (a few seconds at most) until it has closed its socket and removed the socket's
// name, so that clients find no service rather than a dead socket. A run_pipe_server that
// has not started listening yet never will.
void stop_pipe_server();

// Answers one complete request of `asker` on its connection: the reply line, written within
// `reply_time`; a client that has gone or does not read loses it silently.
void serve_connection(platform::LocalStream& stream, std::string_view request,
                      const platform::PeerCredentials& asker, const RequestHandler& handler,
                      std::chrono::milliseconds reply_time);

// The reply line (line feed included) for a complete request buffer of `asker`.
std::string reply_line(std::string_view request, const platform::PeerCredentials& asker,
                       const RequestHandler& handler);

}  // namespace pomu::ipc
