/*
 * Holds the table of operations the page may call, and read_call turns a name and JSON arguments
 * into a Call. The operation's handler checks the arguments and returns a CallBody bound to them,
 * and runs_on tells the shell whether to run it on the user-interface thread or on its own thread.
 * Each body returns JSON text, or an error message. The service is reached through
 * AppHandle::request: find_game and game_running read its state reply. The close and quit helpers
 * put deadlines on their service exchanges so that quitting still ends the client when the service
 * is slow.
 */
#include "client/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "client/monitor.h"
#include "client/prefs.h"
#include "ipc/pipe_request.h"
#include "platform/computer_name.h"
#include "records/json.h"

namespace pomu::client {

namespace {

using records::JsonValue;

// Every argument-reading failure is reported with CallFault::BadArguments.
std::unexpected<CallError> bad_args(std::string message) {
  return std::unexpected(CallError{CallFault::BadArguments, std::move(message)});
}

template <class T>
records::Decoded<T> read_value(const JsonValue& value) {
  return records::read_json<T>(value);
}

// Prefs are read with read_prefs instead of the generic JSON reader.
template <>
records::Decoded<Prefs> read_value<Prefs>(const JsonValue& value) {
  return read_prefs(value);
}

// The value under `key`, or an error naming the key and the command.
template <class T>
std::expected<T, CallError> read_argument(const JsonValue& args, std::string_view key,
                                          std::string_view name) {
  // A missing key and a value of the wrong form give different messages. For example, set_prefs
  // without "prefs" reports the missing key, while a malformed value reports the key, the command
  // and the reader's own message.
  const JsonValue* value = args.find(key);
  if (!value) return bad_args(fmt::format("command {} missing required key {}", name, key));
  auto read = read_value<T>(*value);
  if (!read) {
    return bad_args(
        fmt::format("invalid args `{}` for command `{}`: {}", key, name, read.error().message));
  }
  return std::move(*read);
}

// Writes the text as a JSON string value, so the page receives quotes and escapes rather than bare
// text.
std::string json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  return writer.take();
}

// The result of bodies that have nothing to return.
constexpr std::string_view kNull = "null";

}  // namespace

namespace {

// A failed exchange gives its error message; a reply of any other kind than State gives
// "unexpected reply".
std::expected<records::AppState, std::string> current_state(AppHandle& app) {
  auto reply = app.request(records::request::State{});
  if (!reply) return std::unexpected(reply.error().message());
  auto* state = std::get_if<records::response::State>(&*reply);
  if (!state) return std::unexpected(std::string("unexpected reply"));
  return std::move(state->state);
}

}  // namespace

// Fetches the whole state for each lookup and returns the first game whose id matches exactly.
std::expected<records::GameInfo, std::string> find_game(AppHandle& app, std::string_view game_id) {
  auto state = current_state(app);
  if (!state) return std::unexpected(state.error());
  for (auto& game : state->games) {
    if (game.id == game_id) return std::move(game);
  }
  return std::unexpected(std::string("unknown game"));
}

// Only an argument exactly equal to "--hidden" counts.
bool started_hidden(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

// Falls back to a fixed name when the platform gives none or gives text that is not valid UTF-8.
std::string computer_name() {
  auto name = platform::computer_name();
  if (name && valid_utf8(*name)) return *name;
  return "내 PC";
}

// When a tray exists, or the user chose to quit on close, the page gets the event and decides what
// happens. Otherwise the window is minimised, not hidden, because without a tray it could not be
// brought back.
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

// The Stop reply is ignored, so the client exits even when the service fails or misses the
// deadline.
void stop_and_exit(AppHandle& app, ipc::Clock::time_point deadline) {
  (void)app.request(records::request::Stop{}, deadline);
  app.exit(0);
}

}  // namespace

void stop_and_exit(AppHandle& app) { stop_and_exit(app, ipc::Clock::now() + kQuitExchanges); }

namespace {

// False on any failed or unexpected reply, on no session, and when the session's game is absent or
// not running.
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

// A running game leaves the decision to the page. Otherwise Stop is sent at once, with the default
// time for that request.
void confirm_or_stop(AppHandle& app, std::string_view event) {
  if (game_running(app)) {
    app.show_main_window();
    app.emit_event(event);
    return;
  }
  (void)app.request(records::request::Stop{});
}

// Both deadlines count from one moment. If the state query uses its whole second, the Stop still
// has the remaining second before the 2 s limit.
void confirm_or_quit(AppHandle& app, std::string_view event) {
  const auto chosen = ipc::Clock::now();
  if (game_running(app, chosen + kQuitStateShare)) {
    app.show_main_window();
    app.emit_event(event);
    return;
  }
  stop_and_exit(app, chosen + kQuitExchanges);
}

namespace {

// The handlers: each reads its arguments and returns the body bound to them.

using Reading = std::expected<CallBody, CallError>;

// An operation without arguments: its body as it stands.
template <CommandResult (*Body)(PageHost&)>
Reading no_args(std::string_view, const JsonValue&) {
  return CallBody(Body);
}

template <CommandResult (*Body)(PageHost&, const std::string& game_id)>
Reading with_game_id(std::string_view name, const JsonValue& args) {
  // The id is moved into the body, so the body does not depend on args after reading.
  auto id = read_argument<std::string>(args, "gameId", name);
  if (!id) return std::unexpected(id.error());
  return CallBody([id = std::move(*id)](PageHost& app) { return Body(app, id); });
}

// The request arrives as JSON under "request"; the body sends it unchanged and encodes whatever
// reply comes back.
Reading service_call(std::string_view name, const JsonValue& args) {
  auto request = read_argument<records::Request>(args, "request", name);
  if (!request) return std::unexpected(request.error());
  return CallBody([request = std::move(*request)](PageHost& app) -> CommandResult {
    auto reply = app.request(request);
    if (!reply) return std::unexpected(reply.error().message());
    return records::encode_response(*reply);
  });
}

CommandResult get_prefs(PageHost& app) {
  return encode_prefs(app.prefs().get(), records::JsonForm::Compact);
}

Reading set_prefs(std::string_view name, const JsonValue& args) {
  auto prefs = read_argument<Prefs>(args, "prefs", name);
  if (!prefs) return std::unexpected(prefs.error());
  // The prefs are stored only when the body runs, not when the call is read.
  return CallBody([prefs = *prefs](PageHost& app) -> CommandResult {
    app.prefs().set(prefs);
    return std::string(kNull);
  });
}

CommandResult hide_to_tray(PageHost& app) {
  // With no tray host a hidden window could not be brought back: it is minimised, and the
  // hint about the tray waits for a tray.
  if (!app.tray_available()) {
    app.minimize_main_window();
    return std::string(kNull);
  }
  app.hide_main_window();
  // The notification is sent only when mark_tray_hint_shown returns false.
  if (!app.prefs().mark_tray_hint_shown()) {
    show_notification(app, "Pomu가 트레이에서 실행 중이에요",
                      "오른쪽 아래 트레이 아이콘을 누르면 다시 열려요.");
  }
  return std::string(kNull);
}

CommandResult computer_name_text(PageHost&) { return json_text(computer_name()); }

CommandResult started_hidden_flag(PageHost& app) {
  return std::string(started_hidden(app.launch_args()) ? "true" : "false");
}

// Fails with "no update" when the service's state carries no update.
CommandResult open_update(PageHost& app) {
  auto state = current_state(app);
  if (!state) return std::unexpected(state.error());
  if (!state->update) return std::unexpected(std::string("no update"));
  app.open_url(state->update->url);
  return std::string(kNull);
}

CommandResult launch_game(PageHost& app, const std::string& game_id) {
  auto game = find_game(app, game_id);
  if (!game) return std::unexpected(game.error());
  // A game without a known program file cannot be launched; these messages are shown to the user.
  if (!game->exe_path) return std::unexpected(std::string("이 게임의 실행 파일을 찾지 못했어요."));
  if (!app.launch_program(*game->exe_path)) {
    return std::unexpected(
        std::string("게임을 실행하지 못했어요.\n게임이 설치되어 있는지 확인해 주세요."));
  }
  return std::string(kNull);
}

CommandResult game_icon(PageHost& app, const std::string& game_id) {
  auto game = find_game(app, game_id);
  if (!game) return std::unexpected(game.error());
  if (!game->exe_path) return std::unexpected(std::string("no folder selected"));
  auto url = app.exe_icon_data_url(*game->exe_path);
  if (!url) return std::unexpected(url.error().message());
  return json_text(*url);
}

CommandResult pick_folder(PageHost& app, const std::string& game_id) {
  std::optional<std::filesystem::path> start;
  // The dialog starts in the folder of the game's program only when that folder exists. A lookup
  // failure or a filesystem error just leaves the start empty.
  if (auto game = find_game(app, game_id); game && game->exe_path) {
    std::filesystem::path folder = std::filesystem::path(*game->exe_path).parent_path();
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) start = folder;
  }
  auto chosen = app.pick_folder("게임이 설치된 폴더 선택", start);
  return chosen ? json_text(*chosen) : std::string(kNull);
}

// Waits up to 2 s for the service, which is why the table runs it on its own thread.
CommandResult quit_app(PageHost& app) {
  stop_and_exit(app);
  return std::string(kNull);
}

// The shell's operations on the window, which must exist.
template <CommandResult (*Body)(PageHost&)>
Reading on_window(std::string_view, const JsonValue&) {
  // The window's existence is checked when the body runs, not when the call is read.
  return CallBody([](PageHost& app) -> CommandResult {
    if (!app.window_exists()) return std::unexpected(std::string("window not found"));
    return Body(app);
  });
}

// Adapts a PageHost member with no result into a body that returns null.
template <void (PageHost::*Act)()>
CommandResult act(PageHost& app) {
  (app.*Act)();
  return std::string(kNull);
}

template <bool (PageHost::*Query)()>
CommandResult flag(PageHost& app) {
  return std::string((app.*Query)() ? "true" : "false");
}

CommandResult window_inner_size(PageHost& app) {
  const WindowSize size = app.window_inner_size();
  // Braces are doubled for fmt; a 440 by 840 window gives {"width":440,"height":840}.
  return fmt::format(R"({{"width":{},"height":{}}})", size.width, size.height);
}

CommandResult window_scale_factor(PageHost& app) {
  return records::format_f64(app.window_scale_factor());
}

CommandResult window_title(PageHost& app) { return json_text(app.window_title()); }

// The shim keeps the page's listeners; the id only tells them apart.
CommandResult event_listen(PageHost&) {
  // Ids count up from 1 for the life of the process and are never reused.
  static std::uint64_t next_listener = 1;
  return std::to_string(next_listener++);
}

CommandResult event_unlisten(PageHost&) { return std::string(kNull); }

// The event name must be a string. The payload is written back out as JSON, and an absent payload
// becomes null.
Reading event_emit(std::string_view, const JsonValue& args) {
  const JsonValue* event = args.find("event");
  if (!event || event->type() != JsonValue::Type::String) {
    return bad_args("event|emit needs an event name");
  }
  records::JsonWriter payload;
  if (const JsonValue* value = args.find("payload")) {
    payload.value(*value);
  } else {
    payload.null();
  }
  return CallBody([name = event->as_string(), payload = payload.take()](PageHost& app) {
    app.send_event(name, payload);
    return CommandResult(std::string(kNull));
  });
}

CommandResult autostart_enable(PageHost& app) {
  if (auto done = app.autostart_enable(); !done) return std::unexpected(done.error().message());
  return std::string(kNull);
}

CommandResult autostart_disable(PageHost& app) {
  if (auto done = app.autostart_disable(); !done) return std::unexpected(done.error().message());
  return std::string(kNull);
}

// Returns one of the context's text fields as a JSON string.
template <std::string_view AppContext::*Field>
CommandResult app_text(PageHost& app) {
  return json_text(app.context().*Field);
}

// The client's own commands: the page may always call them.
constexpr std::string_view kNoPermission;
// Cheap bodies run on the user-interface thread.
constexpr auto kUi = RunsOn::UiThread;
// Bodies that wait for the service (or a dialog) never hold the user-interface thread.
constexpr auto kOwn = RunsOn::OwnThread;

// What the page may call. The shell's operations need the permission of their own name.
constexpr Operation kOperations[] = {
    {"service_call", kNoPermission, kOwn, service_call},
    {"get_prefs", kNoPermission, kUi, no_args<get_prefs>},
    {"set_prefs", kNoPermission, kUi, set_prefs},
    {"pick_folder", kNoPermission, kOwn, with_game_id<pick_folder>},
    {"open_update", kNoPermission, kOwn, no_args<open_update>},
    {"launch_game", kNoPermission, kOwn, with_game_id<launch_game>},
    {"hide_to_tray", kNoPermission, kUi, no_args<hide_to_tray>},
    {"game_icon", kNoPermission, kOwn, with_game_id<game_icon>},
    {"computer_name", kNoPermission, kUi, no_args<computer_name_text>},
    {"quit_app", kNoPermission, kOwn, no_args<quit_app>},
    {"started_hidden", kNoPermission, kUi, no_args<started_hidden_flag>},

    {"window|show", "window|show", kUi, on_window<act<&PageHost::window_show>>},
    {"window|hide", "window|hide", kUi, on_window<act<&PageHost::window_hide>>},
    {"window|minimize", "window|minimize", kUi, on_window<act<&PageHost::window_minimize>>},
    {"window|set_focus", "window|set_focus", kUi, on_window<act<&PageHost::window_set_focus>>},
    {"window|start_dragging", "window|start_dragging", kUi,
     on_window<act<&PageHost::window_start_dragging>>},
    {"window|toggle_maximize", "window|toggle_maximize", kUi,
     on_window<act<&PageHost::window_toggle_maximize>>},
    {"window|is_visible", "window|is_visible", kUi, on_window<flag<&PageHost::window_is_visible>>},
    {"window|is_maximized", "window|is_maximized", kUi,
     on_window<flag<&PageHost::window_is_maximized>>},
    {"window|is_minimized", "window|is_minimized", kUi,
     on_window<flag<&PageHost::window_is_minimized>>},
    {"window|is_focused", "window|is_focused", kUi, on_window<flag<&PageHost::window_is_focused>>},
    {"window|inner_size", "window|inner_size", kUi, on_window<window_inner_size>},
    {"window|scale_factor", "window|scale_factor", kUi, on_window<window_scale_factor>},
    {"window|title", "window|title", kUi, on_window<window_title>},

    {"event|listen", "event|listen", kUi, no_args<event_listen>},
    {"event|unlisten", "event|unlisten", kUi, no_args<event_unlisten>},
    {"event|emit", "event|emit", kUi, event_emit},

    {"autostart|is_enabled", "autostart|is_enabled", kUi,
     no_args<flag<&PageHost::autostart_is_enabled>>},
    {"autostart|enable", "autostart|enable", kUi, no_args<autostart_enable>},
    {"autostart|disable", "autostart|disable", kUi, no_args<autostart_disable>},

    {"app|name", "app|name", kUi, no_args<app_text<&AppContext::product_name>>},
    {"app|version", "app|version", kUi, no_args<app_text<&AppContext::version>>},
    {"app|identifier", "app|identifier", kUi, no_args<app_text<&AppContext::identifier>>},
};

}  // namespace

std::span<const Operation> operations() { return kOperations; }

// A linear search that returns the first entry with that name, or null.
const Operation* find_operation(std::string_view name) {
  auto found = std::ranges::find(kOperations, name, &Operation::name);
  return found == std::end(kOperations) ? nullptr : &*found;
}

// An empty permission never matches, so the client's own commands grant nothing. A named
// permission is permitted only when some table entry carries it.
bool permitted(std::string_view permission) {
  return !permission.empty() && std::ranges::find(kOperations, permission,
                                                  &Operation::permission) != std::end(kOperations);
}

// The arguments are parsed before the name is looked up, so malformed JSON is reported as bad
// arguments even for an unknown name. Empty text stands for an empty object, and JSON that is not
// an object is refused.
std::expected<Call, CallError> read_call(std::string_view name, std::string_view args_json) {
  JsonValue args = JsonValue::object({});
  if (!args_json.empty()) {
    auto parsed = records::parse_json(args_json);
    if (!parsed || parsed->type() != JsonValue::Type::Object) {
      return bad_args(fmt::format("invalid args for command {}: expected an object", name));
    }
    args = std::move(*parsed);
  }
  const Operation* operation = find_operation(name);
  if (!operation) {
    return std::unexpected(
        CallError{CallFault::NotAllowed, fmt::format("operation not allowed: {}", name)});
  }
  auto body = operation->handler(name, args);
  if (!body) return std::unexpected(body.error());
  return Call{operation->runs_on, std::move(*body)};
}

}  // namespace pomu::client
