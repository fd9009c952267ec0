// Sessions on the simulated driver with a loopback WireGuard peer: starting from the
// enrolled device, runs that end by themselves and the supervisor's restarts, the key and
// address checks, and the supervisor's schedule of heartbeats, update checks and reports.

#include <cerrno>

#include "engine/tests/loopback_peer.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/sim.h"
#include "service/tests/core_fixture.h"

namespace pomu::service::testing {
namespace {

namespace request = records::request;
namespace sim = platform::ndisrd::sim;
using engine::testing::kPatience;
// The game id every start uses; SetUp maps it to the program in paths.json, and session.json holds
// it as a JSON string while a run is wanted.
constexpr const char* kGame = "maplestory-classic-world";
// The adapter's interface GUID: the simulated device is named after it and Route answers it, so
// the engine finds its route on the captured adapter until move_route_once points one lookup
// elsewhere.
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr std::uint64_t kAdapter = 7;

// An owner-table source with nothing in it: every read succeeds with no rows and every connection
// maps to pid 0, so the engine's owner lookup never finds a process.
class OwnerlessTables final : public platform::OwnerTableSource {
 public:
  // Clearing the rows and returning true makes this a successful read of an empty table, not a
  // failed read.
  bool read(platform::OwnerTable, std::vector<platform::OwnerRow>& rows) override {
    rows.clear();
    return true;
  }
  std::uint32_t owner_pid(std::uint64_t) override { return 0; }
};

// The interface that routes every address. A test moves it for one look (the running
// engine's next network check) to end a run by a network change.
struct Route {
  // Guards guid and once, because best_interface_guid runs on the engine's threads while the test
  // thread sets once.
  std::mutex mutex;
  std::string guid = kGuid;
  // When set, the next lookup returns it and clears it, so exactly one network check sees the
  // moved route and later checks see guid again.
  std::optional<std::string> once;
};

// Builds an enrolled-ready device whose keys and endpoint come from the loopback peer, a game
// program on disk, an engine system whose route answers the test controls, and a supervisor
// schedule that the tests drive one round at a time.
class SessionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The lambda captures the shared_ptr route_, so every engine system built from it reads the
    // same Route the test changes later.
    engine_system_ = [route = route_] {
      engine::EngineSystem system;
      system.best_interface_guid = [route](pomu::Ipv4Address) -> Result<std::string> {
        std::lock_guard lock(route->mutex);
        // once is taken before guid and reset under the lock, so a concurrent check cannot see the
        // moved route twice.
        if (route->once) {
          std::string guid = std::move(*route->once);
          route->once.reset();
          return guid;
        }
        return route->guid;
      };
      // Owners are built from the empty tables, a name lookup that always gives nullopt, and the
      // steady clock.
      system.make_owners = [] {
        return engine::ProcessOwners(
            std::make_unique<OwnerlessTables>(),
            [](std::uint32_t) { return std::optional<std::string>(); },
            [] { return std::chrono::steady_clock::now(); });
      };
      return system;
    };
    // The device's keys are taken from the peer's own tunnel config so a run started from
    // device.json talks to the loopback peer; the preshared key is dereferenced, so the config
    // must carry one.
    const auto tunnel = peer_.device_config();
    device_ = test_device();
    device_.private_key = wg::encode_key(tunnel.private_key.bytes());
    device_.server_public_key = wg::encode_key(tunnel.server_public_key);
    device_.preshared_key = wg::encode_key(tunnel.preshared_key->bytes());
    device_.endpoint = fmt::format("relay.test:{}", tunnel.endpoint.port);
    world_->resolve_result =
        std::vector<SocketAddress>{{pomu::Ipv6Address{}, tunnel.endpoint.port},
                                   {pomu::Ipv4Address{{127, 0, 0, 1}}, tunnel.endpoint.port}};
    program_ = root_ / "games" / "MapleStory.exe";
    // A program file with a two-byte body, and paths.json mapping kGame to its path, so the game
    // is known to the core.
    write_text(program_, "MZ");
    write("paths.json", records::encode_json(GamePaths{{kGame, program_.string()}}));
  }
  void TearDown() override {
    // A run a test left going is shut down before the base fixture tears the rest down.
    if (core_) core_->shutdown();
    CoreTest::TearDown();
  }

  // Tests call this before load(), so the core reads the device when it loads.
  void enrol() { write("device.json", records::encode_json(device_)); }

  // Hands the next network check a GUID other than kGuid, which ends the running engine with
  // NetworkChanged.
  void move_route_once() {
    std::lock_guard lock(route_->mutex);
    route_->once = "{00000000-0000-0000-0000-000000000002}";
  }

  // std::get throws if the answer is not a History response, which fails the test.
  std::vector<records::Sample> history() {
    return std::get<records::response::History>(ask(request::History{})).samples;
  }

  // Supervisor rounds, as the supervisor runs them, until one has paused (after collecting
  // an ended run or a failed start); the pauses it took. Bounded by kPatience.
  std::vector<std::chrono::milliseconds> rounds_until_pause() {
    // One round per pass, 50 ms apart so the engine's threads can end a run; the first round that
    // records any pause ends the loop, and an empty result after kPatience makes the callers'
    // equality checks fail.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      core_->supervise_round(schedule_);
      if (auto sleeps = take_sleeps(); !sleeps.empty()) return sleeps;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // Waits until the run's history holds more than `samples` seconds, up to kPatience.
  void wait_for_history_beyond(std::size_t samples) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // Polls every 50 ms; it returns quietly at the deadline, and the caller's own size checks
    // report a timeout.
    while (history().size() <= samples && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // Copies and clears under the world's mutex, so each call returns only the pauses since the
  // previous call.
  std::vector<std::chrono::milliseconds> take_sleeps() {
    std::lock_guard lock(world_->mutex);
    auto sleeps = world_->sleeps;
    world_->sleeps.clear();
    return sleeps;
  }

  // One simulated adapter named "\DEVICE\" plus kGuid, with handle kAdapter, matching the GUID the
  // route reports.
  std::shared_ptr<sim::Sim> sim_ =
      sim::Sim::install({{.name = fmt::format("\\DEVICE\\{}", kGuid), .handle = kAdapter}});
  std::shared_ptr<Route> route_ = std::make_shared<Route>();
  engine::testing::LoopbackPeer peer_;
  Device device_;
  std::filesystem::path program_;
  // The same schedule object is handed to every supervise_round of a test.
  SupervisorSchedule schedule_;
};

// The capture fails on its first kSetAdapterMode call with EIO, yet Start answers ok; one round
// then logs the failure, restarts in that round, pauses 2000 ms, keeps the first started_ms and
// clears the error text.
TEST_F(SessionTest, FailedRunIsRestartedWithItsStart) {
  enrol();
  load();
  // The run starts, and its capture fails at once.
  sim_->fail_next(platform::ndisrd::kSetAdapterMode, EIO);
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  EXPECT_EQ(read("session.json"), R"("maplestory-classic-world")");
  const auto first = state().session;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->game_id, kGame);
  log_.take();

  EXPECT_EQ(rounds_until_pause(), std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(log_.take(), fmt::format("error session failed: {}\n"
                                     "info session started: maplestory-classic-world\n",
                                     os_error(EIO).chain()));
  const auto s = state();
  ASSERT_TRUE(s.session) << "restarted in the same round";
  EXPECT_EQ(s.session->started_ms, first->started_ms);
  EXPECT_FALSE(s.last_error) << "cleared by the successful restart";
  EXPECT_EQ(read("session.json"), R"("maplestory-classic-world")");
}

// With the driver version unknown, the round that collects the failed run does not restart it: the
// session is gone and the player's retry text stays as last_error.
TEST_F(SessionTest, FailedRunTextStaysWhileNoRestartIsTried) {
  enrol();
  load();
  sim_->fail_next(platform::ndisrd::kSetAdapterMode, EIO);
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  world_->driver = std::nullopt;
  advance(10s);
  EXPECT_EQ(rounds_until_pause(), std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(state().last_error, "연결 중 문제가 생겼어요.\n다시 시도하고 있어요.");
  EXPECT_FALSE(state().session);
}

// A run ended by a route change is restarted with its started_ms and its history: the old samples
// stay at the front and the new run appends later ones.
TEST_F(SessionTest, NetworkChangeCarriesTheHistoryIntoTheNextRun) {
  enrol();
  load();
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  const auto first = state().session;
  ASSERT_TRUE(first);
  // At least two samples are waited for, so there is history to carry.
  wait_for_history_beyond(1);
  core_->set_last_error("earlier");
  move_route_once();
  log_.take();
  const auto pauses = rounds_until_pause();
  // Read after the rounds, when the restarted run already holds the carried samples.
  const auto before = history();  // the carried samples, once the next run has begun
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(log_.take(),
            "info session ended: NetworkChanged\n"
            "info session started: maplestory-classic-world\n");
  ASSERT_GE(before.size(), 2u);
  const auto s = state();
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->started_ms, first->started_ms);
  wait_for_history_beyond(before.size());
  const auto after = history();
  ASSERT_GT(after.size(), before.size()) << "the new run adds its own seconds";
  // The carried samples are unchanged at the front of the new run's history.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_GT(after.back().t_ms, before.back().t_ms);
}

// The ended run is collected and logged, but with no driver version no restart is tried, no pause
// is taken and the earlier error text is untouched, until the driver answers again.
TEST_F(SessionTest, NetworkChangeWithoutDriverIsCollectedButNotRestarted) {
  enrol();
  load();
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  core_->set_last_error("earlier");
  world_->driver = std::nullopt;
  advance(10s);       // the cached version is old enough to be asked again once the run is gone
  move_route_once();  // seen by the run within 3 s
  log_.take();
  EXPECT_EQ(rounds_until_pause(), std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(log_.take(), "info session ended: NetworkChanged\n");
  const auto s = state();
  EXPECT_FALSE(s.session);
  EXPECT_EQ(s.last_error, "earlier");
  // Further rounds try nothing while the driver is unknown, and say nothing.
  for (int i = 0; i < 3; ++i) core_->supervise_round(schedule_);
  EXPECT_TRUE(take_sleeps().empty());
  EXPECT_EQ(log_.take(), "");
  // The one resolve is the first start's; the three rounds added no calls.
  EXPECT_EQ(calls(), std::vector<std::string>{"resolve " + device_.endpoint});
  EXPECT_EQ(state().last_error, "earlier");
  // Once the driver answers again the wanted game comes back.
  world_->driver = "3.6.2";
  advance(10s);
  core_->supervise_round(schedule_);
  EXPECT_TRUE(state().session);
  EXPECT_FALSE(state().last_error);
}

// A wanted game saved in session.json is retried every round: each failed resolve gives a warning,
// a 2000 ms pause and the player's text, until a success or a Stop.
TEST_F(SessionTest, RestartLoopRetriesEveryRoundUntilStopped) {
  // A killed service left the wanted game behind; the node's name cannot be resolved.
  enrol();
  write("session.json", R"("maplestory-classic-world")");
  world_->resolve_result = fail(Error("no such host", {"lookup failed"}));
  load();
  for (int round = 0; round < 3; ++round) {
    core_->supervise_round(schedule_);
    EXPECT_EQ(take_sleeps(), std::vector<std::chrono::milliseconds>{2000ms});
    EXPECT_EQ(log_.take(),
              "warning could not start session: cannot resolve the node: no such host: lookup "
              "failed\n");
    EXPECT_EQ(state().last_error, "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요.");
  }
  // A later success starts the session afresh and clears the text.
  world_->resolve_result = std::vector<SocketAddress>{
      {pomu::Ipv4Address{{127, 0, 0, 1}}, peer_.device_config().endpoint.port}};
  // Taken before the round, so started_ms at or after it shows a fresh start rather than a carried
  // one.
  const auto before = engine::unix_millis_now();
  core_->supervise_round(schedule_);
  auto s = state();
  ASSERT_TRUE(s.session);
  EXPECT_GE(s.session->started_ms, before);
  EXPECT_FALSE(s.last_error);

  // A stop during the loop ends it: nothing more is tried.
  world_->resolve_result = fail("no such host");
  ASSERT_EQ(answer(request::Stop{}), "<ok>");
  EXPECT_FALSE(exists("session.json"));
  // Drains the calls so far, so the check below sees only the three rounds'.
  calls();
  for (int round = 0; round < 3; ++round) core_->supervise_round(schedule_);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(take_sleeps().empty());
  EXPECT_FALSE(state().session);
}

// No device.json was written, so each round fails with "not enrolled".
TEST_F(SessionTest, WantedGameWithoutDeviceFailsEveryRound) {
  write("session.json", R"("maplestory-classic-world")");
  load();
  core_->supervise_round(schedule_);
  EXPECT_EQ(log_.take(), "warning could not start session: not enrolled\n");
  EXPECT_EQ(state().last_error, "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요.");
}

// Each case changes one thing from the working device or resolve list and expects the first
// failing check's text, or a start when the text is empty.
TEST_F(SessionTest, DeviceFieldsCheckedInOrder) {
  struct Case {
    const char* name;
    std::function<void(Device&, World&)> change;
    std::string error;  // empty: the run starts
  };
  // The first 40 characters of the 44-character key decode to 30 bytes and "AA==" to 1 more: 31
  // bytes in all.
  const std::string psk31 =
      wg::encode_key(peer_.device_config().preshared_key->bytes()).substr(0, 40) +
      "AA==";  // 31 bytes
  const Case cases[] = {
      {"only IPv6",
       [](Device&, World& w) {
         w.resolve_result = std::vector<SocketAddress>{{pomu::Ipv6Address{}, 1}};
       },
       "the node has no IPv4 address"},
      {"no address at all",
       [](Device&, World& w) { w.resolve_result = std::vector<SocketAddress>{}; },
       "the node has no IPv4 address"},
      {"private key", [](Device& d, World&) { d.private_key = "not base64!"; },
       "private key is not base64: invalid Base64 text"},
      {"private key without padding", [](Device& d, World&) { d.private_key.pop_back(); },
       "private key is not base64: invalid Base64 text"},
      {"server key short", [](Device& d, World&) { d.server_public_key = "AAAA"; },
       "server key must be 32 bytes"},
      {"preshared key of 31 bytes", [&](Device& d, World&) { d.preshared_key = psk31; },
       "preshared key must be 32 bytes"},
      {"keys before the address",
       [](Device& d, World&) {
         // Both fields are bad, and the key error is the one reported, so keys are checked before
         // the address.
         d.preshared_key = "AAAA";
         d.address = "x";
       },
       "preshared key must be 32 bytes"},
      {"leading zero", [](Device& d, World&) { d.address = "10.8.3.017"; },
       "invalid device address: invalid IPv4 address syntax"},
      {"too long", [](Device& d, World&) { d.address = "010.008.003.017"; },
       "invalid device address: invalid IPv4 address syntax"},
      {"sixteen characters", [](Device& d, World&) { d.address = "10.8.3.17       "; },
       "invalid device address"},
      {"dns with a blank runs without DNS", [](Device& d, World&) { d.dns = "1.1.1.1 "; }, ""},
      {"keepalive 0", [](Device& d, World&) { d.keepalive = 0; }, ""},
  };
  // Each case starts from a copy of the fixture device and a reload, and the resolve list is put
  // back right after the start, so no case sees another's change.
  for (const auto& c : cases) {
    Device device = device_;
    const auto resolved = world_->resolve_result;
    c.change(device, *world_);
    write("device.json", records::encode_json(device));
    load();
    auto started = core_->start_session(kGame, ResumeState{});
    world_->resolve_result = resolved;
    if (c.error.empty()) {
      EXPECT_TRUE(started) << c.name << ": " << started.error().chain();
      EXPECT_TRUE(state().session) << c.name;
      // A case that started is shut down, so the next case begins with no run.
      core_->shutdown();
    } else {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().chain(), c.error) << c.name;
      EXPECT_FALSE(state().session);
    }
  }
  // An unknown game is the player's text.
  enrol();
  load();
  auto unknown = core_->start_session("other", ResumeState{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "지원하지 않는 게임이에요.");
}

// While a run is going, no driver probe is made, so the installed version stays even though the
// driver has stopped answering; the Stop probes once and sees it gone.
TEST_F(SessionTest, DriverVersionKeptWhileASessionRuns) {
  enrol();
  load();
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  const int probes = world_->driver_probes;
  world_->driver = std::nullopt;  // the driver would no longer answer
  advance(60s);
  EXPECT_TRUE(state().driver.installed);
  EXPECT_EQ(world_->driver_probes, probes) << "no probe during the session";
  ASSERT_EQ(answer(request::Stop{}), "<ok>");
  EXPECT_FALSE(state().driver.installed) << "probed again once the session is over";
  EXPECT_EQ(world_->driver_probes, probes + 1);
}

// A second Start replaces the run and leaves one handle open; shutdown and Stop each end the run,
// log differently, remove session.json, and Stop also clears last_error.
TEST_F(SessionTest, StopShutdownAndSetLinkAssistDuringARun) {
  enrol();
  load();
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  ASSERT_EQ(answer(request::SetLinkAssist{false}), "<ok>");
  core_->set_last_error("x");
  ASSERT_EQ(answer(request::Start{kGame}), "<ok>") << "a second start replaces the run";
  EXPECT_EQ(sim_->open_handles(), 1u);
  log_.take();
  core_->shutdown();
  EXPECT_EQ(log_.take(), "info session stopped for shutdown (maplestory-classic-world)\n");
  EXPECT_FALSE(exists("session.json"));
  EXPECT_EQ(sim_->open_handles(), 0u);

  ASSERT_EQ(answer(request::Start{kGame}), "<ok>");
  log_.take();
  core_->set_last_error("x");
  ASSERT_EQ(answer(request::Stop{}), "<ok>");
  EXPECT_EQ(log_.take(), "info session stopped: Stopped\n");
  EXPECT_FALSE(state().last_error);
  EXPECT_FALSE(exists("session.json"));
}

// Readers, start/stop, enrolment changes, supervisor rounds and spawned work all run at once;
// afterwards a Stop must leave no session, no session.json and no open handle.
TEST_F(SessionTest, ParallelRequestsRoundsAndWorkers) {
  enrol();
  load();
  // Heartbeat, catalog and login answers are set so the work rounds spawn and the Login requests
  // have something to return.
  world_->heartbeat_result = HeartbeatResponse{2, "relay.test:1", ""};
  world_->catalog_result = std::string(records::builtin_catalog_text());
  world_->login_result = EnrollOutcome{
      EnrollOutcome::Enrolled{EnrollResponse{.device_id = "dev-2",
                                             .token = "tok-2",
                                             .email = "a@b.c",
                                             .address = "10.8.3.17",
                                             .dns = "",
                                             .mtu = 1420,
                                             .keepalive = 25,
                                             .server_public_key = device_.server_public_key,
                                             .preshared_key = device_.preshared_key,
                                             .endpoint = device_.endpoint}}};
  std::atomic<bool> done{false};
  std::atomic<int> starts{0};
  // Each thread runs body with a rising counter until done; body is copied into the thread, done
  // is shared by reference.
  auto repeat = [&](std::function<void(int)> body) {
    return std::thread([&done, body] {
      for (int i = 0; !done.load(); ++i) body(i);
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(repeat([&](int) { state(); }));
  threads.push_back(repeat([&](int) { ask(request::History{}); }));
  threads.push_back(repeat([&](int i) {
    // Odd passes send Stop and even passes send Start; each ok answer is counted.
    if (answer(i % 2 ? records::Request(request::Stop{}) : request::Start{kGame}) == "<ok>") {
      ++starts;
    }
  }));
  threads.push_back(repeat([&](int i) {
    // Every twentieth pass forgets the device and ten passes later logs in again, so starts race
    // with enrolment going and coming back.
    if (i % 20 == 0) answer(request::Forget{});
    if (i % 20 == 10) answer(request::Login{"a@b.c", "pw", "desk"});
    answer(request::SetLinkAssist{i % 2 == 0});
    std::this_thread::sleep_for(5ms);
  }));
  threads.push_back(repeat([&](int) {
    core_->supervise_round(schedule_);
    // Time jumps 30 s per round so heartbeats and update checks keep falling due.
    advance(30s);
    std::this_thread::sleep_for(2ms);
  }));
  threads.push_back(repeat([&](int) {
    run_spawned();
    std::this_thread::sleep_for(1ms);
  }));
  // Three seconds of everything at once; on a busy machine, until one start went through.
  std::this_thread::sleep_for(3s);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (starts.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  for (auto& t : threads) t.join();
  // Runs any work the last rounds spawned after the threads have stopped.
  run_spawned();
  EXPECT_GT(starts.load(), 0);
  ASSERT_EQ(answer(request::Stop{}), "<ok>");
  EXPECT_FALSE(state().session);
  EXPECT_FALSE(exists("session.json"));
  EXPECT_EQ(sim_->open_handles(), 0u);
}

// Walks one AssistReport through active and inactive times; the expectations depend on last
// carrying each report forward to the next call.
TEST(AssistReports, ChangesAndOnceAMinuteWhileActive) {
  // An offset of 1000 h keeps every step well away from the clock's zero.
  const auto t0 = Clock::time_point() + 1000h;
  struct Step {
    Clock::duration at;
    bool active;
    bool due;
  };
  const Step steps[] = {
      {0s, false, false},  // nothing reported while inactive from the start
      {1s, true, true},    // turned on
      {30s, true, false},
      {60999ms, true, false},  // whole seconds: 59.999 s after the report is
                               // no minute yet
      {61s, true, true},
      {120s, true, false},
      {121s, true, true},
      {122s, false, true},  // turned off
      {200s, false, false},
  };
  // Starts empty, so the first active step at 1 s is a change and due.
  AssistReport last;
  for (const auto& s : steps) {
    EXPECT_EQ(assist_report_due(last, s.active, t0 + s.at), s.due)
        << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
  }
}

// From the first round, a heartbeat every 60 s and an update check at start and after 6 h: rounds
// at 60 s and 120 s bring heartbeats, 6 h minus 1 s only a heartbeat, and 6 h plus 59 s both.
TEST_F(SessionTest, HeartbeatAndUpdateCheckSchedule) {
  load();
  struct Step {
    Clock::duration advance;
    std::vector<std::string> started;
  };
  const Step steps[] = {
      {0s, {"update check", "heartbeat"}},
      {59s, {}},
      {1s, {"heartbeat"}},
      {59999ms, {}},
      {1ms, {"heartbeat"}},
      {6h - 121s, {"heartbeat"}},
      {60s, {"update check", "heartbeat"}},
  };
  for (const auto& s : steps) {
    advance(s.advance);
    core_->supervise_round(schedule_);
    EXPECT_EQ(run_spawned(), s.started);
  }
  // No run is wanted here, so no round takes a pause.
  EXPECT_TRUE(take_sleeps().empty());
}

}  // namespace
}  // namespace pomu::service::testing
