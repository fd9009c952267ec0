#pragma once

// One HTTPS exchange on libcurl, as the backend client, the update check, the DNS-over-HTTPS
// lookup and the driver download need it: an overall deadline, TLS validation with the
// system's roots plus an optional extra bundle, https only, and optionally our own host-name
// resolution (the TLS name check stays on the host name).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace pomu::service {

// "host:port" → addresses; the same contract as resolve_host.
using HostLookup = std::function<Result<std::vector<SocketAddress>>(std::string_view host_port)>;

struct HttpRequest {
  std::string_view method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as application/json when present
  std::chrono::milliseconds deadline{15000};
  std::size_t max_body = 1 << 20;  // a longer reply body is a failure
  bool follow_redirects = false;
  std::optional<std::string> ca_file;
  HostLookup resolve;  // empty: curl asks the system resolver itself
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// A reply of any status, or a transport failure (lookup, connection, TLS, deadline, a body
// over the limit) as an error with curl's text.
Result<HttpReply> http_exchange(const HttpRequest& request);

// The error for a reply of status 400 or more.
Error http_status_error(const HttpRequest& request, long status);

}  // namespace pomu::service
