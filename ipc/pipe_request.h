#pragma once

// The client side of one exchange with the service: a fresh connection to the service's
// socket, one compact request line out, one reply line back, all before a deadline.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "records/pipe_messages.h"

namespace pomu::ipc {

using Clock = std::chrono::steady_clock;

// The name of the service's socket inside the run directory (the pipe's name).
inline constexpr std::string_view kPipeName = "pomu-service";

// The service's socket: kPipeName in platform::local_socket_dir().
std::filesystem::path pipe_path();

// How long one exchange of `request` may take: a few seconds for what the service answers
// from memory, longer where its work waits for the backend, the session's lock or a folder
// search. A service past this is taken as unreachable.
std::chrono::milliseconds exchange_time(const records::Request& request);

// Connects (no waiting and no retry: a missing or busy service is the system's error at
// once), writes the request and one line feed, reads up to the first line feed or the end
// of the stream and reads that as one Response. A connection that the service closed
// without a reply fails as the JSON reader's end-of-input error. A service that has not
// taken the request or answered by `deadline` (by default, exchange_time from now) fails
// with the system's time-out error.
Result<records::Response> pipe_request(const records::Request& request);
Result<records::Response> pipe_request(const records::Request& request, Clock::time_point deadline);
Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket);
Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket,
                                       Clock::time_point deadline);

}  // namespace pomu::ipc
