#include "client/prefs.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

namespace pomu::client {

namespace {

// The whole file, or none when it cannot be read (missing, a folder, no permission).
// Plain C reads: a stream reading a folder throws from its buffer.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

}  // namespace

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
  auto text = read_whole_file(*path_);
  if (!text) return;
  // A bad file is ignored whole, never merged key by key.
  if (auto read = decode_prefs(*text)) prefs_ = *read;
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
