#include "service/api.h"

namespace pomu::service {

ApiClient ApiClient::create(std::string_view base, const Settings& settings) {
  return ApiClient(std::string(base), settings);
}
Result<void> ApiClient::signup(std::string_view, std::string_view) const {
  return fail("not built yet");
}
Result<EnrollOutcome> ApiClient::login(std::string_view, std::string_view, std::string_view,
                                       std::string_view) const {
  return fail("not built yet");
}
Result<void> ApiClient::leave(std::string_view) const { return fail("not built yet"); }
Result<void> ApiClient::assist(std::string_view, bool) const { return fail("not built yet"); }
Result<std::string> ApiClient::catalog(std::string_view) const { return fail("not built yet"); }
Result<HeartbeatResponse> ApiClient::heartbeat(std::string_view, std::string_view,
                                               const std::optional<std::string>&) const {
  return fail("not built yet");
}
std::string error_message(std::string_view) { return "not built yet"; }
std::vector<std::uint64_t> version_parts(std::string_view) { return {}; }
Result<records::UpdateInfo> fetch_update_manifest(const Settings&) {
  return fail("not built yet");
}

}  // namespace pomu::service
