#pragma once

// The service's state files and their forms:
//   device.json    the enrolled Device, pretty
//   session.json   the wanted game id as one JSON string, compact
//   paths.json     game id -> program path, pretty
//   settings.json  {"linkAssist":true|false}, compact
//   catalog.json   the catalog text as the backend sent it
// Reading never fails: a file that is missing or unusable in any way gives the default.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/json.h"

namespace pomu::service {

inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kPathsFile = "paths.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kCatalogFile = "catalog.json";

// The enrolled device.
struct Device {
  std::string name;
  std::string device_id;
  std::string token;
  std::string private_key;  // Base64 of the 32-byte WireGuard private key
  std::string preshared_key;
  std::string server_public_key;
  std::string address;  // tunnel address, dotted IPv4
  std::string dns;      // DNS server inside the tunnel; anything but dotted IPv4 means none
  std::uint16_t mtu = 0;
  std::uint16_t keepalive = 0;
  std::string endpoint;  // relay node, "host:port"
  std::string api;       // the backend's base address for this device
  std::string email;

  friend bool operator==(const Device&, const Device&) = default;
};

// settings.json: the player's own switches.
struct PlayerSettings {
  bool link_assist = true;
  friend bool operator==(const PlayerSettings&, const PlayerSettings&) = default;
};

using GamePaths = std::map<std::string, std::string>;

std::optional<Device> read_device(std::string_view text);
std::optional<std::string> read_wanted_game(std::string_view text);
GamePaths read_game_paths(std::string_view text);
PlayerSettings read_player_settings(std::string_view text);

std::string write_device(const Device& device);
std::string write_wanted_game(std::string_view game);
std::string write_game_paths(const GamePaths& paths);
std::string write_player_settings(const PlayerSettings& settings);

// The top-level "version" of a catalog text when that is an integer from 0 to 2^64-1;
// otherwise (not JSON, no object, no such member, another type) 0.
std::uint64_t catalog_version(std::string_view text);

}  // namespace pomu::service

namespace pomu::records {

template <>
struct JsonRecord<service::Device> {
  using D = service::Device;
  static constexpr auto fields = std::tuple{
      required("name", &D::name),
      required("deviceId", &D::device_id),
      required("token", &D::token),
      required("privateKey", &D::private_key),
      required("presharedKey", &D::preshared_key),
      required("serverPublicKey", &D::server_public_key),
      required("address", &D::address),
      required("dns", &D::dns),
      required("mtu", &D::mtu),
      required("keepalive", &D::keepalive),
      required("endpoint", &D::endpoint),
      required("api", &D::api),
      defaulted("email", &D::email),
  };
};

template <>
struct JsonRecord<service::PlayerSettings> {
  static constexpr auto fields =
      std::tuple{defaulted("linkAssist", &service::PlayerSettings::link_assist)};
};

}  // namespace pomu::records
