/*
 * Makes one HTTPS request with libcurl and returns its status and body. http_exchange can first
 * look up the host through request.resolve and pin the answer with CURLOPT_RESOLVE, taking that
 * lookup time out of the deadline. It then limits the transfer to HTTPS, verifies peer and host,
 * caps the body through write_body, and can add an extra CA bundle. Transport failures become
 * errors, while HTTP status codes come back as they are for the caller to judge.
 */
#include "service/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace pomu::service {

namespace {

void global_init() {
  static std::once_flag once;
  // call_once runs curl_global_init only once, even when threads call in together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free the curl handles on every return path.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // For example, with a limit of 100, 90 bytes held and 20 arriving, the chunk is refused, so the
  // body never goes past the limit.
  if (sink->body.size() + bytes > sink->limit) {
    sink->too_long = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Adds the extra bundle to the roots curl has already loaded.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A bundle that fails to load ends the handshake with CURLE_SSL_CACERT_BADFILE.
  return X509_STORE_load_file(store, path->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// "host:port:address,address" for CURLOPT_RESOLVE, when the address's host is a name.
Result<std::optional<std::string>> resolve_entry(const HttpRequest& request) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("invalid address {}", request.url));
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return fail(fmt::format("invalid address {}", request.url));
  }
  std::string host_text(host);
  curl_free(host);
  // CURLU_DEFAULT_PORT fills in the scheme's port, such as 443 for https, when the URL names none.
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return fail(fmt::format("invalid address {}", request.url));
  }
  std::string port_text(port);
  curl_free(port);
  // Literal addresses need no lookup, so no entry is made.
  if (host_text.starts_with('[')) return std::nullopt;  // an IPv6 literal
  if (parse_ipv4(host_text)) return std::nullopt;

  auto addresses = request.resolve(host_text + ":" + port_text);
  if (!addresses) {
    return std::unexpected(
        std::move(addresses.error()).context(fmt::format("could not resolve host {}", host_text)));
  }
  if (addresses->empty()) return fail(fmt::format("no address for host {}", host_text));
  std::string entry = fmt::format("{}:{}:", host_text, port_text);
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto& ip = (*addresses)[i].ip;
    if (i) entry += ',';
    if (std::holds_alternative<Ipv6Address>(ip)) {
      entry += fmt::format("[{}]", ip);
    } else {
      entry += fmt::format("{}", ip);
    }
  }
  return entry;
}

}  // namespace

Error http_status_error(const HttpRequest& request, long status) {
  return Error(fmt::format("HTTP status {} for {} {}", status, request.method, request.url));
}

Result<HttpReply> http_exchange(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTP client");

  // The deadline covers the whole exchange, our own name lookup included.
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  if (request.resolve) {
    auto entry = resolve_entry(request);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // With no entry, curl looks the host up itself.
    if (*entry) resolve_list.reset(curl_slist_append(nullptr, (*entry)->c_str()));
  }
  // For example, a 10000 ms deadline with a 300 ms lookup leaves curl 9700 ms.
  const auto left = request.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds::zero()) {
    return fail(
        fmt::format("error sending request for url ({}): timed out after {} ms resolving "
                    "the host",
                    request.url, request.deadline.count()));
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the new head, so ownership is released to it and then taken back.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& line : request.headers) add_header(line);
  // Content-Type is added whenever there is a body, whatever the method.
  if (request.body) add_header("Content-Type: application/json");

  Sink sink;
  sink.limit = request.max_body;
  // curl writes its detailed failure text here during perform.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only https is allowed, on the first request and on every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // NOSIGNAL stops curl from using signals for timeouts, which matters in a threaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 requires the certificate's name to match the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pomu_service");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*request.ca_file);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body ? body.size() : 0));
    // COPYPOSTFIELDS makes curl copy the body, so the empty temporary string can go away before
    // perform.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body ? body.c_str() : "");
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // The size check comes first because curl reports a refused chunk only as a write error.
    if (sink.too_long) {
      return fail(fmt::format("error sending request for url ({}): reply body longer than {} bytes",
                              request.url, request.max_body));
    }
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return fail(fmt::format("error sending request for url ({}): {}", request.url, detail));
  }
  HttpReply reply;
  // The status is stored as a long, as CURLINFO_RESPONSE_CODE requires.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace pomu::service
