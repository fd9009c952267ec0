/*
 * Builds and runs the service's core: it loads saved state from the data directory, chooses and
 * refreshes the game catalog, and wires up the real system calls the core depends on. Core::load
 * reads each state file that exists, leaves defaults for the rest, and then loads the catalog;
 * refresh_catalog later fetches a new catalog from the backend, stores it and reloads.
 * CoreSystem::real and BackendCalls::real bundle the operating system and the backend as function
 * objects. start_core ties these together and starts the supervisor thread, and a thread that
 * cannot start ends the process.
 */
#include "service/core.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/filter_driver.h"
#include "platform/ndisrd/registration.h"
#include "service/driver_download.h"

namespace pomu::service {
namespace {

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

// Reads a whole file as bytes; a file that cannot be opened, or a stream error while reading,
// gives nullopt rather than a partial text.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace

// The built-in server configuration: its address is a setting of the deployment.
std::string Core::server_config_text() const {
  // The JSON text of a ServerConfig built from settings_.api, followed by a newline.
  return records::encode_json(ServerConfig{settings_.api}) + "\n";
}

// A decode failure comes back with "invalid server.json" added as its context.
Result<ServerConfig> parse_server_config(std::string_view text) {
  auto config = records::to_result(records::decode_json<ServerConfig>(text));
  if (!config) return fail(std::move(config.error()).context("invalid server.json"));
  return config;
}

// ---- Player texts

std::optional<std::string> user_text(const Error& error) {
  const std::string& message = error.message();
  // Hangul syllables U+AC00..U+D7A3 are the three-byte sequences EA B0 80 .. ED 9E A3.
  for (std::size_t i = 0; i + 2 < message.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(message[i]);
    // Lead bytes outside EA..ED cannot start a syllable in that range, so they are skipped.
    if (b0 < 0xEA || b0 > 0xED) continue;
    const auto b1 = static_cast<unsigned char>(message[i + 1]);
    const auto b2 = static_cast<unsigned char>(message[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    // Example: EA B0 80 gives (0xA << 12) | (0x30 << 6) | 0 = 0xAC00, the first syllable. A
    // message with no such syllable returns nullopt, and the caller then falls back to a generic
    // text.
    const std::uint32_t cp = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
    if (cp >= 0xAC00 && cp <= 0xD7A3) return message;
  }
  return std::nullopt;
}

// The headline, a newline, and then the error's own message if it contains a Hangul syllable, or
// the fallback text otherwise.
std::string failure_text(std::string_view headline, const Error& error) {
  return fmt::format("{}\n{}", headline,
                     user_text(error).value_or("잠시 뒤에 다시 시도해 주세요."));
}

// ---- Construction and the state files

Core::Core(DataDir dir, bool console_mode, Settings settings, CoreSystem system)
    : dir_(std::move(dir)),
      console_mode_(console_mode),
      settings_(std::move(settings)),
      system_(std::move(system)) {}

std::shared_ptr<Core> Core::load(DataDir dir, bool console_mode, Settings settings,
                                 CoreSystem system) {
  // A refused data directory is only logged, and the core is still built and loaded.
  if (dir.refused()) {
    core_log()->error("not using the data directory: {:#}", *dir.refused());
  } else if (auto restricted = dir.restrict_access(); !restricted) {
    core_log()->warn("could not restrict {}: {}", dir.path().string(), restricted.error());
  }
  auto core = std::shared_ptr<Core>(
      new Core(std::move(dir), console_mode, std::move(settings), std::move(system)));
  const DataDir& d = core->dir_;
  // Each state file is optional: a missing one leaves its member at the default.
  if (auto text = d.read(kDeviceFile)) core->device_ = read_device(*text);
  if (auto text = d.read(kSessionFile)) core->wanted_game_ = read_wanted_game(*text);
  if (auto text = d.read(kPathsFile)) core->game_paths_ = read_game_paths(*text);
  PlayerSettings player;
  if (auto text = d.read(kSettingsFile)) player = read_player_settings(*text);
  // Of the player settings, only link_assist is kept.
  core->link_assist_.store(player.link_assist);
  core->load_catalog();
  return core;
}

// Picks one catalog text and installs its games. In console mode the file named by POMU_CATALOG
// comes first. Otherwise the stored file wins when its catalog_version is at least the built-in
// one: stored 7 against built-in 5 picks stored, 4 against 5 picks built-in, and a tie picks
// stored. Failing both, the built-in text is used.
void Core::load_catalog() {
  std::optional<std::string> override_text;
  if (console_mode_) {
    const char* name = std::getenv("POMU_CATALOG");
    if (name != nullptr && valid_utf8(name)) override_text = read_text_file(name);
    // Only UTF-8 text counts as a catalog file; otherwise the usual choice applies.
    if (override_text && !valid_utf8(*override_text)) override_text.reset();
  }
  const std::string_view builtin = records::builtin_catalog_text();
  std::optional<std::string> stored;
  if (auto text = dir_.read(kCatalogFile)) stored = std::move(*text);

  std::string_view chosen = builtin;
  if (override_text) {
    chosen = *override_text;
  } else if (stored && catalog_version(*stored) >= catalog_version(builtin)) {
    chosen = *stored;
  }
  auto catalog = records::parse_catalog(chosen);
  // A chosen text that does not parse falls back to the built-in catalog; if even that fails, the
  // game list becomes empty.
  if (!catalog) catalog = records::parse_catalog(builtin);
  std::vector<records::Game> games;
  if (catalog) games = std::move(catalog->games);

  // The lock is held only for the swap, so parsing never blocks readers of games_.
  std::lock_guard lock(games_lock_);
  games_ = std::move(games);
}

void Core::refresh_catalog() {
  // The device is copied under its lock so that the network call below runs without holding it.
  std::optional<Device> device;
  {
    std::lock_guard lock(device_lock_);
    device = device_;
  }
  if (!device) return;
  auto text = system_.backend.catalog(device->api, device->token);
  if (!text) {
    core_log()->debug("catalog refresh failed: {:#}", text.error());
    return;
  }
  // The text is validated before it replaces the stored file, so an invalid reply never overwrites
  // the current catalog.
  if (!records::parse_catalog(*text)) {
    core_log()->warn("server sent an invalid catalog");
    return;
  }
  (void)dir_.replace(kCatalogFile, *text);
  load_catalog();
}

void Core::set_wanted_game(std::optional<std::string> game) {
  // The file is updated before the member, and a failed write or removal is ignored, so memory and
  // disk can differ until the next change.
  if (game) {
    (void)dir_.replace(kSessionFile, write_wanted_game(*game));
  } else {
    (void)dir_.remove(kSessionFile);
  }
  std::lock_guard lock(wanted_game_lock_);
  wanted_game_ = std::move(game);
}

Result<void> Core::save_device(const Device& device) {
  auto saved = dir_.replace(kDeviceFile, write_device(device));
  if (!saved) return fail(std::move(saved.error()).context("cannot save the device"));
  return {};
}

void Core::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(last_error_lock_);
  last_error_ = std::move(text);
}

// Logs and returns false when system_.spawn cannot start the thread; what follows is left to the
// caller.
bool Core::spawn(std::string_view what, std::function<void()> body) {
  if (system_.spawn(what, std::move(body))) return true;
  core_log()->error("cannot start the {} thread", what);
  return false;
}

// ---- The real system

BackendCalls BackendCalls::real(const Settings& settings) {
  // Each lambda holds its own copy of settings and makes a new ApiClient for the given api base on
  // every call, so no client state carries over between calls.
  BackendCalls calls;
  calls.signup = [settings](std::string_view api, std::string_view email,
                            std::string_view password) {
    return ApiClient::create(api, settings).signup(email, password);
  };
  calls.login = [settings](std::string_view api, std::string_view email, std::string_view password,
                           std::string_view public_key, std::string_view name) {
    return ApiClient::create(api, settings).login(email, password, public_key, name);
  };
  calls.leave = [settings](std::string_view api, std::string_view token) {
    return ApiClient::create(api, settings).leave(token);
  };
  calls.assist = [settings](std::string_view api, std::string_view token, bool duplicate) {
    return ApiClient::create(api, settings).assist(token, duplicate);
  };
  calls.catalog = [settings](std::string_view api, std::string_view token) {
    return ApiClient::create(api, settings).catalog(token);
  };
  calls.heartbeat = [settings](std::string_view api, std::string_view token,
                               std::string_view version, const std::optional<std::string>& game) {
    return ApiClient::create(api, settings).heartbeat(token, version, game);
  };
  calls.update_manifest = [settings] { return fetch_update_manifest(settings); };
  calls.resolve = [settings](std::string_view host_port) {
    return resolve_host(host_port, settings);
  };
  calls.download_driver = [settings] { return download_driver_installer(settings); };
  return calls;
}

CoreSystem CoreSystem::real(const Settings& settings) {
  CoreSystem system;
  system.driver_package = [] { return platform::package_state(platform::ndisrd::kDriverPackage); };
  // A package the package manager holds unconfigured or half installed is no driver, whatever
  // files it left behind: the player can then install it again.
  system.driver_version = [driver_package = system.driver_package]() -> std::optional<std::string> {
    auto version = engine::driver_version();
    // The engine's reported version is dropped only when the package state is incomplete; any
    // other state keeps it.
    if (version && driver_package() == platform::PackageState::incomplete) return std::nullopt;
    return version;
  };
  system.process_snapshot = [] { return platform::process_snapshot(); };
  system.process_image_path = [](std::uint32_t pid) { return platform::process_image_path(pid); };
  system.engine_system = [] { return engine::EngineSystem::real(); };
  system.now = [] { return Clock::now(); };
  system.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // std::thread throws std::system_error when it cannot start a thread, and that becomes false.
  // The thread is detached and never joined.
  system.spawn = [](std::string_view, std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  system.backend = BackendCalls::real(settings);
  return system;
}

std::shared_ptr<Core> start_core(bool console_mode, Settings settings) {
  auto system = CoreSystem::real(settings);
  auto core = Core::load(DataDir::open(data_dir_path()), console_mode, std::move(settings),
                         std::move(system));
  // The supervisor lambda holds a shared_ptr, so the core lives as long as that thread does.
  start_service_thread(*core, "supervisor", [core] { supervise(core); });
  return core;
}

void start_service_thread(Core& core, const char* what, std::function<void()> body) {
  // The thread lives as long as the process; nothing joins it.
  if (!core.system().spawn(what, std::move(body))) {
    log::get("pomu_service")->error("cannot start the {} thread", what);
    // _Exit skips the normal flushing of stdio streams, so every output stream is flushed first to
    // keep the logged line.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace pomu::service
