#pragma once

// The service's one state object. Created once at start-up and shared by the pipe
// connection threads, the session supervisor and short-lived worker threads; it lives until
// the process ends.
//
// Every member below has a lock of its own. Where locks nest, the order is:
//   op_lock_ first (session start, stop, forget, shutdown and each supervisor round);
//   driver_cache_ before session_;
//   games_ before wanted_game_, device_ and game_paths_;
//   game_paths_ before last_error_; last_error_ before update_.
// session_, wanted_game_, device_, process_cache_ and assist_report_ are never held while
// another lock is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "platform/local_socket.h"
#include "platform/packages.h"
#include "platform/processes.h"
#include "records/catalog.h"
#include "records/pipe_messages.h"
#include "service/api.h"
#include "service/data_dir.h"
#include "service/resolver.h"
#include "service/settings.h"
#include "service/state_files.h"

namespace pomu::service {

// The version the service reports.
inline constexpr const char* kServiceVersion = "0.1.0";

using Clock = std::chrono::steady_clock;

// Whether at least `age` whole seconds lie between `then` and `now`; a clock that reads
// earlier than `then` never counts.
inline bool at_least(Clock::time_point now, Clock::time_point then, std::chrono::seconds age) {
  return now >= then && std::chrono::duration_cast<std::chrono::seconds>(now - then) >= age;
}

// The backend and network calls of the core, each a blocking call; the real ones go through
// ApiClient with the core's settings, tests hand in their own.
struct BackendCalls {
  std::function<Result<void>(std::string_view api, std::string_view email,
                             std::string_view password)>
      signup;
  std::function<Result<EnrollOutcome>(std::string_view api, std::string_view email,
                                      std::string_view password, std::string_view public_key,
                                      std::string_view name)>
      login;
  std::function<Result<void>(std::string_view api, std::string_view token)> leave;
  std::function<Result<void>(std::string_view api, std::string_view token, bool duplicate)> assist;
  std::function<Result<std::string>(std::string_view api, std::string_view token)> catalog;
  std::function<Result<HeartbeatResponse>(std::string_view api, std::string_view token,
                                          std::string_view version,
                                          const std::optional<std::string>& game)>
      heartbeat;
  std::function<Result<records::UpdateInfo>()> update_manifest;
  std::function<Result<std::vector<SocketAddress>>(std::string_view host_port)> resolve;
  std::function<Result<std::vector<std::uint8_t>>()> download_driver;

  static BackendCalls real(const Settings& settings);
};

// What the core asks of the operating system, replaceable in tests.
struct CoreSystem {
  std::function<std::optional<std::string>()> driver_version;
  // How the package manager holds the driver's package.
  std::function<platform::PackageState()> driver_package;
  std::function<Result<std::vector<platform::ProcessEntry>>()> process_snapshot;
  std::function<std::optional<std::string>(std::uint32_t pid)> process_image_path;
  std::function<engine::EngineSystem()> engine_system;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs `body` on a detached thread; false when the thread could not be started.
  std::function<bool(std::string_view what, std::function<void()> body)> spawn;
  BackendCalls backend;

  static CoreSystem real(const Settings& settings);
};

// What a new run of an existing session continues from.
struct ResumeState {
  std::optional<std::uint64_t> started_ms;  // Unix ms at which the session began
  std::vector<records::Sample> samples;     // the session's history so far, oldest first
};

// The current engine run.
struct Session {
  engine::Engine engine;
  std::string game_id;
  std::vector<records::Sample> carried;  // what earlier runs of this session recorded
};

// When the supervisor last started its periodic work (kept between rounds).
struct SupervisorSchedule {
  std::optional<Clock::time_point> update_check;
  std::optional<Clock::time_point> heartbeat;
};

// The link-assist state last reported to the backend, and when.
struct AssistReport {
  bool state = false;
  std::optional<Clock::time_point> at;
};
// Whether `active` is to be reported now: when it differs from the last report, and while
// it is true once a minute. Records the report when due.
bool assist_report_due(AssistReport& last, bool active, Clock::time_point now);

// The built-in server configuration ("server.json"): the backend's base address.
struct ServerConfig {
  std::string api;
};
Result<ServerConfig> parse_server_config(std::string_view text);

// An error's text for the player: its own message when that holds a Hangul syllable.
std::optional<std::string> user_text(const Error& error);
// The headline, a line feed, and the error's player text or the fixed retry sentence.
std::string failure_text(std::string_view headline, const Error& error);

// White space as Unicode defines it removed at both ends.
std::string trim_white_space(std::string_view text);

// One catalog game as the state lists it, given its chosen program and the process list.
records::GameInfo game_info(
    const records::Game& game, const std::optional<std::string>& path,
    const std::vector<platform::ProcessEntry>& processes,
    const std::function<std::optional<std::string>(std::uint32_t)>& image_path);

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Reads the state files of `dir` (never fails: anything unusable gives its default) and
  // the catalog. The directory is made the service's alone first.
  static std::shared_ptr<Core> load(DataDir dir, bool console_mode, Settings settings,
                                    CoreSystem system);

  // Who asked: the local user at the other end of the pipe; none for the service's own
  // requests, which act with the service's rights as a root user's do.
  using Asker = std::optional<platform::PeerCredentials>;

  // Answers one request; called on each connection's thread, in parallel.
  records::Response handle(const records::Request& request, const Asker& asker);

  // Orderly shutdown: ends the running session and forgets the wanted game.
  void shutdown();

  void load_catalog();
  void refresh_catalog();
  void set_wanted_game(std::optional<std::string> game);
  Result<void> save_device(const Device& device);
  void set_last_error(std::optional<std::string> text);

  std::optional<std::string> driver_version();

  // Sessions. start_session and end_session expect op_lock_ to be held by the caller.
  Result<void> start_session(const std::string& game, ResumeState resume);
  void end_session();
  void stop_session();

  // One supervisor round after its pause: collect an ended run, restart the wanted game,
  // report link assist, start the update check and the heartbeat when due.
  void supervise_round(SupervisorSchedule& schedule);

  // Backend work (run on short-lived threads by the supervisor).
  void heartbeat();
  void check_update();
  void install_driver_worker();
  void notify_leave(const std::string& api, const std::string& token);
  Result<void> install_driver();
  Result<void> run_driver_installer();

  const DataDir& data_dir() const { return dir_; }
  const Settings& settings() const { return settings_; }
  CoreSystem& system() { return system_; }

 private:
  Core(DataDir dir, bool console_mode, Settings settings, CoreSystem system);

  Result<records::Response> handle_request(const records::Request& request, const Asker& asker);
  records::AppState state_snapshot();
  std::vector<records::Sample> history();
  Result<records::Response> login(const records::request::Login& request);
  Result<void> signup(const records::request::Signup& request);
  Result<void> forget();
  Result<void> install_driver_request();
  std::string server_config_text() const;
  Result<void> set_game_path(const records::request::SetGamePath& request, const Asker& asker);
  Result<void> start(const std::string& game);
  Result<void> set_link_assist(bool enabled);
  std::vector<platform::ProcessEntry> processes();
  std::vector<std::string> warnings(const std::vector<records::Game>& games,
                                    const std::vector<platform::ProcessEntry>& processes);
  bool spawn(std::string_view what, std::function<void()> body);
  void report_link_assist();
  bool assist_active();

  DataDir dir_;
  bool console_mode_ = false;
  Settings settings_;
  CoreSystem system_;

  mutable std::mutex device_lock_;
  std::optional<Device> device_;
  mutable std::mutex games_lock_;
  std::vector<records::Game> games_;
  mutable std::mutex session_lock_;
  std::optional<Session> session_;
  mutable std::mutex wanted_game_lock_;
  std::optional<std::string> wanted_game_;
  mutable std::mutex last_error_lock_;
  std::optional<std::string> last_error_;
  struct ProcessCache {
    std::optional<Clock::time_point> taken;
    std::vector<platform::ProcessEntry> processes;
  };
  mutable std::mutex process_cache_lock_;
  ProcessCache process_cache_;
  struct DriverCache {
    std::optional<Clock::time_point> probed;
    std::optional<std::string> version;
  };
  mutable std::mutex driver_cache_lock_;
  DriverCache driver_cache_;
  mutable std::mutex game_paths_lock_;
  GamePaths game_paths_;
  mutable std::mutex assist_report_lock_;
  AssistReport assist_report_;
  mutable std::mutex update_lock_;
  std::optional<records::UpdateInfo> update_;
  std::mutex op_lock_;
  std::atomic<bool> driver_installing_{false};
  std::atomic<bool> link_assist_{true};
};

// The data directory from the environment, the core loaded from it, and its supervisor
// thread, detached. A thread that cannot be started ends the process with exit code 1.
std::shared_ptr<Core> start_core(bool console_mode, Settings settings);

// Starts a detached thread (through the core's system) that the service cannot work
// without; one that cannot be started ends the process with exit code 1, so that the service
// manager starts it again.
void start_service_thread(Core& core, const char* what, std::function<void()> body);

// The supervisor loop: a 500 ms pause, then a round, for ever.
void supervise(std::shared_ptr<Core> core);

}  // namespace pomu::service

template <>
struct pomu::records::JsonRecord<pomu::service::ServerConfig> {
  static constexpr auto fields = std::tuple{required("api", &pomu::service::ServerConfig::api)};
};
