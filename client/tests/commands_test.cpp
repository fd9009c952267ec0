/*
 * Tests the client's command layer against FakeApp. read_call turns a name and JSON argument text
 * into a call or a CallFault. The call's body then runs against the fake host, whose recorded
 * calls, events, requests and deadlines the tests compare. Other tests cover the operations table
 * and its permissions, close handling with and without a tray, the deadlines on the quitting path,
 * and the tray confirmations that ask the page only while a game runs.
 */
#include "client/commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/testing/temp_dir.h"
#include "client/tests/fake_app.h"
#include "platform/computer_name.h"

using namespace pomu::client;
using namespace pomu::records;
using pomu::client::testing::FakeApp;

// Names are matched by case, so "Get_prefs" is NotAllowed. Argument keys and value types must
// match exactly, and empty argument text reads like "{}".
TEST(CommandReading, NamesAndArgumentsAreReadStrictly) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::optional<CallFault> fault;  // none: read
  };
  const Case cases[] = {
      {"get_prefs", "{}", std::nullopt},
      {"get_prefs", "", std::nullopt},
      {"Get_prefs", "{}", CallFault::NotAllowed},
      {"launch_game", R"({"gameId":"lol"})", std::nullopt},
      {"launch_game", R"({"gameid":"lol"})", CallFault::BadArguments},
      {"launch_game", R"({"gameId":7})", CallFault::BadArguments},
      {"game_icon", R"({"gameId":null})", CallFault::BadArguments},
      {"pick_folder", "{}", CallFault::BadArguments},
      {"service_call", R"({"request":{"cmd":"start","game":"lol"}})", std::nullopt},
      {"service_call", R"({"request":{"cmd":"launch"}})", CallFault::BadArguments},
      {"service_call", R"({"request":{"cmd":"start"}})", CallFault::BadArguments},
      {"service_call", R"({"request":"state"})", CallFault::BadArguments},
      {"set_prefs", R"({"prefs":{"notifications":false}})", std::nullopt},
      {"set_prefs", R"({"prefs":{"closeAction":"Tray"}})", CallFault::BadArguments},
      {"set_prefs", "{}", CallFault::BadArguments},
      {"hide_to_tray", "[1]", CallFault::BadArguments},
  };
  // Enum values in JSON are lowercase, so "Tray" is refused, and set_prefs without a prefs key is
  // refused too.
  for (const auto& c : cases) {
    auto read = read_call(c.name, c.args);
    if (!c.fault) {
      // gtest builds the streamed message only when the expectation fails, so read.error() is
      // reached only when reading failed.
      EXPECT_TRUE(read.has_value()) << c.name << " " << c.args << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << " " << c.args;
      EXPECT_EQ(read.error().fault, *c.fault) << c.name << " " << c.args;
    }
  }
  // The refusal text names both the missing key and the command, so the page can tell which call
  // went wrong.
  auto bad = read_call("launch_game", "{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("gameId"), std::string::npos);
  EXPECT_NE(bad.error().message.find("launch_game"), std::string::npos);
}

// set_prefs replaces the whole Prefs. Starting from Tray,true,true,true and sending only
// notifications:false leaves Ask,false,false,false: each missing key takes its default, not the
// stored value.
TEST(CommandReading, SetPrefsTakesDefaultsForMissingKeysNotTheCurrentValues) {
  FakeApp app;
  app.store.set(Prefs{CloseAction::Tray, true, true, true});
  auto call = read_call("set_prefs", R"({"prefs":{"notifications":false}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body(app), "null");
  EXPECT_EQ(app.store.get(), (Prefs{CloseAction::Ask, false, false, false}));
  EXPECT_EQ(
      read_call("get_prefs", "")->body(app),
      R"({"closeAction":"ask","notifications":false,"stopWhenGameExits":false,"trayHintShown":false})");
}

// An unknown cmd such as "format" fails while the arguments are read, so the body never runs and
// the fake service records no request.
TEST(CommandReading, ServiceCallWithAnUnknownRequestMakesNoConnection) {
  FakeApp app;
  EXPECT_FALSE(read_call("service_call", R"({"request":{"cmd":"format"}})"));
  EXPECT_TRUE(app.requests.empty());
}

// true marks commands whose runs_on is OwnThread. One argument text carries request, prefs and
// gameId, so every listed command reads it successfully even with keys it does not use.
TEST(CommandReading, WhereCommandsRun) {
  const std::pair<std::string_view, bool> cases[] = {
      {"service_call", true},  {"get_prefs", false},     {"set_prefs", false},
      {"hide_to_tray", false}, {"computer_name", false}, {"started_hidden", false},
      {"open_update", true},   {"launch_game", true},    {"game_icon", true},
      {"pick_folder", true},   {"quit_app", true},
  };
  const std::string_view args = R"({"request":{"cmd":"state"},"prefs":{},"gameId":"x"})";
  for (auto [name, background] : cases) {
    auto call = read_call(name, args);
    ASSERT_TRUE(call) << name;
    EXPECT_EQ(call->runs_on == RunsOn::OwnThread, background) << name;
  }
}

// Each entry must be found by its own name, so a name listed twice cannot map to both entries and
// one of them fails this check.
TEST(Operations, EachNameFindsItsOwnEntryAndTheShellsOperationsNeedTheirPermission) {
  for (const Operation& op : operations()) {
    EXPECT_EQ(find_operation(op.name), &op) << op.name << " is in the table twice";
    EXPECT_NE(op.handler, nullptr) << op.name;
    // "group|verb" names the shell's operations: each needs the permission of its own name,
    // which the page's set then holds, and runs where the window lives; the client's own
    // commands need none.
    const bool shell_operation = op.name.find('|') != std::string_view::npos;
    EXPECT_EQ(op.permission, shell_operation ? op.name : "") << op.name;
    EXPECT_EQ(permitted(op.name), shell_operation) << op.name;
    if (shell_operation) {
      EXPECT_EQ(op.runs_on, RunsOn::UiThread) << op.name;
    }
  }
  // The empty name is never permitted.
  EXPECT_FALSE(permitted(""));
}

namespace {

// What the page receives: the result, or the error text of the refusal or of the body.
CommandResult answer(FakeApp& app, std::string_view name, std::string_view args) {
  auto call = read_call(name, args);
  if (!call) return std::unexpected(call.error().message);
  return call->body(app);
}

}  // namespace

// window sets whether the fake reports a window. Window operations without one answer "window not
// found" and record nothing, while event|emit still works. A missing payload is sent as null, the
// fake's 880x1680 size and scale 2 come back as JSON, and a name outside the table is refused with
// its name in the text.
TEST(Operations, AnswersAsThePageReceivesThem) {
  struct Case {
    std::string_view name;
    std::string_view args;
    bool window;
    CommandResult expected;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"window|show", "{}", true, "null", {"window show"}, {}},
      {"window|hide", "", false, std::unexpected("window not found"), {}, {}},
      {"window|inner_size", "{}", true, R"({"width":880,"height":1680})", {}, {}},
      {"window|scale_factor", "{}", true, "2.0", {}, {}},
      {"window|title", "{}", true, R"("Pomu")", {}, {}},
      {"event|emit", R"({"event":"x","payload":{"a":[1]}})", false, "null", {}, {R"(x {"a":[1]})"}},
      {"event|emit", R"({"event":"x"})", true, "null", {}, {"x null"}},
      {"event|emit",
       R"({"event":1})",
       true,
       std::unexpected("event|emit needs an event name"),
       {},
       {}},
      {"autostart|disable", "{}", false, "null", {"autostart disable"}, {}},
      {"app|identifier", "{}", true, R"("gg.pomu.app")", {}, {}},
      {"window|close", "{}", true, std::unexpected("operation not allowed: window|close"), {}, {}},
      // The arguments are read before the name.
      {"Get_prefs",
       "[1]",
       true,
       std::unexpected("invalid args for command Get_prefs: expected an object"),
       {},
       {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.window = c.window;
    EXPECT_EQ(answer(app, c.name, c.args), c.expected) << c.name << " " << c.args;
    EXPECT_EQ(app.calls, c.calls) << c.name << " " << c.args;
    EXPECT_EQ(app.events, c.events) << c.name << " " << c.args;
  }
  // Two listens for the same event get different answers, so repeated listens can be told apart.
  FakeApp app;
  auto first = answer(app, "event|listen", R"({"event":"x"})");
  auto second = answer(app, "event|listen", R"({"event":"x"})");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

namespace {

// Builds a State reply with one game "lol" whose exe path may be absent, and an optional update.
Response state_with(std::optional<std::string> exe, std::optional<UpdateInfo> update = {}) {
  AppState state;
  GameInfo game;
  game.id = "lol";
  game.name = "LoL";
  game.exe_path = std::move(exe);
  state.games.push_back(game);
  state.update = std::move(update);
  return response::State{state};
}

// Reads and runs a command, expecting the reading to succeed.
CommandResult call(FakeApp& app, std::string_view name, std::string_view args = "") {
  auto command = read_call(name, args);
  EXPECT_TRUE(command) << name;
  return command->body(app);
}

}  // namespace

TEST(Commands, ResultsAndErrorTexts) {
  // An empty reply script makes the fake fail with os_error(2). Its message is what the page sees
  // when the service is not running.
  const std::string stopped = pomu::os_error(2).message();
  struct Case {
    const char* what;
    std::vector<pomu::Result<Response>> replies;
    std::string_view name;
    std::string_view args;
    CommandResult expected;
    std::vector<std::string> calls;
  };
  // Game ids are matched by case, so "LOL" is unknown. A reply that is not a State gives
  // "unexpected reply", and quitting still exits 0 with no service.
  const Case cases[] = {
      {"launch without service",
       {},
       "launch_game",
       R"({"gameId":"lol"})",
       std::unexpected(stopped),
       {}},
      {"launch unknown",
       {state_with("/g/lol.exe")},
       "launch_game",
       R"({"gameId":"LOL"})",
       std::unexpected("unknown game"),
       {}},
      {"launch without exe",
       {state_with({})},
       "launch_game",
       R"({"gameId":"lol"})",
       std::unexpected("이 게임의 실행 파일을 찾지 못했어요."),
       {}},
      {"launch",
       {state_with("/g/lol.exe")},
       "launch_game",
       R"({"gameId":"lol"})",
       "null",
       {"launch /g/lol.exe"}},
      {"launch other reply",
       {Response{response::Ok{}}},
       "launch_game",
       R"({"gameId":"lol"})",
       std::unexpected("unexpected reply"),
       {}},
      {"icon without exe",
       {state_with({})},
       "game_icon",
       R"({"gameId":"lol"})",
       std::unexpected("no folder selected"),
       {}},
      {"icon",
       {state_with("/g/lol.exe")},
       "game_icon",
       R"({"gameId":"lol"})",
       R"("data:image/png;base64,AAAA")",
       {"icon /g/lol.exe"}},
      {"no update", {state_with({})}, "open_update", "", std::unexpected("no update"), {}},
      {"update",
       {state_with({}, UpdateInfo{"0.2.0", "https://pomu.gg/get"})},
       "open_update",
       "",
       "null",
       {"open https://pomu.gg/get"}},
      {"service call error reply",
       {Response{response::Error{"x"}}},
       "service_call",
       R"({"request":{"cmd":"stop"}})",
       R"({"kind":"error","message":"x"})",
       {}},
      {"service call without service",
       {},
       "service_call",
       R"({"request":{"cmd":"stop"}})",
       std::unexpected(stopped),
       {}},
      {"quit without service", {}, "quit_app", "", "null", {"exit 0"}},
  };
  // A fresh FakeApp for each case keeps the reply position and recorded calls from leaking between
  // cases.
  for (const auto& c : cases) {
    FakeApp app;
    app.replies = c.replies;
    EXPECT_EQ(call(app, c.name, c.args), c.expected) << c.what;
    EXPECT_EQ(app.calls, c.calls) << c.what;
  }
  // When launch_program returns false, the body answers with its own two-line message rather than
  // a generic error.
  FakeApp failing;
  failing.replies = {state_with("/g/lol.exe")};
  failing.launch_ok = false;
  EXPECT_EQ(call(failing, "launch_game", R"({"gameId":"lol"})"),
            std::unexpected(
                std::string("게임을 실행하지 못했어요.\n게임이 설치되어 있는지 확인해 주세요.")));
}

// The dialog starts in the folder of the game's exe only when that folder exists. A missing folder
// or no service gives no start folder, and a cancelled dialog answers "null" rather than an error.
TEST(Commands, PickFolderStartsInTheGamesFolderWhenItExistsAndNeverFails) {
  pomu::testing::TempDir dir{"pomu-client"};
  std::string exe = (dir.path() / "lol.exe").string();
  struct Case {
    std::vector<pomu::Result<Response>> replies;
    std::optional<std::string> choice;
    std::optional<std::filesystem::path> start;
    std::string result;
  };
  const Case cases[] = {
      {{state_with(exe)}, "/games/lol", dir.path(), R"("/games/lol")"},
      {{state_with("/no/such/folder/lol.exe")}, std::nullopt, std::nullopt, "null"},
      {{}, std::nullopt, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.replies = c.replies;
    app.folder_choice = c.choice;
    EXPECT_EQ(call(app, "pick_folder", R"({"gameId":"lol"})"), c.result);
    EXPECT_EQ(app.dialog_title, "게임이 설치된 폴더 선택");
    EXPECT_EQ(app.dialog_start, c.start);
  }
}

// Deleting prefs.json between calls shows that the second call writes it again. The hint flag is
// already set in memory, so only the first call notifies.
TEST(Commands, HideToTrayNotifiesOnlyTheFirstTimeAndSavesEachTime) {
  pomu::testing::TempDir dir{"pomu-client"};
  FakeApp app;
  app.store.load(dir.path());
  EXPECT_EQ(call(app, "hide_to_tray"), "null");
  std::filesystem::remove(dir.path() / "prefs.json");
  EXPECT_EQ(call(app, "hide_to_tray"), "null");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "prefs.json"));
  EXPECT_EQ(app.calls, (std::vector<std::string>{"hide", "hide"}));
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_EQ(app.notifications[0],
            std::make_pair(std::string("Pomu가 트레이에서 실행 중이에요"),
                           std::string("오른쪽 아래 트레이 아이콘을 누르면 다시 열려요.")));

  FakeApp quiet;  // notifications off: nothing shown, the hint still counts as shown
  quiet.store.set(Prefs{CloseAction::Ask, false, false, false});
  call(quiet, "hide_to_tray");
  EXPECT_TRUE(quiet.notifications.empty());
  EXPECT_TRUE(quiet.store.get().tray_hint_shown);
}

// With a tray, or when the player chose Quit, the close goes to the page as "close-requested".
// Without a tray, Ask and Tray just minimise the window.
TEST(Commands, WithoutATrayHostClosingMinimisesUnlessThePlayerChoseToQuit) {
  struct Case {
    bool tray;
    CloseAction action;
    std::vector<std::string> events;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, CloseAction::Ask, {"close-requested"}, {}},
      {true, CloseAction::Tray, {"close-requested"}, {}},
      {false, CloseAction::Ask, {}, {"minimize"}},
      {false, CloseAction::Tray, {}, {"minimize"}},
      {false, CloseAction::Quit, {"close-requested"}, {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.tray = c.tray;
    app.store.set(Prefs{c.action, true, false, false});
    on_close_request(app);
    EXPECT_EQ(app.events, c.events) << c.tray << static_cast<int>(c.action);
    EXPECT_EQ(app.calls, c.calls) << c.tray << static_cast<int>(c.action);
  }

  // The page's own way to the tray minimises too, and the tray hint waits for a tray.
  FakeApp app;
  // Without a tray, hide_to_tray only minimises, and the hint stays unshown until a tray exists.
  app.tray = false;
  EXPECT_EQ(call(app, "hide_to_tray"), "null");
  EXPECT_EQ(app.calls, std::vector<std::string>{"minimize"});
  EXPECT_TRUE(app.notifications.empty());
  EXPECT_FALSE(app.store.get().tray_hint_shown);
  app.tray = true;
  call(app, "hide_to_tray");
  EXPECT_EQ(app.notifications.size(), 1u);
}

// Only the exact argument "--hidden" counts, at any position including the first.
TEST(Commands, StartedHiddenAndComputerName) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/usr/bin/pomu_app"}, false},
      {{"/usr/bin/pomu_app", "--hidden"}, true},
      {{"--hidden"}, true},
      {{"/usr/bin/pomu_app", "--Hidden"}, false},
      {{"/usr/bin/pomu_app", "--hidden=1"}, false},
      {{"/usr/bin/pomu_app", "x", "--hidden", "y"}, true},
  };
  for (const auto& [args, hidden] : cases) EXPECT_EQ(started_hidden(args), hidden);

  // Linux never sets COMPUTERNAME: the host's own name stands in for it.
  ::setenv("COMPUTERNAME", "게임용", 1);
  // COMPUTERNAME is set only to show that the command ignores it. The answer must be the
  // platform's host name as a JSON string, not the fallback text.
  const auto host = pomu::platform::computer_name();
  ASSERT_TRUE(host);
  FakeApp app;
  JsonWriter quoted;
  quoted.string(*host);
  EXPECT_EQ(call(app, "computer_name"), quoted.take());
  EXPECT_NE(computer_name(), "내 PC");
  ::unsetenv("COMPUTERNAME");
}

// The fake fails each request at once with ETIMEDOUT, so the test checks the deadlines the
// quitting code hands out rather than waiting on them. Both paths must still end in exit 0.
TEST(Quitting, EndsTheClientWithin2sOfExchangesWhateverTheServiceDoes) {
  // A service that never answers: every exchange runs into its deadline.
  const pomu::Result<Response> timed_out = pomu::fail(pomu::os_error(ETIMEDOUT));
  for (const bool tray : {true, false}) {
    FakeApp app;
    app.replies = {timed_out};
    if (tray) {
      confirm_or_quit(app, "confirm-quit");
    } else {
      stop_and_exit(app);
    }
    // Deadlines set during the call lie no further than this from its end.
    const auto after = pomu::ipc::Clock::now();
    EXPECT_EQ(app.calls, std::vector<std::string>{"exit 0"}) << tray;
    ASSERT_FALSE(app.deadlines.empty());
    for (const auto deadline : app.deadlines) {
      EXPECT_LE(deadline, after + std::chrono::seconds(2)) << tray;
    }
    // The tray's question whether the game runs leaves the Stop a share of its own.
    EXPECT_LE(app.deadlines.front(), after + std::chrono::seconds(tray ? 1 : 2)) << tray;
  }
}

// running_state marks the game running and holds a session for it; idle_state is the same with
// running cleared.
TEST(TrayConfirmations, AskThePageOnlyWhileTheGameRuns) {
  AppState running_state;
  GameInfo game;
  game.id = "lol";
  game.running = true;
  running_state.games.push_back(game);
  SessionStatus session;
  session.game_id = "lol";
  running_state.session = session;
  const Response running = response::State{running_state};
  AppState idle_state = running_state;
  idle_state.games[0].running = false;
  const Response idle = response::State{idle_state};

  struct Case {
    bool quit;
    std::vector<pomu::Result<Response>> replies;
    std::vector<std::string> events;
    std::vector<std::string> calls;
    std::vector<std::string> requests;
  };
  // The compact request texts that FakeApp records, compared against app.requests.
  const std::string state = R"({"cmd":"state"})";
  const std::string stop = R"({"cmd":"stop"})";
  // While the game runs, the page gets the confirmation event, the window is shown, and only the
  // state is asked. Otherwise the stop is sent at once, and no service or a reply that is not a
  // State counts as not running. Only the quit path then exits.
  const Case cases[] = {
      {true, {running}, {"confirm-quit"}, {"show"}, {state}},
      {true, {idle}, {}, {"exit 0"}, {state, stop}},
      {true, {}, {}, {"exit 0"}, {state, stop}},
      {false, {running}, {"confirm-stop"}, {"show"}, {state}},
      {false, {idle}, {}, {}, {state, stop}},
      {false, {Response{response::Ok{}}}, {}, {}, {state, stop}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.replies = c.replies;
    if (c.quit) {
      confirm_or_quit(app, "confirm-quit");
    } else {
      confirm_or_stop(app, "confirm-stop");
    }
    EXPECT_EQ(app.events, c.events);
    EXPECT_EQ(app.calls, c.calls);
    EXPECT_EQ(app.requests, c.requests);
  }
}
