#include "client/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/utf8.h"
#include "client/app_handle.h"
#include "client/monitor.h"
#include "ipc/pipe_request.h"
#include "platform/computer_name.h"

namespace pomu::client {

namespace {

using records::JsonValue;

std::unexpected<CallError> bad_args(std::string message) {
  return std::unexpected(CallError{CallFault::BadArguments, std::move(message)});
}

// The value under `key`, or an error naming the key and the command.
std::expected<const JsonValue*, CallError> argument(const JsonValue& args, std::string_view key,
                                                    std::string_view name) {
  const JsonValue* value = args.find(key);
  if (!value) return bad_args(fmt::format("command {} missing required key {}", name, key));
  return value;
}

template <class T>
std::expected<T, CallError> read_argument(const JsonValue& args, std::string_view key,
                                          std::string_view name) {
  auto value = argument(args, key, name);
  if (!value) return std::unexpected(value.error());
  auto read = records::read_json<T>(**value);
  if (!read) {
    return bad_args(
        fmt::format("invalid args `{}` for command `{}`: {}", key, name, read.error().message));
  }
  return std::move(*read);
}

std::string json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  return writer.take();
}

constexpr std::string_view kNull = "null";

}  // namespace

std::expected<Command, CallError> read_command(std::string_view name, std::string_view args_json) {
  using namespace command;
  JsonValue args = JsonValue::object({});
  if (!args_json.empty()) {
    auto parsed = records::parse_json(args_json);
    if (!parsed || parsed->type() != JsonValue::Type::Object) {
      return bad_args(fmt::format("invalid args for command {}: expected an object", name));
    }
    args = std::move(*parsed);
  }
  auto game_id = [&]() { return read_argument<std::string>(args, "gameId", name); };

  if (name == "service_call") {
    auto value = argument(args, "request", name);
    if (!value) return std::unexpected(value.error());
    auto request = records::read_json<records::Request>(**value);
    if (!request) {
      return bad_args(fmt::format("invalid args `request` for command `{}`: {}", name,
                                  request.error().message));
    }
    return ServiceCall{std::move(*request)};
  }
  if (name == "get_prefs") return GetPrefs{};
  if (name == "set_prefs") {
    auto value = argument(args, "prefs", name);
    if (!value) return std::unexpected(value.error());
    auto prefs = read_prefs(**value);
    if (!prefs) {
      return bad_args(
          fmt::format("invalid args `prefs` for command `{}`: {}", name, prefs.error().message));
    }
    return SetPrefs{*prefs};
  }
  if (name == "hide_to_tray") return HideToTray{};
  if (name == "computer_name") return ComputerName{};
  if (name == "started_hidden") return StartedHidden{};
  if (name == "open_update") return OpenUpdate{};
  if (name == "quit_app") return QuitApp{};
  if (name == "launch_game" || name == "game_icon" || name == "pick_folder") {
    auto id = game_id();
    if (!id) return std::unexpected(id.error());
    if (name == "launch_game") return LaunchGame{std::move(*id)};
    if (name == "game_icon") return GameIcon{std::move(*id)};
    return PickFolder{std::move(*id)};
  }
  return std::unexpected(
      CallError{CallFault::UnknownCommand, fmt::format("command {} not found", name)});
}

bool runs_in_background(const Command& command) {
  return std::holds_alternative<command::ServiceCall>(command) ||
         std::holds_alternative<command::OpenUpdate>(command) ||
         std::holds_alternative<command::LaunchGame>(command) ||
         std::holds_alternative<command::GameIcon>(command) ||
         std::holds_alternative<command::PickFolder>(command) ||
         std::holds_alternative<command::QuitApp>(command);
}

namespace {

std::expected<records::AppState, std::string> current_state(AppHandle& app) {
  auto reply = app.request(records::request::State{});
  if (!reply) return std::unexpected(reply.error().message());
  auto* state = std::get_if<records::response::State>(&*reply);
  if (!state) return std::unexpected(std::string("unexpected reply"));
  return std::move(state->state);
}

}  // namespace

std::expected<records::GameInfo, std::string> find_game(AppHandle& app, std::string_view game_id) {
  auto state = current_state(app);
  if (!state) return std::unexpected(state.error());
  for (auto& game : state->games) {
    if (game.id == game_id) return std::move(game);
  }
  return std::unexpected(std::string("unknown game"));
}

bool started_hidden(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

std::string computer_name() {
  auto name = platform::computer_name();
  if (name && valid_utf8(*name)) return *name;
  return "내 PC";
}

void on_close_request(AppHandle& app) {
  if (app.tray_available() || app.prefs().get().close_action == CloseAction::Quit) {
    app.emit_event("close-requested");
    return;
  }
  app.minimize_main_window();
}

namespace {

// A quit ends the client within 3 s whatever the service does: its exchanges share this
// much, and the rest is left for the shell to close.
constexpr auto kQuitExchanges = std::chrono::seconds(2);
// Within that, the tray's quit asks whether the game runs; a service that cannot tell by
// then counts as not running.
constexpr auto kQuitStateShare = std::chrono::seconds(1);

void stop_and_exit(AppHandle& app, ipc::Clock::time_point deadline) {
  (void)app.request(records::request::Stop{}, deadline);
  app.exit(0);
}

}  // namespace

void stop_and_exit(AppHandle& app) { stop_and_exit(app, ipc::Clock::now() + kQuitExchanges); }

namespace {

bool game_running(AppHandle& app, std::optional<ipc::Clock::time_point> deadline = std::nullopt) {
  auto reply = deadline ? app.request(records::request::State{}, *deadline)
                        : app.request(records::request::State{});
  auto* state_reply = reply ? std::get_if<records::response::State>(&*reply) : nullptr;
  if (!state_reply) return false;
  const auto& state = state_reply->state;
  if (!state.session) return false;
  for (const auto& game : state.games) {
    if (game.id == state.session->game_id && game.running) return true;
  }
  return false;
}

}  // namespace

void confirm_or_stop(AppHandle& app, std::string_view event) {
  if (game_running(app)) {
    app.show_main_window();
    app.emit_event(event);
    return;
  }
  (void)app.request(records::request::Stop{});
}

void confirm_or_quit(AppHandle& app, std::string_view event) {
  const auto chosen = ipc::Clock::now();
  if (game_running(app, chosen + kQuitStateShare)) {
    app.show_main_window();
    app.emit_event(event);
    return;
  }
  stop_and_exit(app, chosen + kQuitExchanges);
}

CommandResult run_command(AppHandle& app, const Command& call, std::span<const std::string> args) {
  using namespace command;
  return std::visit(
      [&](const auto& c) -> CommandResult {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ServiceCall>) {
          auto reply = app.request(c.request);
          if (!reply) return std::unexpected(reply.error().message());
          return records::encode_response(*reply);
        } else if constexpr (std::is_same_v<C, GetPrefs>) {
          return encode_prefs(app.prefs().get(), records::JsonForm::Compact);
        } else if constexpr (std::is_same_v<C, SetPrefs>) {
          app.prefs().set(c.prefs);
          return std::string(kNull);
        } else if constexpr (std::is_same_v<C, HideToTray>) {
          // With no tray host a hidden window could not be brought back: it is minimised,
          // and the hint about the tray waits for a tray.
          if (!app.tray_available()) {
            app.minimize_main_window();
            return std::string(kNull);
          }
          app.hide_main_window();
          if (!app.prefs().mark_tray_hint_shown()) {
            show_notification(app, "Pomu가 트레이에서 실행 중이에요",
                              "오른쪽 아래 트레이 아이콘을 누르면 다시 열려요.");
          }
          return std::string(kNull);
        } else if constexpr (std::is_same_v<C, ComputerName>) {
          return json_text(computer_name());
        } else if constexpr (std::is_same_v<C, StartedHidden>) {
          return std::string(started_hidden(args) ? "true" : "false");
        } else if constexpr (std::is_same_v<C, OpenUpdate>) {
          auto state = current_state(app);
          if (!state) return std::unexpected(state.error());
          if (!state->update) return std::unexpected(std::string("no update"));
          app.open_url(state->update->url);
          return std::string(kNull);
        } else if constexpr (std::is_same_v<C, LaunchGame>) {
          auto game = find_game(app, c.game_id);
          if (!game) return std::unexpected(game.error());
          if (!game->exe_path) {
            return std::unexpected(std::string("이 게임의 실행 파일을 찾지 못했어요."));
          }
          if (!app.launch_program(*game->exe_path)) {
            return std::unexpected(
                std::string("게임을 실행하지 못했어요.\n게임이 설치되어 있는지 확인해 주세요."));
          }
          return std::string(kNull);
        } else if constexpr (std::is_same_v<C, GameIcon>) {
          auto game = find_game(app, c.game_id);
          if (!game) return std::unexpected(game.error());
          if (!game->exe_path) return std::unexpected(std::string("no folder selected"));
          auto url = app.exe_icon_data_url(*game->exe_path);
          if (!url) return std::unexpected(url.error().message());
          return json_text(*url);
        } else if constexpr (std::is_same_v<C, PickFolder>) {
          std::optional<std::filesystem::path> start;
          if (auto game = find_game(app, c.game_id); game && game->exe_path) {
            std::filesystem::path folder = std::filesystem::path(*game->exe_path).parent_path();
            std::error_code ec;
            if (!folder.empty() && std::filesystem::is_directory(folder, ec)) start = folder;
          }
          auto chosen = app.pick_folder("게임이 설치된 폴더 선택", start);
          return chosen ? json_text(*chosen) : std::string(kNull);
        } else {
          static_assert(std::is_same_v<C, QuitApp>);
          stop_and_exit(app);
          return std::string(kNull);
        }
      },
      call);
}

}  // namespace pomu::client
