#pragma once

// The game catalog: which games can be carried through the tunnel, how to recognise their
// programs, how to open their launcher and which programs must not run beside them. Only
// read, never written: a downloaded catalog is stored as the text that arrived.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/json.h"

namespace pomu::records {

// The HTTPS origin of the game-image host. The built-in catalog's picture addresses live
// there, and the web page's content security policy admits pictures from this origin only
// (besides its own files and data URLs), so both must name the same one.
inline constexpr std::string_view kGameImageOrigin = "https://img.pomu.gg";

// Programs whose traffic belongs to a game. An empty rule matches nothing by itself.
struct MatchRule {
  std::vector<std::string> processes;  // file names, compared without case and ".exe"
  std::vector<std::string> paths;      // folders; every program below one belongs to the game

  friend bool operator==(const MatchRule&, const MatchRule&) = default;
};

// A program that must not run beside the game; a warning names it while it runs.
struct Conflict {
  std::string name;
  std::vector<std::string> processes;  // compared without letter case

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct Game {
  std::string id;  // not checked for being non-empty or unique
  std::string name;
  MatchRule match;
  std::string publisher;
  std::string region_label;
  std::optional<std::string> launcher;      // full path of the launcher program
  std::optional<std::string> launcher_url;  // offered when the launcher program is missing
  std::optional<std::string> install_hint;  // the usual install folder
  std::optional<std::string> image;         // address of the game's picture
  std::vector<std::string> primary;         // file names of the game's own program
  std::vector<Conflict> conflicts;

  friend bool operator==(const Game&, const Game&) = default;
};

struct Catalog {
  std::vector<Game> games;  // in the order shown to the user

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Reads a whole catalog text. A fault anywhere refuses the whole text; there is no partial
// catalog. Top-level keys besides "games" (such as "version" and "updated") are ignored.
Decoded<Catalog> parse_catalog(std::string_view text);

// The built-in catalog, the last fallback when no other catalog text is usable.
std::string_view builtin_catalog_text();

// ---------------------------------------------------------------------------------------------
// JSON declarations

template <>
struct JsonRecord<MatchRule> {
  static constexpr auto fields = std::tuple{
      defaulted("processes", &MatchRule::processes),
      defaulted("paths", &MatchRule::paths),
  };
};

template <>
struct JsonRecord<Conflict> {
  static constexpr auto fields = std::tuple{
      required("name", &Conflict::name),
      required("processes", &Conflict::processes),
  };
};

template <>
struct JsonRecord<Game> {
  static constexpr auto fields = std::tuple{
      required("id", &Game::id),
      required("name", &Game::name),
      required("match", &Game::match),
      defaulted("publisher", &Game::publisher),
      defaulted("regionLabel", &Game::region_label),
      optional("launcher", &Game::launcher),
      optional("launcherUrl", &Game::launcher_url),
      optional("installHint", &Game::install_hint),
      optional("image", &Game::image),
      defaulted("primary", &Game::primary),
      defaulted("conflicts", &Game::conflicts),
  };
};

template <>
struct JsonRecord<Catalog> {
  static constexpr auto fields = std::tuple{required("games", &Catalog::games)};
};

}  // namespace pomu::records
