/*
 * Converts each state file's text to its value and back through the records JSON codec. Reading
 * never fails: a bad device or session text gives nullopt, bad paths an empty map, and bad player
 * settings the defaults. Device and paths are written pretty, session and player settings compact.
 * catalog_version reads only the top-level "version" member and gives 0 for anything else.
 */
#include "service/state_files.h"

namespace pomu::service {

std::optional<Device> read_device(std::string_view text) {
  auto device = records::decode_json<Device>(text);
  if (!device) return std::nullopt;
  return std::move(*device);
}

std::optional<std::string> read_wanted_game(std::string_view text) {
  auto game = records::decode_json<std::string>(text);
  if (!game) return std::nullopt;
  return std::move(*game);
}

GamePaths read_game_paths(std::string_view text) {
  auto paths = records::decode_json<GamePaths>(text);
  if (!paths) return {};
  return std::move(*paths);
}

PlayerSettings read_player_settings(std::string_view text) {
  return records::decode_json<PlayerSettings>(text).value_or(PlayerSettings{});
}

std::string write_device(const Device& device) {
  return records::encode_json(device, records::JsonForm::Pretty);
}

std::string write_wanted_game(std::string_view game) {
  return records::encode_json(std::string(game));
}

std::string write_game_paths(const GamePaths& paths) {
  return records::encode_json(paths, records::JsonForm::Pretty);
}

std::string write_player_settings(const PlayerSettings& settings) {
  return records::encode_json(settings);
}

std::uint64_t catalog_version(std::string_view text) {
  auto value = records::parse_json(text);
  if (!value) return 0;
  const records::JsonValue* version = value->find("version");
  // Only the Unsigned type counts, so a string, a negative number or a fraction in "version" also
  // gives 0.
  if (version == nullptr || version->type() != records::JsonValue::Type::Unsigned) return 0;
  return version->as_unsigned();
}

}  // namespace pomu::service
