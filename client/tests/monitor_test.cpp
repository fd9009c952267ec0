/*
 * Drives MonitorState through sequences of fake service polls on a fake clock and checks which
 * connection events each poll raises. It then checks how on_connection_event turns those events
 * into notifications and stop requests, and how poll_state treats service replies. state_of turns
 * each Poll into an AppState, and run feeds them in order to one machine, tagging each event with
 * the index of its poll.
 */
#include "client/monitor.h"

#include <gtest/gtest.h>

#include "client/tests/fake_app.h"

using namespace pomu::client;
using namespace pomu::records;
using pomu::client::testing::FakeApp;
using namespace std::chrono_literals;

namespace {

using Clock = MonitorState::Clock;
using S = SessionState;

// One poll: the service's state (none: unreachable), with the session's game running or not.
struct Poll {
  std::optional<S> session;  // none: no session
  bool running = false;
  // When reachable is false, state_of returns no state at all, whatever the other fields hold.
  bool reachable = true;
};

// Every reachable state holds one game with id "g", and a session, when present, refers to that
// game, so running tells whether the session's game runs.
std::optional<AppState> state_of(const Poll& poll) {
  if (!poll.reachable) return std::nullopt;
  AppState state;
  GameInfo game;
  game.id = "g";
  game.running = poll.running;
  state.games.push_back(game);
  if (poll.session) {
    SessionStatus session;
    session.game_id = "g";
    session.state = *poll.session;
    state.session = session;
  }
  return state;
}

// Runs polls spaced `step` apart on a fake clock; returns the events per poll joined.
std::vector<std::string> run(const std::vector<Poll>& polls, std::chrono::milliseconds step = 2s) {
  // One machine lives across all the polls, so each event depends on the whole sequence and not on
  // one poll alone.
  MonitorState machine;
  // The clock starts at its epoch and advances by step after each poll, so poll i is seen at
  // i·step; with the 2 s default, poll 9 is at 18 s.
  Clock::time_point now{};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    for (auto event : machine.poll(state_of(polls[i]), now)) {
      // Names are indexed by the event's integer value, so this table follows the enum order Lost,
      // Restored, GameExited.
      const char* names[] = {"Lost", "Restored", "GameExited"};
      out.push_back(std::to_string(i) + " " + names[static_cast<int>(event)]);
    }
    now += step;
  }
  return out;
}

Poll connected(bool running = false) { return {S::Connected, running}; }
Poll connecting() { return {S::Connecting}; }
Poll reconnecting() { return {S::Reconnecting}; }
// This is the only helper that clears reachable; Poll{} is instead a reachable service with no
// session.
Poll unreachable() { return {std::nullopt, false, false}; }

std::vector<Poll> repeat(Poll poll, std::size_t n) { return std::vector<Poll>(n, poll); }

// Concatenates the parts in order, for runs such as one running poll followed by twelve idle ones.
std::vector<Poll> join(std::initializer_list<std::vector<Poll>> parts) {
  std::vector<Poll> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(StatusMonitor, ConnectionLostAndRestored) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::string> events;
  };
  // Lost needs a Connected poll followed by a Reconnecting one, even with a Connecting poll
  // between them. Restored needs the next Connected poll with no unreachable poll in between. An
  // unreachable poll or an ended session between two Connected polls raises nothing.
  const Case cases[] = {
      {"lost then restored", {connected(), reconnecting(), connected()}, {"1 Lost", "2 Restored"}},
      {"new run then reconnecting",
       {connected(), connecting(), reconnecting(), connected()},
       {"1 Lost", "3 Restored"}},
      {"connecting at start", {connecting(), connected()}, {}},
      {"service gone between", {connected(), unreachable(), connected()}, {}},
      {"session ended between", {connected(), Poll{}, connected()}, {}},
      {"lost, then found only after an unknown poll",
       {connected(), reconnecting(), unreachable(), connected()},
       {"1 Lost"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.polls), c.events) << c.name;
  }
}

TEST(StatusMonitor, GameExitedAfterFifteenWholeSeconds) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    std::chrono::milliseconds step;
    std::vector<std::string> events;
  };
  // The 15 s count starts at the first poll that sees the game not running and uses whole seconds
  // of clock difference. A poll that sees the game running again restarts the count and allows one
  // more GameExited. A Reconnecting poll also counts as not running, and its Lost comes before its
  // GameExited.
  const Case cases[] = {
      // Not running first at poll 1 (t=2 s); poll 9 is t=18 s, 16 s later.
      {"2 s polls", join({{connected(true)}, repeat(connected(), 12)}), 2s, {"9 GameExited"}},
      // 14.998 s are 14 whole seconds: not yet; 15.0 s are enough.
      {"just short", join({{connected(true)}, repeat(connected(), 4)}), 7499ms, {"4 GameExited"}},
      {"exactly 15 s", join({{connected(true)}, repeat(connected(), 4)}), 7500ms, {"3 GameExited"}},
      {"never ran", repeat(connected(), 40), 2s, {}},
      {"back within 10 s",
       join({{connected(true)}, repeat(connected(), 5), {connected(true)}, repeat(connected(), 9)}),
       2s,
       {"15 GameExited"}},
      {"raised once until the game runs again",
       join(
           {{connected(true)}, repeat(connected(), 30), {connected(true)}, repeat(connected(), 9)}),
       2s,
       {"9 GameExited", "40 GameExited"}},
      {"lost and exited in one poll",
       join({{connected(true)}, repeat(connected(), 8), {reconnecting()}}),
       2s,
       {"9 Lost", "9 GameExited"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.polls, c.step), c.events) << c.name;
  }
}

TEST(ConnectionEvents, NotificationsFollowWindowAndPreferences) {
  struct Case {
    ConnectionEvent event;
    bool focused;
    Prefs prefs;
    std::vector<std::string> titles;
    std::vector<std::string> requests;
  };
  Prefs quiet;
  quiet.notifications = false;
  Prefs stop;
  stop.stop_when_game_exits = true;
  // Lost and Restored notify only while the window is unfocused and notifications are on.
  // GameExited does nothing unless stop_when_game_exits is set; then it always sends a stop
  // request, and whether a notification also appears depends on focus.
  const Case cases[] = {
      {ConnectionEvent::Lost, false, {}, {"연결이 끊겼어요"}, {}},
      {ConnectionEvent::Lost, true, {}, {}, {}},
      {ConnectionEvent::Lost, false, quiet, {}, {}},
      {ConnectionEvent::Restored, false, {}, {"다시 연결됐어요"}, {}},
      {ConnectionEvent::GameExited, false, {}, {}, {}},
      {ConnectionEvent::GameExited, false, stop, {"연결을 끊었어요"}, {R"({"cmd":"stop"})"}},
      {ConnectionEvent::GameExited, true, stop, {}, {R"({"cmd":"stop"})"}},
  };
  for (const auto& c : cases) {
    // A fresh app for each case keeps one case's notifications and requests out of the next.
    FakeApp app;  // no service: the Stop fails and the notification still comes
    app.focused = c.focused;
    app.store.set(c.prefs);
    on_connection_event(app, c.event);
    std::vector<std::string> titles;
    for (const auto& [title, body] : app.notifications) titles.push_back(title);
    EXPECT_EQ(titles, c.titles) << static_cast<int>(c.event) << " focused " << c.focused;
    EXPECT_EQ(app.requests, c.requests);
  }
  // Checks the body of the single GameExited notification, which the table compares only by title.
  FakeApp app;
  app.store.set(stop);
  on_connection_event(app, ConnectionEvent::GameExited);
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_EQ(app.notifications[0].second, "게임이 종료돼서 Pomu 연결도 끊었어요.");
}

TEST(ConnectionEvents, PollStateCountsEveryOtherReplyAsNoState) {
  FakeApp app;
  // With no replies queued, the poll gets no state, and an Ok reply counts the same; only a State
  // reply yields true, after exactly one state request.
  EXPECT_FALSE(poll_state(app));
  app.replies = {Response{response::Ok{}}};
  EXPECT_FALSE(poll_state(app));
  FakeApp with_state;
  with_state.replies = {Response{response::State{*state_of(connected())}}};
  ASSERT_TRUE(poll_state(with_state));
  EXPECT_EQ(with_state.requests, std::vector<std::string>{R"({"cmd":"state"})"});
}
