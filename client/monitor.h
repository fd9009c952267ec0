#pragma once

// The status monitor: polls the service every 2 s, feeds the tray, and raises connection
// events (a connected session lost and found again, the game gone for 15 s).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "records/status.h"

namespace pomu::client {

class AppHandle;
class Tray;

enum class ConnectionEvent { Lost, Restored, GameExited };

// The monitor's state machine, one step per poll.
class MonitorState {
 public:
  using Clock = std::chrono::steady_clock;

  // `state` is the service's state, or none when it could not be read.
  std::vector<ConnectionEvent> poll(const std::optional<records::AppState>& state,
                                    Clock::time_point now);

 private:
  std::optional<records::SessionState> prev_;
  bool lost_ = false;
  bool armed_ = false;
  std::optional<Clock::time_point> exit_since_;
};

// A desktop notification unless the user is looking at the window or turned them off.
void show_notification(AppHandle& app, const std::string& title, const std::string& body);

void on_connection_event(AppHandle& app, ConnectionEvent event);

// The service's state, or none for a pipe error or any other reply.
std::optional<records::AppState> poll_state(AppHandle& app);

// The monitor thread's body; never returns.
[[noreturn]] void status_monitor(AppHandle& app, Tray& tray);

}  // namespace pomu::client
