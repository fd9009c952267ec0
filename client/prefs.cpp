#include "client/prefs.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace pomu::client {

records::Decoded<Prefs> read_prefs(const records::JsonValue& value) {
  return records::read_json<Prefs>(value);
}

records::Decoded<Prefs> decode_prefs(std::string_view text) {
  return records::decode_json<Prefs>(text);
}

std::string encode_prefs(const Prefs& prefs, records::JsonForm form) {
  return records::encode_json(prefs, form);
}

void PrefStore::load(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  prefs_ = Prefs{};
  path_.reset();
  if (!folder) return;
  path_ = *folder / "prefs.json";
  std::ifstream in(*path_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  // A bad file is ignored whole, never merged key by key.
  if (auto read = decode_prefs(text)) prefs_ = *read;
}

Prefs PrefStore::get() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

void PrefStore::set(const Prefs& prefs) {
  std::lock_guard lock(mutex_);
  prefs_ = prefs;
  save();
}

bool PrefStore::mark_tray_hint_shown() {
  std::lock_guard lock(mutex_);
  bool was = prefs_.tray_hint_shown;
  prefs_.tray_hint_shown = true;
  save();
  return was;
}

void PrefStore::save() {
  if (!path_) return;
  std::error_code ignored;
  std::filesystem::create_directories(path_->parent_path(), ignored);
  // Failures leave the values in memory only; the page is not told.
  std::ofstream out(*path_, std::ios::binary | std::ios::trunc);
  out << encode_prefs(prefs_, records::JsonForm::Pretty);
}

}  // namespace pomu::client
