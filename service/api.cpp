/*
 * Wraps the backend's JSON-over-HTTP endpoints for the service. Each public ApiClient method
 * encodes its request body through the JsonRecord field tables below and hands it to send. send
 * builds a fresh HttpRequest from the settings, the resolver and an optional bearer token. The
 * caller then judges the status: a transport failure, a status of 400 or more, or a body that does
 * not decode becomes an error. Signup and login turn backend error codes into player texts through
 * error_message, while the token calls report HTTP-level errors; version_parts and
 * fetch_update_manifest serve the update check without an ApiClient.
 */
#include "service/api.h"

#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "base/utf8.h"
#include "records/json.h"
#include "service/http.h"

namespace pomu::service {

// The shape of an error reply: an object whose string "error" holds the backend's code, as read by
// error_code.
struct ErrorBody {
  std::string error;
};

// Request bodies, written compact with their keys in declared order.
struct SignupBody {
  std::string email, password;
};
struct LoginBody {
  std::string email, password, public_key, name;
};
struct AssistBody {
  bool duplicate = false;
};
struct HeartbeatBody {
  std::string version;
  // Declared optional in its JsonRecord below, unlike version, which is required.
  std::optional<std::string> game;
};

}  // namespace pomu::service

namespace pomu::records {
// Maps each JSON key of the login success reply to a field. All ten keys are required, so a reply
// missing any of them fails to decode and login reports it as an unexpected response.
template <>
struct JsonRecord<service::EnrollResponse> {
  using R = service::EnrollResponse;
  static constexpr auto fields = std::tuple{
      required("deviceId", &R::device_id),
      required("token", &R::token),
      required("email", &R::email),
      required("address", &R::address),
      required("dns", &R::dns),
      required("mtu", &R::mtu),
      required("keepalive", &R::keepalive),
      required("serverPublicKey", &R::server_public_key),
      required("presharedKey", &R::preshared_key),
      required("endpoint", &R::endpoint),
  };
};
// All three keys are required; a heartbeat reply missing one fails decoding in heartbeat.
template <>
struct JsonRecord<service::HeartbeatResponse> {
  using R = service::HeartbeatResponse;
  static constexpr auto fields = std::tuple{
      required("catalogVersion", &R::catalog_version),
      required("endpoint", &R::endpoint),
      required("api", &R::api),
  };
};
template <>
struct JsonRecord<service::SignupBody> {
  using R = service::SignupBody;
  static constexpr auto fields =
      std::tuple{required("email", &R::email), required("password", &R::password)};
};
template <>
struct JsonRecord<service::LoginBody> {
  using R = service::LoginBody;
  static constexpr auto fields =
      std::tuple{required("email", &R::email), required("password", &R::password),
                 required("publicKey", &R::public_key), required("name", &R::name)};
};
template <>
struct JsonRecord<service::AssistBody> {
  static constexpr auto fields = std::tuple{required("duplicate", &service::AssistBody::duplicate)};
};
template <>
struct JsonRecord<service::HeartbeatBody> {
  using R = service::HeartbeatBody;
  static constexpr auto fields =
      std::tuple{required("version", &R::version), optional("game", &R::game)};
};
template <>
struct JsonRecord<service::ErrorBody> {
  static constexpr auto fields = std::tuple{required("error", &service::ErrorBody::error)};
};
}  // namespace pomu::records

namespace pomu::service {

namespace {

// Shown for any error code error_message does not know, including the empty code that error_code
// gives for an unreadable error body.
constexpr std::string_view kGenericText = "잠시 뒤에 다시 시도해 주세요.";
// Replies other than the catalog are small records; a longer one is no reply of ours.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// The code of an error reply; empty when the body is not a readable ErrorBody.
std::string error_code(const std::string& body) {
  // Example: a body {"error":"weak_password"} yields "weak_password"; a plain-text or HTML error
  // page fails to decode and yields "".
  auto parsed = records::decode_json<ErrorBody>(body);
  return parsed ? parsed->error : std::string();
}

// Transport settings shared by every call: the deadline, the CA bundle and a DoH resolver built
// over lookup. Callers fill in the method, URL and body afterwards.
HttpRequest agent_request(const Settings& settings, const SystemLookup& lookup) {
  HttpRequest request;
  request.deadline = settings.request_deadline;
  request.ca_file = settings.ca_file;
  request.resolve = DohResolver(settings, lookup);
  return request;
}

}  // namespace

// Status and body of one exchange, with the request kept so that http_status_error can name it in
// its text.
struct ApiClient::Reply {
  long status = 0;
  std::string body;
  HttpRequest request;  // for the error text
};

ApiClient ApiClient::create(std::string_view base, const Settings& settings) {
  return create(base, settings, system_lookup);
}

ApiClient ApiClient::create(std::string_view base, const Settings& settings, SystemLookup lookup) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return ApiClient(std::string(base), settings, std::move(lookup));
}

// One exchange against base_ + path. An empty token sends no Authorization header, as for signup
// and login, and a nullopt body, as for catalog, sends no body. A transport failure passes through
// unchanged; any status, 4xx and 5xx included, comes back as a Reply for the caller to judge.
Result<ApiClient::Reply> ApiClient::send(std::string_view method, std::string_view path,
                                         std::string_view token, std::optional<std::string> body,
                                         std::size_t max_body) const {
  HttpRequest request = agent_request(settings_, lookup_);
  request.method = method;
  request.url = base_ + std::string(path);
  request.body = std::move(body);
  request.max_body = max_body;
  if (!token.empty()) request.headers.push_back(fmt::format("Authorization: Bearer {}", token));
  auto reply = http_exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return Reply{reply->status, std::move(reply->body), std::move(request)};
}

Result<void> ApiClient::signup(std::string_view email, std::string_view password) const {
  const SignupBody body{std::string(email), std::string(password)};
  auto reply = send("POST", "/api/signup", {}, records::encode_json(body), kMaxReplyBytes);
  // Signup and login feed player-facing texts, so a transport failure is logged in full and
  // replaced by kNetworkText.
  if (!reply) {
    log::get("pomu_service::api")->warn("signup failed: {}", reply.error());
    return fail(std::string(kNetworkText));
  }
  // For any status of 400 or more, the error code picks the text, and an unreadable body gives the
  // generic one. Any status below 400 counts as success, whatever the body holds.
  if (reply->status >= 400) return fail(error_message(error_code(reply->body)));
  return {};
}

Result<EnrollOutcome> ApiClient::login(std::string_view email, std::string_view password,
                                       std::string_view public_key, std::string_view name) const {
  const LoginBody body{std::string(email), std::string(password), std::string(public_key),
                       std::string(name)};
  auto reply = send("POST", "/api/login", {}, records::encode_json(body), kMaxReplyBytes);
  if (!reply) {
    log::get("pomu_service::api")->warn("login failed: {}", reply.error());
    return fail(std::string(kNetworkText));
  }
  // pending and rejected are outcomes, not failures: the caller receives them as variants rather
  // than as an error text.
  if (reply->status >= 400) {
    const std::string code = error_code(reply->body);
    if (code == "pending") return EnrollOutcome{EnrollOutcome::Pending{}};
    if (code == "rejected") return EnrollOutcome{EnrollOutcome::Rejected{}};
    return fail(error_message(code));
  }
  // A success reply must carry all ten enrolment fields, or login reports it with the context
  // below.
  auto enrolled = records::decode_json<EnrollResponse>(reply->body);
  if (!enrolled) {
    return std::unexpected(
        enrolled.error().to_error().context("unexpected response from the server"));
  }
  return EnrollOutcome{EnrollOutcome::Enrolled{std::move(*enrolled)}};
}

Result<void> ApiClient::leave(std::string_view token) const {
  auto reply = send("POST", "/api/leave", token, std::string("{}"), kMaxReplyBytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike signup and login, the token calls keep the technical text from http_status_error and
  // pass transport errors through untouched.
  if (reply->status >= 400) return fail(http_status_error(reply->request, reply->status));
  return {};
}

Result<void> ApiClient::assist(std::string_view token, bool duplicate) const {
  auto reply = send("POST", "/api/assist", token, records::encode_json(AssistBody{duplicate}),
                    kMaxReplyBytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 400) return fail(http_status_error(reply->request, reply->status));
  return {};
}

Result<std::string> ApiClient::catalog(std::string_view token) const {
  // The catalog may be much larger than other replies, so it is read up to kMaxCatalogBytes rather
  // than kMaxReplyBytes.
  auto reply = send("GET", "/api/catalog", token, std::nullopt, kMaxCatalogBytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 400) return fail(http_status_error(reply->request, reply->status));
  // The text is returned unparsed after to_valid_utf8; judging it as a catalog is left to the
  // caller.
  return to_valid_utf8(reply->body);
}

Result<HeartbeatResponse> ApiClient::heartbeat(std::string_view token, std::string_view version,
                                               const std::optional<std::string>& game) const {
  const HeartbeatBody body{std::string(version), game};
  auto reply = send("POST", "/api/heartbeat", token, records::encode_json(body), kMaxReplyBytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 400) return fail(http_status_error(reply->request, reply->status));
  auto parsed = records::decode_json<HeartbeatResponse>(reply->body);
  if (!parsed) {
    return std::unexpected(parsed.error().to_error().context("error decoding response body"));
  }
  return std::move(*parsed);
}

// Linear search over seven known codes that needs an exact match, so "EMAIL_TAKEN" or an empty
// code both get kGenericText.
std::string error_message(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"email_taken", "이미 가입된 이메일이에요.\n로그인해 주세요."},
      {"invalid_email", "이메일 형식이 올바르지 않아요."},
      {"weak_password", "비밀번호는 8자 이상으로 정해 주세요."},
      {"invalid_credentials", "이메일이나 비밀번호가 맞지 않아요."},
      {"device_limit", "연결할 수 있는 기기가 가득 찼어요.\n관리자에게 문의해 주세요."},
      {"signups_paused", "지금은 가입을 받지 않아요.\n잠시 뒤에 다시 해 주세요."},
      {"too_many_attempts", "시도가 너무 많아요.\n잠시 뒤에 다시 해 주세요."},
  };
  for (const auto& [known, text] : kTexts) {
    if (known == code) return std::string(text);
  }
  return std::string(kGenericText);
}

// Splits on every dot and parses each piece as decimal, so "1.x.3" gives {1, 0, 3}, "2." gives {2,
// 0} and "" gives {0}. The result always has one more part than the text has dots.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // The leading '+' is dropped because from_chars rejects it: "+4" reads as 4, while "-4" or "
    // 4" read as 0.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Digits followed by other text, as in "3rc1", also count as 0, as does a number too big for
    // 64 bits.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

Result<records::UpdateInfo> fetch_update_manifest(const Settings& settings) {
  return fetch_update_manifest(settings, system_lookup);
}

// Uses the same transport settings as the API calls but sends no token. The URL comes whole from
// settings.update_manifest rather than from an ApiClient base.
Result<records::UpdateInfo> fetch_update_manifest(const Settings& settings,
                                                  const SystemLookup& lookup) {
  HttpRequest request = agent_request(settings, lookup);
  request.url = settings.update_manifest;
  auto reply = http_exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 400) return fail(http_status_error(request, reply->status));
  // to_result turns a decode failure into an ordinary error result.
  return records::to_result(records::decode_json<records::UpdateInfo>(reply->body));
}

}  // namespace pomu::service
