#pragma once

// The four per-user preferences and their file, prefs.json in the user's configuration
// folder. Every change is written at once; a missing or unreadable file means the defaults.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "records/json.h"

namespace pomu::client {

enum class CloseAction { Ask, Tray, Quit };

struct Prefs {
  CloseAction close_action = CloseAction::Ask;
  bool notifications = true;
  bool stop_when_game_exits = false;
  bool tray_hint_shown = false;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// Reads prefs from an already parsed value (the page's argument): missing keys take their
// defaults; unknown keys are skipped; a repeated key, null or a wrong type refuses all.
records::Decoded<Prefs> read_prefs(const records::JsonValue& value);
// Reads a whole file text; trailing text refuses it as well.
records::Decoded<Prefs> decode_prefs(std::string_view text);
std::string encode_prefs(const Prefs& prefs, records::JsonForm form);

class PrefStore {
 public:
  // Reads `folder`/prefs.json; never fails. Without a folder the store works in memory only.
  // Nothing is created here.
  void load(std::optional<std::filesystem::path> folder);

  Prefs get() const;
  // Replaces all four values and saves.
  void set(const Prefs& prefs);
  // Sets trayHintShown and saves (on every call); returns whether it was already set.
  bool mark_tray_hint_shown();

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void save();  // lock held

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  Prefs prefs_;
};

}  // namespace pomu::client

namespace pomu::records {
template <>
struct JsonEnum<client::CloseAction> {
  static constexpr std::array<std::pair<client::CloseAction, std::string_view>, 3> names = {{
      {client::CloseAction::Ask, "ask"},
      {client::CloseAction::Tray, "tray"},
      {client::CloseAction::Quit, "quit"},
  }};
};
template <>
struct JsonRecord<client::Prefs> {
  using P = client::Prefs;
  static constexpr auto fields = std::tuple{
      defaulted("closeAction", &P::close_action),
      defaulted("notifications", &P::notifications),
      defaulted("stopWhenGameExits", &P::stop_when_game_exits),
      defaulted("trayHintShown", &P::tray_hint_shown),
  };
};
}  // namespace pomu::records
