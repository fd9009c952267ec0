/*
 * Turns "host:port" text into socket addresses. IP literals are parsed directly and other names go
 * to the system resolver. A name inside the configured backend domain that the system cannot
 * resolve is then asked of DNS-over-HTTPS endpoints through http_exchange. Their JSON replies
 * decode through the JsonRecord specialisations below, and only A records are kept.
 */
#include "service/resolver.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/log.h"
#include "platform/host_lookup.h"
#include "records/json.h"
#include "service/http.h"

namespace pomu::service {

struct DohAnswer {
  std::uint16_t type = 0;
  std::string data;
};
struct DohReply {
  std::vector<DohAnswer> answer;
};

}  // namespace pomu::service

namespace pomu::records {
template <>
struct JsonRecord<service::DohAnswer> {
  static constexpr auto fields = std::tuple{required("type", &service::DohAnswer::type),
                                            required("data", &service::DohAnswer::data)};
};
template <>
struct JsonRecord<service::DohReply> {
  // Unlike the required fields above, a reply without "Answer" decodes to an empty list instead of
  // failing.
  static constexpr auto fields = std::tuple{defaulted("Answer", &service::DohReply::answer)};
};
}  // namespace pomu::records

namespace pomu::service {

namespace {

constexpr int kInvalidInput = EINVAL;

// A decimal port that fits 16 bits, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The "+" is dropped because from_chars takes no sign for an unsigned type, so a bare "+" fails
  // as empty. Port 0 passes here.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Trailing text such as "80x" fails, and so does a value past 65535.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// An IP literal with its port, as the system's parser takes it.
std::optional<SocketAddress> parse_literal(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    const auto close = host_port.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(host_port.substr(close + 2));
    // A literal needs a plain port: "[::1]:+80" and "[::1]" are not literals.
    if (!port || host_port.substr(close + 2).starts_with('+')) return std::nullopt;
    auto v6 = parse_ipv6(host_port.substr(1, close - 1));
    if (!v6) return std::nullopt;
    return SocketAddress{*v6, *port};
  }
  // For "example.com:443", parse_ipv4 gets "example.com" and fails, so the name goes to the real
  // lookup.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(host_port.substr(colon + 1));
  if (!port || host_port.substr(colon + 1).starts_with('+')) return std::nullopt;
  auto v4 = parse_ipv4(host_port.substr(0, colon));
  if (!v4) return std::nullopt;
  return SocketAddress{*v4, *port};
}

bool in_backend_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // Matches the domain or a subdomain on a label boundary. With "pomu.gg", "api.pomu.gg" matches
  // because its character before the suffix is '.', but "xpomu.gg" does not.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string query_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Keeps unreserved characters and percent-encodes every other byte in upper-case hex, so "a b"
    // becomes "a%20b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The A records of `host` from one endpoint; empty when it failed in any way.
std::vector<IpAddress> ask_endpoint(const std::string& endpoint, std::string_view host,
                                    const Settings& settings) {
  HttpRequest request;
  request.url =
      fmt::format("{}{}name={}&type=A", endpoint,
                  endpoint.find('?') == std::string::npos ? "?" : "&", query_escape(host));
  request.headers = {"Accept: application/dns-json"};
  request.deadline = settings.doh_deadline;
  request.ca_file = settings.ca_file;
  auto reply = http_exchange(request);
  // Transport errors, statuses of 400 or more and undecodable bodies all give an empty list, which
  // resolve_host treats as a cue to try the next endpoint.
  if (!reply || reply->status >= 400) return {};
  auto parsed = records::decode_json<DohReply>(reply->body);
  if (!parsed) return {};
  std::vector<IpAddress> out;
  for (const auto& answer : parsed->answer) {
    // Type 1 is the DNS A record. Other types, and data that does not parse as an IP, are skipped.
    if (answer.type != 1) continue;
    if (auto ip = parse_ip(answer.data)) out.push_back(*ip);
  }
  return out;
}

}  // namespace

bool is_host_port(std::string_view host_port) {
  constexpr std::size_t kMaxHostLength = 253;  // the longest name DNS can carry
  const auto colon = host_port.rfind(':');
  // The colon's position is the host's length: 0 means an empty host and over 253 is too long. The
  // host's characters are not checked.
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxHostLength) return false;
  const auto port = parse_port(host_port.substr(colon + 1));
  // Unlike parse_port alone, port 0 is refused here.
  return port && *port > 0;
}

Result<std::vector<SocketAddress>> system_lookup(std::string_view host_port) {
  if (auto literal = parse_literal(host_port)) return std::vector{*literal};
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(os_error(kInvalidInput).context("invalid socket address"));
  }
  auto port = parse_port(host_port.substr(colon + 1));
  if (!port) return std::unexpected(os_error(kInvalidInput).context("invalid port value"));
  const std::string host(host_port.substr(0, colon));

  auto found = platform::lookup_host(host);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<SocketAddress> out;
  for (const auto& ip : *found) out.push_back({ip, *port});
  return out;
}

Result<std::vector<SocketAddress>> resolve_host(std::string_view host_port,
                                                const Settings& settings) {
  return resolve_host(host_port, settings, system_lookup);
}

Result<std::vector<SocketAddress>> resolve_host(std::string_view host_port,
                                                const Settings& settings,
                                                const SystemLookup& lookup) {
  // A non-empty system answer wins. DNS over HTTPS is tried only after an error or an empty list.
  auto system = lookup(host_port);
  if (system && !system->empty()) return system;

  const auto colon = host_port.rfind(':');
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) port = parse_port(host_port.substr(colon + 1));
  // A malformed port gives this error in place of the system lookup's result.
  if (!port) return std::unexpected(os_error(kInvalidInput).context("expected host:port"));
  const std::string_view host = host_port.substr(0, colon);
  // Names outside the backend domain get the system's error or empty list unchanged.
  if (!in_backend_domain(host, settings.backend_domain)) return system;

  // Endpoints are tried in configured order, and the first with any A record ends the search.
  for (const auto& endpoint : settings.doh_endpoints) {
    auto addresses = ask_endpoint(endpoint, host, settings);
    if (addresses.empty()) continue;
    log::get("pomu_service::dns")->info("{} resolved over HTTPS; the local DNS could not", host);
    std::vector<SocketAddress> out;
    for (const auto& ip : addresses) out.push_back({ip, *port});
    return out;
  }
  // When every endpoint fails, the system's original result is returned, not an error from DNS
  // over HTTPS.
  return system;
}

}  // namespace pomu::service
