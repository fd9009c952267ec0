/*
 * Serves the catalog of games as JSON text: the built-in text is joined at compile time from fixed
 * head and tail strings around kGameImageOrigin and an image path, and parse_catalog decodes any
 * catalog text, built-in or not, into a Catalog.
 */
#include "records/catalog.h"

#include <array>

namespace pomu::records {

namespace {

// The built-in text is put together at compile time so that the picture address is spelled
// with kGameImageOrigin and nowhere else.
constexpr std::string_view kHead = R"({
  "version": 4,
  "updated": "2026-11-08",
  "games": [
    {
      "id": "maplestory-classic-world",
      "name": "Global MapleStory Classic World",
      "publisher": "NEXON",
      "regionLabel": "미국 서버",
      "launcher": "C:\\Program Files (x86)\\Nexon\\Nexon Launcher\\nexon_launcher.exe",
      "launcherUrl": "nxl://",
      "installHint": "C:\\Nexon\\Library\\maplestorycw",
      "image": ")";

// Lands between kHead's opening quote and kTail's closing quote, so the image field reads as
// kGameImageOrigin directly followed by this path.
constexpr std::string_view kImagePath = "/games/maplestory-classic-world/logo.png";

constexpr std::string_view kTail = R"(",
      "primary": [
        "MapleStory.exe"
      ],
      "match": {
        "paths": [
          "C:\\Program Files (x86)\\Nexon",
          "C:\\ProgramData\\Nexon"
        ],
        "processes": [
          "MapleStory.exe",
          "nexon_client.exe",
          "nexon_runtime.exe",
          "nexon_launcher.exe",
          "NexonLauncher64.exe",
          "NGService.exe"
        ]
      },
      "conflicts": [
        {
          "name": "FC 온라인",
          "processes": [
            "fczf.exe",
            "fclauncher.exe"
          ]
        }
      ],
      "notes": {
        "loginPort": "The client logs in over TCP; the login server answers on port 8484 and hands over to channel servers on other ports.",
        "servers": "Login and channel servers sit in North America and change addresses with maintenance, so the match names programs and folders, not addresses.",
        "launcher": "The Nexon launcher starts the game; nxl:// opens it when its program is not at the usual place.",
        "antiCheat": "The anti-cheat service NGService.exe talks to its own servers and travels with the game.",
        "installFolder": "The launcher installs the game under C:\\Nexon\\Library\\maplestorycw unless the player chose another library folder.",
        "roundTrips": "Round trips to the node and to the game are measured every second of a session and shown in the statistics."
      }
    }
  ]
}
)";

// Parts are references to string_views, so each one must be an object with static storage, like
// the constexpr ones above, for the instantiation to compile.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto storage = [] {
    // Sized by a fold over the parts' lengths and holding no terminating null, so value is exactly
    // the joined characters and its data() is not a C string.
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[at++] = c;
    }
    return out;
  }();
  // Points into static storage, so the view that builtin_catalog_text returns stays valid for the
  // whole program.
  static constexpr std::string_view value{storage.data(), storage.size()};
};

}  // namespace

Decoded<Catalog> parse_catalog(std::string_view text) { return decode_json<Catalog>(text); }

std::string_view builtin_catalog_text() {
  return Joined<kHead, kGameImageOrigin, kImagePath, kTail>::value;
}

}  // namespace pomu::records
