#pragma once

// Everything the page may call through the bridge, as one table (`operations()`, kept in
// commands.cpp): each operation's name, the permission it needs, the thread it runs on and
// its handler. The client's own commands need no permission; the shell's operations on the
// window, events and autostart each need theirs, and the page's permission set is what the
// table names. Results are compact JSON texts; errors are the texts the page receives.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "client/app_handle.h"
#include "records/json_value.h"
#include "records/pipe_messages.h"

namespace pomu::client {

enum class RunsOn {
  UiThread,   // at once, on the user-interface thread
  OwnThread,  // on a detached thread of its own: the body waits for the service or a dialog
};

// An operation's answer: its result as compact JSON, or the error text.
using CommandResult = std::expected<std::string, std::string>;
// A call bound to its arguments, to run where its operation says.
using CallBody = std::function<CommandResult(PageHost&)>;

// Why a call was refused before any body ran.
enum class CallFault { NotAllowed, BadArguments };
struct CallError {
  CallFault fault;
  std::string message;
};

struct Operation {
  std::string_view name;  // exact, letter case included
  // What the page must hold to call it; empty for the client's own commands.
  std::string_view permission;
  RunsOn runs_on;
  // Reads the call's arguments (an object) and binds the body to them. It runs where the call
  // arrives, so a malformed call is answered before any thread is started.
  std::expected<CallBody, CallError> (*handler)(std::string_view name,
                                                const records::JsonValue& args);
};

std::span<const Operation> operations();
// The table's entry of that name; none for names the page may not call.
const Operation* find_operation(std::string_view name);
// Whether the page's permission set holds `permission`: some operation needs it.
bool permitted(std::string_view permission);

struct Call {
  RunsOn runs_on;
  CallBody body;
};

// Reads a call: its arguments must be an object (empty means none), whatever it names; then
// the name is looked up and the operation's handler reads them.
std::expected<Call, CallError> read_call(std::string_view name, std::string_view args_json);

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
