// Sessions: starting a run from the enrolled device, ending it, and the supervisor that
// restarts runs which ended by themselves.

#include <sodium.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "base/utf8.h"
#include "service/core.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;

// Pause before each supervisor round, so the first round runs half a second after supervise
// starts.
constexpr auto kRound = 500ms;
// Wait after a run ends by itself and after a failed start. It is taken while op_lock_ is held, so
// stop_session and shutdown wait behind it.
constexpr auto kRestartPause = 2s;
constexpr auto kAssistReportAge = 60s;
constexpr auto kHeartbeatAge = 60s;
// 21600 s is six hours between update checks.
constexpr auto kUpdateCheckAge = 21600s;

constexpr const char* kRunFailedText = "연결 중 문제가 생겼어요.\n다시 시도하고 있어요.";
constexpr const char* kStartFailedHeadline = "연결하지 못했어요.";

std::shared_ptr<spdlog::logger> core_log() { return log::get("pomu_service::core"); }

// Standard Base64 of a 32-byte key, named for the error texts.
Result<std::array<std::uint8_t, 32>> decode_key(const std::string& text, std::string_view name) {
  // A buffer as long as the text is always enough, because Base64 decodes to fewer bytes than it
  // has characters.
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // With &end given, libsodium stops at the first character it cannot decode. The end check then
  // rejects any text with characters left over.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail(Error(fmt::format("{} is not base64", name), {"invalid Base64 text"}));
  }
  // For example, a 44-character text ending in one '=' decodes to 32 bytes and passes; any other
  // decoded length fails.
  if (length != 32) return fail(fmt::format("{} must be 32 bytes", name));
  std::array<std::uint8_t, 32> key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  // Scrubs the scratch buffer so that only the returned array holds the key bytes.
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace

// Reads the device, game rules and chosen path, each under its own lock held only for the copy. It
// then builds the tunnel and engine configuration with no lock held and stores the running engine
// as the session. Any failure returns before session_ is touched.
Result<void> Core::start_session(const std::string& game, ResumeState resume) {
  std::optional<Device> device;
  {
    std::lock_guard lock(device_lock_);
    // The copy lets the lock go before the slow name lookup and engine start.
    device = device_;
  }
  if (!device) return fail("not enrolled");
  records::MatchRule match;
  std::vector<std::string> primary;
  {
    std::lock_guard lock(games_lock_);
    auto found = std::find_if(games_.begin(), games_.end(),
                              [&](const records::Game& g) { return g.id == game; });
    // An unknown game id fails with the player's text before anything is resolved.
    if (found == games_.end()) return fail("지원하지 않는 게임이에요.");
    match = found->match;
    primary = found->primary;
  }
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(game_paths_lock_);
    if (auto it = game_paths_.find(game); it != game_paths_.end()) chosen = it->second;
  }
  // Every program in the player's game folder, at any depth, belongs to the game.
  if (chosen) {
    const std::filesystem::path program(*chosen);
    // The second test skips a root such as "/", whose parent is itself. For example,
    // "/games/x/bin/run.exe" adds "/games/x/bin".
    if (program.has_parent_path() && program.parent_path() != program) {
      match.paths.push_back(to_valid_utf8(program.parent_path().native()));
    }
  }

  auto addresses = system_.backend.resolve(device->endpoint);
  if (!addresses) return fail(std::move(addresses.error()).context("cannot resolve the node"));
  std::optional<engine::SocketAddressV4> endpoint;
  // Takes the first IPv4 address in the resolved list; IPv6 entries are skipped because the tunnel
  // endpoint is a SocketAddressV4.
  for (const auto& address : *addresses) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address.ip)) {
      endpoint = engine::SocketAddressV4{*v4, address.port};
      break;
    }
  }
  if (!endpoint) return fail("the node has no IPv4 address");

  auto private_key = decode_key(device->private_key, "private key");
  if (!private_key) return fail(private_key.error());
  auto server_key = decode_key(device->server_public_key, "server key");
  if (!server_key) return fail(server_key.error());
  auto preshared_key = decode_key(device->preshared_key, "preshared key");
  if (!preshared_key) return fail(preshared_key.error());

  std::optional<Ipv4Address> address;
  if (device->address.size() <= 15) {
    address = parse_ipv4(device->address);
    if (!address) {
      return fail(Error("invalid device address", {"invalid IPv4 address syntax"}));
    }
  } else {
    return fail("invalid device address");
  }
  std::optional<Ipv4Address> dns;
  // Unlike the address, a DNS entry that is too long or does not parse leaves dns empty instead of
  // failing.
  if (device->dns.size() <= 15) dns = parse_ipv4(device->dns);

  engine::TunnelConfig tunnel;
  tunnel.keepalive = device->keepalive;
  tunnel.private_key = wg::SecretKey(*private_key);
  tunnel.server_public_key = *server_key;
  tunnel.address = *address;
  tunnel.mtu = device->mtu;
  tunnel.endpoint = *endpoint;
  tunnel.preshared_key = wg::SecretKey(*preshared_key);
  tunnel.dns = dns;
  // The decoded private and preshared keys are wiped once wrapped in SecretKey; the server's
  // public key is left as it is.
  sodium_memzero(private_key->data(), private_key->size());
  sodium_memzero(preshared_key->data(), preshared_key->size());

  engine::EngineConfig config;
  // A restart carries the earlier run's start time through resume.
  config.started_ms = resume.started_ms;
  config.matcher = engine::GameMatcher(match.paths, match.processes);
  config.primary = std::move(primary);
  config.game_id = game;
  config.tunnel = std::move(tunnel);
  config.link_assist = link_assist_.load();

  auto engine = engine::Engine::start(std::move(config), system_.engine_system());
  if (!engine) return fail(std::move(engine.error()));
  {
    std::lock_guard lock(session_lock_);
    // The new session keeps the samples carried from earlier runs next to its engine.
    session_.emplace(Session{std::move(*engine), game, std::move(resume.samples)});
  }
  // A successful start clears the error shown to the player.
  set_last_error(std::nullopt);
  core_log()->info("session started: {}", game);
  return {};
}

void Core::end_session() {
  // Clearing the wanted game first keeps the supervisor from restarting what is being ended.
  set_wanted_game(std::nullopt);
  std::optional<Session> session;
  {
    std::lock_guard lock(session_lock_);
    // The swap empties session_ under the lock, so the engine is stopped outside it while
    // assist_active and the supervisor already see no session.
    session.swap(session_);
  }
  if (session) {
    const auto end = std::move(session->engine).stop();
    core_log()->info("session stopped: {}", end);
  }
  set_last_error(std::nullopt);
}

void Core::stop_session() {
  std::lock_guard op(op_lock_);
  end_session();
}

// Stops any session like end_session does, but leaves the last error in place and clears the
// wanted game only after the engine has stopped.
void Core::shutdown() {
  std::lock_guard op(op_lock_);
  std::optional<Session> session;
  {
    std::lock_guard lock(session_lock_);
    session.swap(session_);
  }
  if (session) {
    (void)std::move(session->engine).stop();
    core_log()->info("session stopped for shutdown ({})", session->game_id);
  }
  set_wanted_game(std::nullopt);
}

// Restarts a run that ended by itself while op_lock_ is held, then reports link assist and spawns
// the periodic update check and heartbeat outside that lock.
void Core::supervise_round(SupervisorSchedule& schedule) {
  {
    std::lock_guard op(op_lock_);
    ResumeState resume;
    std::optional<Session> ended;
    {
      std::lock_guard lock(session_lock_);
      // Only a session whose engine has stopped running is taken out; a running one stays put.
      if (session_ && !session_->engine.is_running()) ended.swap(session_);
    }
    if (ended) {
      // Samples pile up across restarts: the carried samples come first, then this engine's
      // history. For example, 3 carried plus 5 in the history pass 8 on.
      resume.started_ms = ended->engine.status().started_ms;
      resume.samples = std::move(ended->carried);
      const auto history = ended->engine.history();
      resume.samples.insert(resume.samples.end(), history.begin(), history.end());
      const auto end = std::move(ended->engine).stop();
      if (const auto* failed = end.failed()) {
        core_log()->error("session failed: {}", failed->text);
        set_last_error(kRunFailedText);
      } else {
        core_log()->info("session ended: {}", end);
      }
      system_.sleep(kRestartPause);
    }
    std::optional<std::string> wanted;
    {
      std::lock_guard lock(wanted_game_lock_);
      wanted = wanted_game_;
    }
    bool idle = false;
    {
      std::lock_guard lock(session_lock_);
      // This is true after an ended session was taken out, and false while one still runs.
      idle = !session_.has_value();
    }
    // No restart while the driver is unknown: nothing logged, no error for the player.
    if (wanted && idle && driver_version()) {
      // When nothing ended, resume is still default-built, so the start is a fresh one.
      if (auto started = start_session(*wanted, std::move(resume)); !started) {
        core_log()->warn("could not start session: {:#}", started.error());
        set_last_error(failure_text(kStartFailedHeadline, started.error()));
        // The wanted game stays set, so the next round tries again after this pause.
        system_.sleep(kRestartPause);
      }
    }
  }
  report_link_assist();
  const auto now = system_.now();
  // The first round has no timestamps, so both tasks run at once. After that they run every six
  // hours and every 60 s, and each task keeps Core alive through shared_from_this.
  if (!schedule.update_check || at_least(now, *schedule.update_check, kUpdateCheckAge)) {
    schedule.update_check = now;
    spawn("update check", [self = shared_from_this()] { self->check_update(); });
  }
  if (!schedule.heartbeat || at_least(now, *schedule.heartbeat, kHeartbeatAge)) {
    schedule.heartbeat = now;
    spawn("heartbeat", [self = shared_from_this()] { self->heartbeat(); });
  }
}

// A report is due when the state changes, or every 60 s while active. For example, from {false,
// none} a true is due; true again 30 s later is not; at 60 s it is; a false is due once, then
// never while it stays false.
bool assist_report_due(AssistReport& last, bool active, Clock::time_point now) {
  const bool due =
      active != last.state || (active && (!last.at || at_least(now, *last.at, kAssistReportAge)));
  if (due) last = AssistReport{active, now};
  return due;
}

bool Core::assist_active() {
  std::lock_guard lock(session_lock_);
  return session_ && session_->engine.link_assist_active();
}

void Core::report_link_assist() {
  const bool active = assist_active();
  {
    std::lock_guard lock(assist_report_lock_);
    // The check and the update happen under one lock, so two callers never both claim the same
    // change.
    if (!assist_report_due(assist_report_, active, system_.now())) return;
  }
  std::optional<std::pair<std::string, std::string>> account;
  {
    std::lock_guard lock(device_lock_);
    // The token and api are copied so the spawned task never reads device_.
    if (device_) account.emplace(device_->token, device_->api);
  }
  // When not enrolled, the state has already been recorded as reported, so nothing is sent for
  // this change later.
  if (!account) return;
  spawn("link assist report",
        [self = shared_from_this(), token = account->first, api = account->second, active] {
          // A failed send is only logged; it is retried only when the report next falls due.
          if (auto sent = self->system_.backend.assist(api, token, active); !sent) {
            core_log()->warn("could not update link assist on the node: {:#}", sent.error());
          }
        });
}

// Runs rounds forever, keeping core alive through its shared_ptr.
void supervise(std::shared_ptr<Core> core) {
  SupervisorSchedule schedule;
  for (;;) {
    core->system().sleep(kRound);
    core->supervise_round(schedule);
  }
}

}  // namespace pomu::service
