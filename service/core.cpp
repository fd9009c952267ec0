#include "service/core.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "records/catalog.h"
#include "service/paths.h"
#include "service/pipe_server.h"

namespace pomu::service {
namespace {

// The fixed sentence a player sees when a request fails for a reason without a text of
// its own.
constexpr const char* kRetryText = "문제가 생겼어요.\n잠시 뒤에 다시 시도해 주세요.";

std::string_view command_name(const records::Request& request) {
  static constexpr std::string_view kNames[] = {"state",  "history",        "signup",       "login",
                                                "forget", "installDriver",  "setGamePath",  "start",
                                                "stop",   "refreshCatalog", "setLinkAssist"};
  return kNames[request.index()];
}

// The built-in catalog's games as the state lists them before any folder was chosen.
std::vector<records::GameInfo> builtin_games() {
  std::vector<records::GameInfo> games;
  auto catalog = records::parse_catalog(records::builtin_catalog_text());
  if (!catalog) return games;
  for (const auto& game : catalog->games) {
    std::error_code ignored;
    const bool launcher_exists =
        game.launcher && std::filesystem::is_regular_file(*game.launcher, ignored);
    games.push_back(records::GameInfo{
        .id = game.id,
        .name = game.name,
        .publisher = game.publisher,
        .region_label = game.region_label,
        .launcher = launcher_exists ? game.launcher : game.launcher_url,
        .installed = false,
        .exe_path = std::nullopt,
        .running = false,
        .install_hint = game.install_hint,
        .image = game.image,
    });
  }
  return games;
}

// Answers `state` from what this build has (the built-in catalog's games, no enrolled
// device, driver unknown) and every other request with an error reply.
class PlaceholderCore final : public Core {
 public:
  records::Response handle(const records::Request& request) override {
    if (std::holds_alternative<records::request::State>(request)) {
      return records::response::State{snapshot()};
    }
    log::get("pomu_service::core")
        ->warn("request failed: {} is not available in this build yet", command_name(request));
    if (std::holds_alternative<records::request::InstallDriver>(request)) {
      std::lock_guard lock(mutex_);
      last_error_ = "driver installation is not available in this build yet";
    }
    return records::response::Error{kRetryText};
  }

  void shutdown() override { log::get("pomu_service::core")->info("core shut down"); }

 private:
  records::AppState snapshot() {
    records::AppState state;
    state.games = builtin_games();
    state.service_version = kServiceVersion;
    std::lock_guard lock(mutex_);
    state.last_error = last_error_;
    return state;
  }

  std::mutex mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace

std::shared_ptr<Core> make_placeholder_core() { return std::make_shared<PlaceholderCore>(); }

std::shared_ptr<Core> start_core(bool /*console_mode*/) {
  ensure_data_dir();
  auto core = make_placeholder_core();
  // The pipe server lives as long as the process; nothing joins it.
  std::thread(run_pipe_server, core).detach();
  return core;
}

}  // namespace pomu::service
