#pragma once

// What one engine run takes (`EngineConfig`, with the WireGuard peer in `TunnelConfig`) and
// why a run ended (`SessionEnd`).

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/codec.h"
#include "engine/game_matcher.h"
#include "wireguard/keys.h"

namespace pomu::engine {

// An IPv4 address and port; formatted "a.b.c.d:port".
struct SocketAddressV4 {
  Ipv4Address address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

struct TunnelConfig {
  std::optional<std::uint16_t> keepalive;  // persistent keepalive, seconds
  wg::SecretKey private_key;
  wg::PublicKey server_public_key{};
  Ipv4Address address;  // source of every tunnelled packet
  std::uint16_t mtu = 1420;
  SocketAddressV4 endpoint;
  std::optional<wg::SecretKey> preshared_key;
  // Tunnelled traffic to port 53 goes to this server instead.
  std::optional<Ipv4Address> dns;
};

struct EngineConfig {
  std::optional<std::uint64_t> started_ms;  // a restarted run continues its session's start
  GameMatcher matcher;
  std::vector<std::string> primary;  // the game's primary program names (link assist)
  std::string game_id;
  std::optional<TunnelConfig> tunnel;  // absent: an engine without a tunnel
  bool observe_only = false;           // game flows only logged and passed directly
  bool log_flows = false;              // every new owned flow logged
  bool link_assist = false;
};

// Why a run ended. Recorded by the capture thread (Failed) and the metrics thread
// (NetworkChanged); the later write wins; Stopped when neither happened.
struct SessionEnd {
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct NetworkChanged {
    friend bool operator==(const NetworkChanged&, const NetworkChanged&) = default;
  };
  struct Failed {
    std::string text;  // the error with its causes, joined by ": "
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Stopped, NetworkChanged, Failed> reason;

  bool is_stopped() const { return std::holds_alternative<Stopped>(reason); }
  bool is_network_changed() const { return std::holds_alternative<NetworkChanged>(reason); }
  const Failed* failed() const { return std::get_if<Failed>(&reason); }

  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

}  // namespace pomu::engine

template <>
struct fmt::formatter<pomu::engine::SocketAddressV4> : fmt::formatter<std::string_view> {
  auto format(const pomu::engine::SocketAddressV4& a, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", a.address, a.port);
  }
};

// The debug form: Stopped, NetworkChanged, Failed("text") with the text quoted and escaped.
template <>
struct fmt::formatter<pomu::engine::SessionEnd> : fmt::formatter<std::string_view> {
  auto format(const pomu::engine::SessionEnd& end, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};
