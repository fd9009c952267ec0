#pragma once

// The deployment's addresses and limits in one place: built-in defaults for the released
// product, overridden field by field by the JSON file named by POMU_SETTINGS (tests and the
// demonstration point the service at their own backend this way). Nothing secret lives here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pomu::service {

struct Settings {
  std::string api;  // the backend's base address
  std::string backend_domain;
  std::vector<std::string> doh_endpoints;
  std::string update_manifest;  // https://…/version.json
  std::string update_origin;    // https://…/
  std::vector<std::string> driver_sources;
  std::string driver_sha256;
  std::string driver_installer;        // program, run as: <installer> -i <package>
  std::optional<std::string> ca_file;  // extra trusted CA bundle (PEM) for the backend
  std::chrono::milliseconds request_deadline{15000}, download_deadline{180000}, doh_deadline{5000};
  std::vector<std::chrono::milliseconds> download_pauses{std::chrono::seconds(2),
                                                         std::chrono::seconds(4)};
};

// The environment variable naming the optional settings file.
inline constexpr const char* kSettingsVariable = "POMU_SETTINGS";

Settings default_settings();

// The defaults with the keys of one settings text applied (camelCase keys, deadlines and
// pauses in milliseconds: see the README).
Result<Settings> parse_settings(std::string_view text);

// POMU_SETTINGS unset → the defaults; a file that cannot be read or holds an unknown key, a
// wrong type or an address that is not https → an error that names the file and the fault.
Result<Settings> load_settings();

}  // namespace pomu::service
