#pragma once

// The eleven commands the page calls: reading their arguments, where they run, and their
// bodies. Results are compact JSON texts; errors are the texts the page receives.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/prefs.h"
#include "records/pipe_messages.h"

namespace pomu::client {

class AppHandle;

namespace command {
struct ServiceCall {
  records::Request request;
};
struct GetPrefs {};
struct SetPrefs {
  Prefs prefs;
};
struct HideToTray {};
struct ComputerName {};
struct StartedHidden {};
struct OpenUpdate {};
struct LaunchGame {
  std::string game_id;
};
struct GameIcon {
  std::string game_id;
};
struct PickFolder {
  std::string game_id;
};
struct QuitApp {};
}  // namespace command

using Command =
    std::variant<command::ServiceCall, command::GetPrefs, command::SetPrefs, command::HideToTray,
                 command::ComputerName, command::StartedHidden, command::OpenUpdate,
                 command::LaunchGame, command::GameIcon, command::PickFolder, command::QuitApp>;

// Why a call was refused before any command body ran.
enum class CallFault { UnknownCommand, BadArguments };
struct CallError {
  CallFault fault;
  std::string message;
};

// Reads a call: the command name (exact, letter case included) and its argument object.
std::expected<Command, CallError> read_command(std::string_view name, std::string_view args_json);

// At once on the user-interface thread, or in the background because the body blocks.
bool runs_in_background(const Command& command);

// A command's answer: its result as compact JSON, or the error text.
using CommandResult = std::expected<std::string, std::string>;

// Runs a command's body. `args` are the process's arguments (for started_hidden).
CommandResult run_command(AppHandle& app, const Command& command,
                          std::span<const std::string> args);

// The service's entry for a catalog game, or the error text.
std::expected<records::GameInfo, std::string> find_game(AppHandle& app, std::string_view game_id);

// True when an argument equals "--hidden" exactly.
bool started_hidden(std::span<const std::string> args);
// The computer's name (the pretty host name, else the host name) when it is valid UTF-8,
// else "내 PC".
std::string computer_name();

// A close request of the window (`handle_window_event`): the page decides what closing means
// and gets "close-requested"; without a tray host to hide into, the window is minimised
// instead, unless the player chose to quit.
void on_close_request(AppHandle& app);

// Sends Stop (its outcome ignored; a service that has not answered within 2 s is left) and
// ends the application with code 0.
void stop_and_exit(AppHandle& app);

// The tray's disconnect and quit: with the session's game running, shows the window and asks
// the page through `event`; otherwise stops the session (and for quit, ends the client; a
// service that does not answer holds a quit up for 2 s at most).
void confirm_or_stop(AppHandle& app, std::string_view event);
void confirm_or_quit(AppHandle& app, std::string_view event);

}  // namespace pomu::client
