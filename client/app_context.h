#pragma once

// What the client fixes at build time: names, version, the one window and the content security
// policy of the served page. What the page may call is the table in commands.h.

#include <string>
#include <string_view>

namespace pomu::client {

inline constexpr std::string_view kProductName = "Pomu";
inline constexpr std::string_view kVersion = "0.1.0";
// Reverse-domain name; it names the per-user configuration folder, the autostart entry and
// the desktop entry.
inline constexpr std::string_view kAppIdentifier = "gg.pomu.app";
inline constexpr std::string_view kPackageName = "pomu-app";

// The page's origin: a scheme of our own with one fixed host, so local storage persists.
inline constexpr std::string_view kAssetScheme = "pomu";
inline constexpr std::string_view kAssetHost = "app";
// The bridge is Qt's in-process channel; this origin only keeps the policy's form and is
// never connected to.
inline constexpr std::string_view kIpcOrigin = "pomu://ipc";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = kProductName;
  int width = 440;
  int height = 840;
  int min_width = 400;
  int min_height = 640;
  bool visible = false;      // the page shows it
  bool decorations = false;  // the page draws its own title bar
};

// The policy's directives in order, joined by "; ".
struct ContentPolicy {
  std::string text;
};

struct AppContext {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view identifier = kAppIdentifier;
  std::string_view package_name = kPackageName;
  WindowConfig window;
  ContentPolicy policy;
};

// The policy text for the page.
ContentPolicy content_policy();

AppContext build_app_context();

}  // namespace pomu::client
