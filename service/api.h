#pragma once

// The backend's HTTP API as the service uses it: enrolment, leave notices, link-assist
// reports, the game catalog, heartbeats and the update manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "records/status.h"
#include "service/resolver.h"
#include "service/settings.h"

namespace pomu::service {

struct EnrollResponse {
  std::string device_id, token, email, address, dns;
  std::uint16_t mtu = 0, keepalive = 0;
  std::string server_public_key, preshared_key, endpoint;
};

struct HeartbeatResponse {
  std::uint32_t catalog_version = 0;
  std::string endpoint, api;
};

struct EnrollOutcome {
  struct Enrolled {
    EnrollResponse response;
  };
  struct Pending {};
  struct Rejected {};
  std::variant<Enrolled, Pending, Rejected> value;
};

class ApiClient {
 public:
  // `base` without its trailing "/"; requests use `settings` for deadlines, the resolver and
  // the trusted CA bundle.
  static ApiClient create(std::string_view base, const Settings& settings);
  // The same with another system lookup behind the resolver (tests).
  static ApiClient create(std::string_view base, const Settings& settings, SystemLookup lookup);

  const std::string& base() const { return base_; }

  Result<void> signup(std::string_view email, std::string_view password) const;
  Result<EnrollOutcome> login(std::string_view email, std::string_view password,
                              std::string_view public_key, std::string_view name) const;
  Result<void> leave(std::string_view token) const;
  Result<void> assist(std::string_view token, bool duplicate) const;
  Result<std::string> catalog(std::string_view token) const;
  Result<HeartbeatResponse> heartbeat(std::string_view token, std::string_view version,
                                      const std::optional<std::string>& game) const;

 private:
  ApiClient(std::string base, Settings settings, SystemLookup lookup)
      : base_(std::move(base)), settings_(std::move(settings)), lookup_(std::move(lookup)) {}

  struct Reply;
  Result<Reply> send(std::string_view method, std::string_view path, std::string_view token,
                     std::optional<std::string> body, std::size_t max_body) const;

  std::string base_;
  Settings settings_;
  SystemLookup lookup_;
};

// The user's text for a backend error code; a generic text for an unknown one.
std::string error_message(std::string_view code);

// The numbers of a dotted version ("1.10.2" → {1, 10, 2}); a part that is not a number
// counts as 0.
std::vector<std::uint64_t> version_parts(std::string_view text);

// GET settings.update_manifest with the client's transport settings; a transport failure,
// an error reply or an unreadable body is an error.
Result<records::UpdateInfo> fetch_update_manifest(const Settings& settings);
Result<records::UpdateInfo> fetch_update_manifest(const Settings& settings,
                                                  const SystemLookup& lookup);

// The text shown when the backend cannot be reached at all.
inline constexpr std::string_view kNetworkText =
    "서버에 연결하지 못했어요.\n인터넷 연결을 확인해 주세요.";
// The largest catalog body read.
inline constexpr std::size_t kMaxCatalogBytes = 10 * 1024 * 1024;

}  // namespace pomu::service
