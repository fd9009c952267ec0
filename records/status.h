#pragma once

// The records that describe the service's state to its clients: the snapshot of a `state`
// reply (AppState and its parts), the live figures of a session and the per-second history.
//
// Units: times in Unix milliseconds (t_ms, started_ms) or whole seconds (since_handshake_s);
// pings, jitter and round-trip times in milliseconds; rates in bits per second; totals in
// bytes; loss in percent.
//
// Invariant for producers: loss, jitter, rx_bps and tx_bps are finite. The writer turns a
// non-finite float into null, which no reader accepts in those keys, so one NaN would make
// the whole reply unreadable for the client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"

namespace pomu::records {

// One per-second history point.
struct Sample {
  std::uint64_t t_ms = 0;
  std::optional<float> node_ping;  // absent when none of the recent probes was answered
  std::optional<float> game_ping;  // absent when no game round trip was measured
  float loss = 0;                  // lost probes, percent
  float jitter = 0;                // of the node round trips, milliseconds
  double rx_bps = 0;
  double tx_bps = 0;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The tunnelled traffic of one program during the session.
struct ProcessStat {
  std::string name;
  std::uint32_t connections = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};

// One tunnelled connection.
struct FlowStat {
  std::string process;   // name of the owning program
  std::string protocol;  // "TCP" or "UDP"
  std::string remote;    // remote address and port joined by a colon
  std::optional<float> rtt_ms;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  friend bool operator==(const FlowStat&, const FlowStat&) = default;
};

// Written and read as "connecting", "connected", "reconnecting".
enum class SessionState { Connecting, Connected, Reconnecting };

// The live figures of a running session.
struct SessionStatus {
  std::string game_id;
  SessionState state = SessionState::Connecting;
  std::uint64_t started_ms = 0;  // kept when the engine restarts within the same session
  std::optional<float> node_ping;
  std::optional<float> game_ping;
  float loss = 0;
  float jitter = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::uint64_t rx_total = 0;
  std::uint64_t tx_total = 0;
  std::optional<std::uint64_t> since_handshake_s;  // absent while no handshake has completed
  bool assist_active = false;
  std::vector<ProcessStat> processes;  // most traffic first
  std::vector<FlowStat> flows;         // the most active open connections, at most 12
  std::uint64_t unidentified = 0;      // new connections whose program was not found
  std::string adapter_name;            // braced GUID text of the diverted interface

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// One catalog game with its state on this computer.
struct GameInfo {
  std::string id;
  std::string name;
  std::string publisher;                // "" when the catalog has none
  std::string region_label;             // "" when the catalog has none
  std::optional<std::string> launcher;  // launcher program when it exists, else launcher URL
  bool installed = false;
  std::optional<std::string> exe_path;
  bool running = false;
  std::optional<std::string> install_hint;
  std::optional<std::string> image;

  friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

// The packet-filter driver.
struct DriverInfo {
  bool installed = false;
  std::optional<std::string> version;  // three dotted numbers; absent when not installed

  friend bool operator==(const DriverInfo&, const DriverInfo&) = default;
};

// The enrolled device.
struct DeviceInfo {
  std::string name;
  std::string email;
  std::string address;  // the device's tunnel address
  std::string node;     // relay endpoint as enrolled, "host:port"

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An available update; also the body of the update manifest.
struct UpdateInfo {
  std::string version;
  std::string url;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The service's state snapshot.
struct AppState {
  std::optional<DeviceInfo> device;
  DriverInfo driver;
  bool driver_installing = false;
  std::vector<GameInfo> games;  // in catalog order
  std::optional<SessionStatus> session;
  std::vector<std::string> warnings;  // names of running conflicting programs, each once
  std::optional<std::string> last_error;
  std::string service_version;
  bool link_assist = false;
  std::optional<UpdateInfo> update;

  friend bool operator==(const AppState&, const AppState&) = default;
};

}  // namespace pomu::records

// ---------------------------------------------------------------------------------------------
// JSON forms: keys in this order, every key written, optional ones as null.

namespace pomu::records {

template <>
struct JsonRecord<Sample> {
  static constexpr auto fields = std::tuple{
      required("tMs", &Sample::t_ms),           optional("nodePing", &Sample::node_ping),
      optional("gamePing", &Sample::game_ping), required("loss", &Sample::loss),
      required("jitter", &Sample::jitter),      required("rxBps", &Sample::rx_bps),
      required("txBps", &Sample::tx_bps),
  };
};

template <>
struct JsonRecord<ProcessStat> {
  static constexpr auto fields = std::tuple{
      required("name", &ProcessStat::name),
      required("connections", &ProcessStat::connections),
      required("txBytes", &ProcessStat::tx_bytes),
      required("rxBytes", &ProcessStat::rx_bytes),
  };
};

template <>
struct JsonRecord<FlowStat> {
  static constexpr auto fields = std::tuple{
      required("process", &FlowStat::process),  required("protocol", &FlowStat::protocol),
      required("remote", &FlowStat::remote),    optional("rttMs", &FlowStat::rtt_ms),
      required("txBytes", &FlowStat::tx_bytes), required("rxBytes", &FlowStat::rx_bytes),
  };
};

template <>
struct JsonEnum<SessionState> {
  static constexpr std::array<std::pair<SessionState, std::string_view>, 3> names = {{
      {SessionState::Connecting, "connecting"},
      {SessionState::Connected, "connected"},
      {SessionState::Reconnecting, "reconnecting"},
  }};
};

template <>
struct JsonRecord<SessionStatus> {
  using S = SessionStatus;
  static constexpr auto fields = std::tuple{
      required("gameId", &S::game_id),
      required("state", &S::state),
      required("startedMs", &S::started_ms),
      optional("nodePing", &S::node_ping),
      optional("gamePing", &S::game_ping),
      required("loss", &S::loss),
      required("jitter", &S::jitter),
      required("rxBps", &S::rx_bps),
      required("txBps", &S::tx_bps),
      required("rxTotal", &S::rx_total),
      required("txTotal", &S::tx_total),
      optional("sinceHandshakeS", &S::since_handshake_s),
      required("assistActive", &S::assist_active),
      required("processes", &S::processes),
      required("flows", &S::flows),
      required("unidentified", &S::unidentified),
      required("adapterName", &S::adapter_name),
  };
};

template <>
struct JsonRecord<GameInfo> {
  static constexpr auto fields = std::tuple{
      required("id", &GameInfo::id),
      required("name", &GameInfo::name),
      required("publisher", &GameInfo::publisher),
      required("regionLabel", &GameInfo::region_label),
      optional("launcher", &GameInfo::launcher),
      required("installed", &GameInfo::installed),
      optional("exePath", &GameInfo::exe_path),
      required("running", &GameInfo::running),
      optional("installHint", &GameInfo::install_hint),
      optional("image", &GameInfo::image),
  };
};

template <>
struct JsonRecord<DriverInfo> {
  static constexpr auto fields = std::tuple{
      required("installed", &DriverInfo::installed),
      optional("version", &DriverInfo::version),
  };
};

template <>
struct JsonRecord<DeviceInfo> {
  static constexpr auto fields = std::tuple{
      required("name", &DeviceInfo::name),
      required("email", &DeviceInfo::email),
      required("address", &DeviceInfo::address),
      required("node", &DeviceInfo::node),
  };
};

template <>
struct JsonRecord<UpdateInfo> {
  static constexpr auto fields = std::tuple{
      required("version", &UpdateInfo::version),
      required("url", &UpdateInfo::url),
  };
};

template <>
struct JsonRecord<AppState> {
  static constexpr auto fields = std::tuple{
      optional("device", &AppState::device),
      required("driver", &AppState::driver),
      required("driverInstalling", &AppState::driver_installing),
      required("games", &AppState::games),
      optional("session", &AppState::session),
      required("warnings", &AppState::warnings),
      optional("lastError", &AppState::last_error),
      required("serviceVersion", &AppState::service_version),
      required("linkAssist", &AppState::link_assist),
      optional("update", &AppState::update),
  };
};

}  // namespace pomu::records
