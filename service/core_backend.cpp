// The core's periodic backend work: heartbeat, update check, and the leave notice.

#include "base/debug_text.h"
#include "base/log.h"
#include "service/core.h"

namespace pomu::service {
namespace {

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

constexpr std::size_t kShownEndpoint = 300;

bool same_enrolment(const Device& a, const Device& b) {
  return a.device_id == b.device_id && a.token == b.token && a.private_key == b.private_key;
}

}  // namespace

void Core::heartbeat() {
  std::optional<Device> device;
  {
    std::lock_guard lock(device_lock_);
    device = device_;
  }
  if (!device) return;
  std::optional<std::string> wanted;
  {
    std::lock_guard lock(wanted_game_lock_);
    wanted = wanted_game_;
  }
  auto reply = system_.backend.heartbeat(device->api, device->token, kServiceVersion, wanted);
  if (!reply) return;

  // An empty value never replaces a stored one: without an endpoint or a backend address
  // the device could not connect again. Nor does an endpoint that names no node.
  bool new_endpoint = !reply->endpoint.empty() && reply->endpoint != device->endpoint;
  if (new_endpoint && !is_host_port(reply->endpoint)) {
    // Enough of it to tell, however long it was, cut between two characters.
    std::string_view shown = reply->endpoint;
    if (shown.size() > kShownEndpoint) {
      std::size_t end = kShownEndpoint;
      while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
      shown = shown.substr(0, end);
    }
    core_log()->warn("heartbeat: ignored the node endpoint {}{}, not a host and port",
                     debug_quoted(shown), shown.size() < reply->endpoint.size() ? "..." : "");
    new_endpoint = false;
  }
  const bool new_api = !reply->api.empty() && reply->api != device->api;
  if (new_endpoint || new_api) {
    std::lock_guard lock(device_lock_);
    // A logout (or a new login) while the request was under way wins: only the device the
    // reply was for is changed, and a removed one is not brought back.
    if (device_ && same_enrolment(*device_, *device)) {
      Device changed = *device_;
      if (new_endpoint) changed.endpoint = reply->endpoint;
      if (new_api) changed.api = reply->api;
      if (save_device(changed)) device_ = std::move(changed);
    }
  }

  std::uint64_t stored_version = 0;
  if (auto text = dir_.read(kCatalogFile)) stored_version = catalog_version(*text);
  if (stored_version != reply->catalog_version) refresh_catalog();
}

void Core::check_update() {
  auto manifest = system_.backend.update_manifest();
  if (!manifest) return;
  const std::string& origin = settings_.update_origin;
  const bool counts = !origin.empty() && manifest->url.starts_with(origin) &&
                      version_parts(manifest->version) > version_parts(kServiceVersion);
  std::lock_guard lock(update_lock_);
  if (counts) {
    update_ = std::move(*manifest);
  } else {
    update_.reset();
  }
}

void Core::notify_leave(const std::string& api, const std::string& token) {
  if (auto sent = system_.backend.leave(api, token); !sent) {
    core_log()->warn("could not tell the server this device left: {:#}", sent.error());
  }
}

}  // namespace pomu::service
