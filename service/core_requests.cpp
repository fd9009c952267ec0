// Core::handle: every request's checks and work, the state snapshot and its caches.

#include <sodium.h>

#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/file_rights.h"
#include "service/core.h"
#include "service/game_search.h"
#include "wireguard/keys.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;
namespace request = records::request;
namespace response = records::response;

// The answer handle gives for any failed request whose error carries no player text of its own
// (user_text returns none). The other texts here go out as failure messages and reach the player
// through the same path.
constexpr const char* kRetryText = "문제가 생겼어요.\n잠시 뒤에 다시 시도해 주세요.";
constexpr const char* kLoginFirstText = "먼저 로그인해 주세요.";
constexpr const char* kInstallFirstText = "먼저 설치를 마쳐 주세요.";
constexpr const char* kUnknownGameText = "지원하지 않는 게임이에요.";
constexpr const char* kChooseFolderText = "게임 폴더를 먼저 선택해 주세요.";
constexpr const char* kDisconnectFirstText = "연결을 끊은 뒤에 바꿀 수 있어요.";

// A process list younger than 2 s is reused by processes(), and the driver is probed at most every
// 5 s by driver_version().
constexpr auto kProcessCacheAge = 2s;
constexpr auto kDriverCacheAge = 5s;

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

// Names an existing file (links followed; a folder does not count).
bool is_existing_file(const std::string& path) {
  // The error_code form makes a missing or unreadable path give false instead of throwing.
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The path with every link, "." and ".." resolved (a Wine program's path, mapped into its
// prefix, may still pass through links); as it is when it cannot be resolved.
std::string real_path(const std::string& path) {
  std::error_code error;
  // canonical fails on a path that does not exist. The path then comes back unchanged, so
  // game_info compares its raw text.
  const auto real = std::filesystem::canonical(path, error);
  return error ? path : to_valid_utf8(real.native());
}

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i` (the text is
// valid UTF-8: it came through the JSON reader).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Length from the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else four.
  // For example, 0xE3 0x80 0x80 gives 3, then 0x03, then 0xC0, then U+3000.
  int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as one byte, so `i` never passes
  // text.size().
  if (i + length > text.size()) length = 1;
  char32_t cp = length == 1 ? b0 : length == 2 ? b0 & 0x1F : length == 3 ? b0 & 0x0F : b0 & 0x07;
  for (int k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return cp;
}

bool unicode_white_space(char32_t c) {
  // The code points Unicode marks as white space, from tab to carriage return up to the
  // ideographic space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// White space as Unicode defines it removed at both ends.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The code point is decoded on a copy, so begin moves only past code points that are white
    // space.
    std::size_t next = begin;
    if (!unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // end starts at begin, so text that is all white space gives an empty string. Otherwise it ends
  // up just past the last code point that is not white space. For example, " a" followed by U+3000
  // gives begin 1 and end 2, which is "a".
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (!unicode_white_space(next_code_point(text, i))) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

records::GameInfo game_info(
    const records::Game& game, const std::optional<std::string>& path,
    const std::vector<platform::ProcessEntry>& processes,
    const std::function<std::optional<std::string>(std::uint32_t)>& image_path) {
  // The launcher is the local file when it exists, else the catalog's address. The chosen program
  // counts only while it is still a regular file, and installed follows from that.
  records::GameInfo info{
      .id = game.id,
      .name = game.name,
      .publisher = game.publisher,
      .region_label = game.region_label,
      .launcher =
          game.launcher && is_existing_file(*game.launcher) ? game.launcher : game.launcher_url,
      .installed = false,
      .exe_path = path && is_existing_file(*path) ? path : std::nullopt,
      .running = false,
      .install_hint = game.install_hint,
      .image = game.image,
  };
  info.installed = info.exe_path.has_value();
  // Without a chosen program, or with no primary names in the catalog, the game is never shown as
  // running.
  if (!info.exe_path || game.primary.empty()) return info;
  for (const auto& process : processes) {
    bool primary = false;
    for (const auto& name : game.primary)
      primary = primary || equal_ignoring_ascii_case(process.exe_name, name);
    if (!primary) continue;
    // The path seen when the list was taken: the process may have ended since (the list is
    // reused for a while), and an unreadable path counts as the game.
    const auto image = process.image_path ? process.image_path : image_path(process.pid);
    // The game is running when a primary-named process has no known path, or when its resolved
    // path equals the chosen one ignoring ASCII case. The first match ends the search.
    if (!image || equal_ignoring_ascii_case(real_path(*image), *info.exe_path)) {
      info.running = true;
      break;
    }
  }
  return info;
}

// Every failure still becomes a Response: login failures are logged under their own heading, then
// the player text or kRetryText is sent.
records::Response Core::handle(const records::Request& request, const Asker& asker) {
  auto reply = handle_request(request, asker);
  if (reply) return std::move(*reply);
  if (std::holds_alternative<request::Login>(request)) {
    core_log()->warn("login failed: {:#}", reply.error());
  } else {
    core_log()->warn("request failed: {:#}", reply.error());
  }
  return response::Error{user_text(reply.error()).value_or(kRetryText)};
}

Result<records::Response> Core::handle_request(const records::Request& request,
                                               const Asker& asker) {
  using Reply = Result<records::Response>;
  // Adapts the Result<void> handlers: success becomes Ok, and an error is passed on unchanged.
  auto ok = [](Result<void> done) -> Reply {
    if (!done) return fail(std::move(done.error()));
    return response::Ok{};
  };
  return std::visit(
      [&](const auto& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::State>) {
          return response::State{state_snapshot()};
        } else if constexpr (std::is_same_v<R, request::History>) {
          return response::History{history()};
        } else if constexpr (std::is_same_v<R, request::Signup>) {
          return ok(signup(r));
        } else if constexpr (std::is_same_v<R, request::Login>) {
          return login(r);
        } else if constexpr (std::is_same_v<R, request::Forget>) {
          return ok(forget());
        } else if constexpr (std::is_same_v<R, request::InstallDriver>) {
          return ok(install_driver_request());
        } else if constexpr (std::is_same_v<R, request::SetGamePath>) {
          return ok(set_game_path(r, asker));
        } else if constexpr (std::is_same_v<R, request::Start>) {
          return ok(start(r.game));
        } else if constexpr (std::is_same_v<R, request::Stop>) {
          // Stop and RefreshCatalog report nothing back, so they always answer Ok.
          stop_session();
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::RefreshCatalog>) {
          refresh_catalog();
          return response::Ok{};
        } else {
          // The static_assert makes any Request alternative without a branch above a compile
          // error.
          static_assert(std::is_same_v<R, request::SetLinkAssist>);
          return ok(set_link_assist(r.enabled));
        }
      },
      request);
}

// ---- state and history

std::vector<platform::ProcessEntry> Core::processes() {
  // The lock is held across the snapshot, so parallel callers inside the window share one list. A
  // failed snapshot caches an empty list for the same 2 s.
  std::lock_guard lock(process_cache_lock_);
  const auto now = system_.now();
  if (!process_cache_.taken || at_least(now, *process_cache_.taken, kProcessCacheAge)) {
    auto snapshot = system_.process_snapshot();
    process_cache_.processes =
        snapshot ? std::move(*snapshot) : std::vector<platform::ProcessEntry>{};
    process_cache_.taken = now;
  }
  // Callers get a copy, so the cache can be replaced while they use it.
  return process_cache_.processes;
}

std::optional<std::string> Core::driver_version() {
  std::lock_guard lock(driver_cache_lock_);
  bool has_session = false;
  {
    // driver_cache_ is taken before session_, as the lock order requires.
    std::lock_guard session_lock(session_lock_);
    has_session = session_.has_value();
  }
  const auto now = system_.now();
  const bool stale = !driver_cache_.probed || at_least(now, *driver_cache_.probed, kDriverCacheAge);
  // While a session runs, a version already known is kept however stale it is. For example, with a
  // version probed at 0 s, a call at 6 s probes again only when no session exists. A missing
  // version is always probed again once stale.
  if (stale && (!has_session || !driver_cache_.version)) {
    driver_cache_.version = system_.driver_version();
    driver_cache_.probed = now;
  }
  return driver_cache_.version;
}

std::vector<std::string> Core::warnings(const std::vector<records::Game>& games,
                                        const std::vector<platform::ProcessEntry>& processes) {
  std::optional<std::string> wanted;
  {
    std::lock_guard lock(wanted_game_lock_);
    wanted = wanted_game_;
  }
  std::vector<std::string> found;
  for (const auto& game : games) {
    // When a game is wanted, only its conflicts count; otherwise every game's do.
    if (wanted && game.id != *wanted) continue;
    for (const auto& conflict : game.conflicts) {
      bool running = false;
      for (const auto& program : conflict.processes) {
        for (const auto& process : processes) {
          running = running || equal_ignoring_ascii_case(program, process.exe_name);
        }
      }
      // Each conflict name is listed once, in the order first found.
      if (running && std::find(found.begin(), found.end(), conflict.name) == found.end()) {
        found.push_back(conflict.name);
      }
    }
  }
  return found;
}

records::AppState Core::state_snapshot() {
  records::AppState state;
  {
    std::lock_guard lock(session_lock_);
    if (session_) state.session = session_->engine.status();
  }
  // processes() and driver_version() take their own locks, so they are called here with no other
  // lock held.
  const auto process_list = processes();
  {
    std::lock_guard games_lock(games_lock_);
    state.warnings = warnings(games_, process_list);
    // device_ is nested inside games_, as the lock order allows.
    std::lock_guard device_lock(device_lock_);
    if (device_) {
      state.device = records::DeviceInfo{.name = device_->name,
                                         .email = device_->email,
                                         .address = device_->address,
                                         .node = device_->endpoint};
    }
  }
  const auto version = driver_version();
  state.driver = records::DriverInfo{.installed = version.has_value(), .version = version};
  {
    std::lock_guard games_lock(games_lock_);
    // games_, then game_paths_, then last_error_, then update_: the documented nesting order.
    std::lock_guard paths_lock(game_paths_lock_);
    state.games.reserve(games_.size());
    for (const auto& game : games_) {
      const auto path = game_paths_.find(game.id);
      state.games.push_back(
          game_info(game, path == game_paths_.end() ? std::nullopt : std::optional(path->second),
                    process_list, system_.process_image_path));
    }
    {
      std::lock_guard error_lock(last_error_lock_);
      state.last_error = last_error_;
      std::lock_guard update_lock(update_lock_);
      state.update = update_;
    }
    state.service_version = kServiceVersion;
    // The flags are atomics and are read without a lock.
    state.link_assist = link_assist_.load();
    state.driver_installing = driver_installing_.load();
  }
  return state;
}

std::vector<records::Sample> Core::history() {
  std::lock_guard lock(session_lock_);
  if (!session_) return {};
  // Earlier runs' samples come first, then the current engine's, giving the whole session oldest
  // first. Without a session the history is empty.
  std::vector<records::Sample> samples = session_->carried;
  auto current = session_->engine.history();
  samples.insert(samples.end(), current.begin(), current.end());
  return samples;
}

// ---- account

Result<void> Core::signup(const request::Signup& r) {
  auto config = parse_server_config(server_config_text());
  if (!config) return fail(config.error());
  // The server configuration is read afresh on each call. The email is trimmed; the password is
  // sent exactly as typed.
  return system_.backend.signup(config->api, trim_white_space(r.email), r.password);
}

Result<records::Response> Core::login(const request::Login& r) {
  auto config = parse_server_config(server_config_text());
  if (!config) return fail(config.error());
  // sodium_init returns 1 when already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return fail("cannot initialise the key generator");
  // The private key as drawn; X25519 clamps it when it is used.
  wg::SecretKey private_key;
  // A fresh key pair is drawn on each login and only the public half is sent. When the answer is
  // Pending or Rejected, the private key is dropped.
  randombytes_buf(private_key.mutable_bytes().data(), wg::kKeySize);
  const std::string public_key = wg::encode_key(wg::public_key(private_key));
  const std::string name = trim_white_space(r.name);
  auto outcome =
      system_.backend.login(config->api, trim_white_space(r.email), r.password, public_key, name);
  if (!outcome) return fail(outcome.error());
  if (std::holds_alternative<EnrollOutcome::Pending>(outcome->value)) return response::Pending{};
  if (std::holds_alternative<EnrollOutcome::Rejected>(outcome->value)) return response::Rejected{};
  const auto& reply = std::get<EnrollOutcome::Enrolled>(outcome->value).response;
  Device device{
      .name = name,
      .device_id = reply.device_id,
      .token = reply.token,
      .private_key = wg::encode_key(private_key.bytes()),
      .preshared_key = reply.preshared_key,
      .server_public_key = reply.server_public_key,
      .address = reply.address,
      .dns = reply.dns,
      .mtu = reply.mtu,
      .keepalive = reply.keepalive,
      .endpoint = reply.endpoint,
      .api = config->api,
      .email = reply.email,
  };
  // Saved before it is set in memory: a failed save leaves the previous device in place and fails
  // the login.
  if (auto saved = save_device(device); !saved) return fail(saved.error());
  {
    std::lock_guard lock(device_lock_);
    device_ = std::move(device);
  }
  refresh_catalog();
  return response::Ok{};
}

Result<void> Core::forget() {
  // The session is stopped before the device is removed.
  stop_session();
  std::optional<Device> device;
  {
    std::lock_guard lock(device_lock_);
    // The device is swapped out under the lock, so it is removed from memory exactly once even
    // with parallel requests.
    device.swap(device_);
  }
  (void)dir_.remove(kDeviceFile);
  if (!device) return {};
  // The thread gets copies of the address and token because the device is already gone, and it
  // holds shared_from_this so the core outlives it.
  auto body = [self = shared_from_this(), api = device->api, token = device->token] {
    self->notify_leave(api, token);
  };
  if (!spawn("leave notice", std::move(body))) return fail("cannot start the leave notice");
  return {};
}

// ---- driver

Result<void> Core::install_driver_request() {
  // This check probes the driver directly rather than through the cache; an installed driver makes
  // the request a success with nothing to do.
  if (system_.driver_version()) return {};
  // exchange lets only one installation run: a second request while one is under way just
  // succeeds.
  if (driver_installing_.exchange(true)) return {};
  if (!spawn("driver install", [self = shared_from_this()] { self->install_driver_worker(); })) {
    // Cleared again so that a later request can try once more.
    driver_installing_.store(false);
    return fail("cannot start the driver installation");
  }
  return {};
}

// ---- game folder

Result<void> Core::set_game_path(const request::SetGamePath& r, const Asker& asker) {
  {
    std::lock_guard lock(wanted_game_lock_);
    // The game folder cannot change while a game is wanted.
    if (wanted_game_) return fail(kDisconnectFirstText);
  }
  std::vector<std::string> primary;
  {
    std::lock_guard lock(games_lock_);
    auto game = std::find_if(games_.begin(), games_.end(),
                             [&](const records::Game& g) { return g.id == r.game; });
    if (game == games_.end()) return fail(kUnknownGameText);
    // The names are copied so that games_ is released before the slow folder search.
    primary = game->primary;
  }
  // On this system a path is absolute when it starts at "/", and "/" itself is the drive.
  if (!r.path.starts_with('/') ||
      std::filesystem::path(r.path).lexically_normal().relative_path().empty()) {
    return fail(kDriveRootText);
  }
  // The service may read folders that the asking user may not: it looks with that user's
  // rights, so such a folder is not found, as for the user, and is never searched.
  Result<std::string> program = fail(kNoFolderText);
  auto search = [&] { program = search_chosen_folder(r.path, primary); };
  // Root, and the service's own requests, search with the service's rights.
  if (!asker || asker->uid == 0) {
    search();
  } else if (auto searched = platform::run_with_file_rights(*asker, search); !searched) {
    return fail(std::move(searched.error()).context("cannot search the game folder"));
  }
  if (!program) return fail(program.error());

  std::lock_guard lock(game_paths_lock_);
  game_paths_[r.game] = *program;
  auto saved = dir_.replace(kPathsFile, write_game_paths(game_paths_));
  if (!saved) return fail(std::move(saved.error()).context("cannot save the game folder"));
  return {};
}

// ---- session requests

Result<void> Core::start(const std::string& game) {
  // op_lock_ is held for the whole start, as start_session and end_session require.
  std::lock_guard op(op_lock_);
  {
    std::lock_guard lock(device_lock_);
    if (!device_) return fail(kLoginFirstText);
  }
  // Called with no lock held, since driver_version takes driver_cache_ and then session_.
  if (!driver_version()) return fail(kInstallFirstText);
  {
    std::lock_guard lock(games_lock_);
    if (std::none_of(games_.begin(), games_.end(),
                     [&](const records::Game& g) { return g.id == game; })) {
      return fail(kUnknownGameText);
    }
  }
  {
    std::lock_guard lock(game_paths_lock_);
    auto path = game_paths_.find(game);
    if (path == game_paths_.end() || !is_existing_file(path->second)) {
      return fail(kChooseFolderText);
    }
  }
  // Any running session ends before the new game becomes the wanted one.
  end_session();
  set_wanted_game(game);
  auto started = start_session(game, ResumeState{});
  if (!started) {
    // When the start fails, the wanted game is cleared so that the supervisor does not keep
    // restarting it.
    set_wanted_game(std::nullopt);
    return started;
  }
  return {};
}

Result<void> Core::set_link_assist(bool enabled) {
  // Stored first so that state snapshots and later sessions see the new value. A failed save below
  // leaves this value in memory and reports the error.
  link_assist_.store(enabled);
  {
    std::lock_guard lock(session_lock_);
    if (session_) session_->engine.set_link_assist(enabled);
  }
  auto saved = dir_.replace(kSettingsFile, write_player_settings({.link_assist = enabled}));
  if (!saved) return fail(std::move(saved.error()).context("cannot save settings"));
  return {};
}

}  // namespace pomu::service
