/*
 * Runs the client's status loop: every 2 s the service's state is requested, the tray is updated
 * from it, and MonitorState turns the change since the last poll into events that become desktop
 * notifications and, when the game has exited, a Stop request. MonitorState remembers only the
 * previous poll, so it must see polls in time order from one thread.
 */
#include "client/monitor.h"

#include <thread>

#include "client/app_handle.h"
#include "client/prefs.h"
#include "client/tray.h"

namespace pomu::client {

std::vector<ConnectionEvent> MonitorState::poll(const std::optional<records::AppState>& state,
                                                Clock::time_point now) {
  std::vector<ConnectionEvent> events;
  // Clearing everything means a session that comes back starts fresh: a Connected state seen
  // before the gap cannot raise Lost later.
  if (!state || !state->session) {
    // No service, no state reply or no session: a restart or a disconnect raises nothing.
    prev_.reset();
    lost_ = armed_ = false;
    exit_since_.reset();
    return events;
  }
  const auto& session = *state->session;
  const auto current = session.state;
  bool running = false;
  for (const auto& game : state->games) {
    if (game.id == session.game_id && game.running) {
      running = true;
      break;
    }
  }

  using records::SessionState;
  // Lost fires only on the step away from Connected, and Restored only after a Lost that no gap in
  // the state has cleared, so one drop and recovery give one pair.
  if (prev_ == SessionState::Connected && current != SessionState::Connected) {
    lost_ = true;
    events.push_back(ConnectionEvent::Lost);
  } else if (current == SessionState::Connected && lost_) {
    lost_ = false;
    events.push_back(ConnectionEvent::Restored);
  }

  if (running) {
    exit_since_.reset();
    armed_ = true;
  } else if (armed_) {
    auto start = exit_since_.value_or(now);
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start).count() >= 15) {
      events.push_back(ConnectionEvent::GameExited);
      armed_ = false;
      exit_since_.reset();
    } else {
      exit_since_ = start;
    }
  }
  prev_ = current;
  return events;
}

void show_notification(AppHandle& app, const std::string& title, const std::string& body) {
  Prefs prefs = app.prefs().get();
  if (app.main_window_focused()) return;
  if (!prefs.notifications) return;
  app.notify(title, body);
}

void on_connection_event(AppHandle& app, ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::Lost:
      show_notification(app, "연결이 끊겼어요", "다시 연결하고 있어요.");
      break;
    case ConnectionEvent::Restored:
      show_notification(app, "다시 연결됐어요", "게임을 계속할 수 있어요.");
      break;
    case ConnectionEvent::GameExited:
      if (!app.prefs().get().stop_when_game_exits) break;
      (void)app.request(records::request::Stop{});
      show_notification(app, "연결을 끊었어요", "게임이 종료돼서 Pomu 연결도 끊었어요.");
      break;
  }
}

std::optional<records::AppState> poll_state(AppHandle& app) {
  auto reply = app.request(records::request::State{});
  if (!reply) return std::nullopt;
  if (auto* state = std::get_if<records::response::State>(&*reply)) return std::move(state->state);
  return std::nullopt;
}

void status_monitor(AppHandle& app, Tray& tray) {
  MonitorState machine;
  for (;;) {
    auto state = poll_state(app);
    tray.set_status(tray_status(state));
    for (auto event : machine.poll(state, MonitorState::Clock::now())) {
      on_connection_event(app, event);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace pomu::client
