#pragma once

// The client side of one exchange with the service: a fresh connection to the service's
// socket, one compact request line out, one reply line back.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "records/messages.h"

namespace pomu::ipc {

// The name of the service's socket inside the run directory (the pipe's name).
inline constexpr std::string_view kPipeName = "pomu-service";

// The service's socket: kPipeName in platform::local_socket_dir().
std::filesystem::path pipe_path();

// Connects (no waiting and no retry: a missing or busy service is the system's error at
// once), writes the request and one line feed, reads up to the first line feed or the end
// of the stream and reads that as one Response. A connection that the service closed
// without a reply fails as the JSON reader's end-of-input error. Nothing here has a
// time-out.
Result<records::Response> pipe_request(const records::Request& request);
Result<records::Response> pipe_request(const records::Request& request,
                                       const std::filesystem::path& socket);

}  // namespace pomu::ipc
