// Engine::start and Engine::stop on the simulated driver: the start order's failures, the
// tunnel-less run, end reasons, and the per-second metrics step with injected time.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/metrics_thread.h"
#include "engine/shared.h"
#include "engine/tests/loopback_peer.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/sim.h"

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
namespace sim = platform::ndisrd::sim;

// The fake route reports this GUID at first, and the fixture installs a simulated device with
// handle 7 under the same GUID, so a start finds its adapter bound. No simulated device has
// kOtherGuid, so moving the route to it counts as a network change.
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const char* kOtherGuid = "{00000000-0000-0000-0000-000000000002}";

// Every owner table reads as a success with no rows, and every owner_pid lookup gives 0, so the
// engine sees no owning process for any flow.
class FakeOwnerTables final : public platform::OwnerTableSource {
 public:
  bool read(platform::OwnerTable, std::vector<platform::OwnerRow>& rows) override {
    rows.clear();
    return true;
  }
  std::uint32_t owner_pid(std::uint64_t) override { return 0; }
};

// The interface that routes every address; the test moves it while the metrics thread asks.
class FakeRoute {
 public:
  explicit FakeRoute(std::string guid) : guid_(std::move(guid)) {}
  void set(std::string guid) {
    std::lock_guard lock(mutex_);
    guid_ = std::move(guid);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return guid_;
  }

 private:
  mutable std::mutex mutex_;
  std::string guid_;
};

// The route lambda captures the shared_ptr, so the FakeRoute outlives any engine thread that is
// still asking. Each lookup returns whatever guid the test set last, whatever address is asked
// about. The owner source pairs the empty tables with a name lookup that gives no name and the
// real steady clock.
EngineSystem fake_system(std::shared_ptr<FakeRoute> route) {
  EngineSystem system;
  system.best_interface_guid = [route](Ipv4Address) -> Result<std::string> { return route->get(); };
  system.make_owners = [] {
    return ProcessOwners(
        std::make_unique<FakeOwnerTables>(),
        [](std::uint32_t) { return std::optional<std::string>(); },
        [] { return std::chrono::steady_clock::now(); });
  };
  return system;
}

// Polls every 20 ms until the engine stops or kPatience runs out, and returns false on timeout.
// Tests use it to wait for runs that end by themselves.
bool wait_until_stopped(const Engine& engine) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (engine.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return !engine.is_running();
}

// Each test installs a simulated driver with two devices: handle 3 under an unrelated GUID, and
// handle 7 under kGuid, where the route points. Checking that handle 3 keeps mode 0 shows that
// only the routed adapter is diverted.
class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::Sim> sim_ =
      sim::Sim::install({{.name = R"(\DEVICE\{11111111-0000-0000-0000-000000000000})", .handle = 3},
                         {.name = fmt::format("\\DEVICE\\{}", kGuid), .handle = 7}});
  std::shared_ptr<FakeRoute> guid_ = std::make_shared<FakeRoute>(kGuid);
};

// Each case replaces only the route lookup. Start must fail with exactly the formatted error, and
// it must leave no driver handle open in the simulation. The second case shows that a GUID
// differing from the bound device only in letter case is not matched.
TEST_F(EngineTest, StartFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(Ipv4Address)> route;
    std::string expected;
  };
  const Case cases[] = {
      {"no route",
       [](Ipv4Address a) -> Result<std::string> {
         // The expected text shows that start asks for the route to 1.1.1.1.
         return fail(fmt::format("no route to {} (error {})", a, 1231));
       },
       "no route to 1.1.1.1 (error 1231)"},
      {"guid in lower case only",
       [](Ipv4Address) -> Result<std::string> {
         return std::string("{6b29fc40-ca47-1067-b31d-00dd010662da}");
       },
       "internet adapter {6b29fc40-ca47-1067-b31d-00dd010662da} is not bound to the driver"},
  };
  for (const auto& c : cases) {
    auto system = fake_system(guid_);
    system.best_interface_guid = c.route;
    auto engine = Engine::start(EngineConfig{}, system);
    ASSERT_FALSE(engine) << c.name;
    EXPECT_EQ(fmt::format("{:#}", engine.error()), c.expected) << c.name;
    EXPECT_EQ(sim_->open_handles(), 0u) << c.name;
  }
}

// Only the prefix is checked, because the text after it comes from the failed open of the named
// backend.
TEST_F(EngineTest, NoDriverFailsWithDriverText) {
  // Releasing the fixture's Sim leaves no simulated driver to open.
  sim_.reset();
  // Without a simulated driver the named backend is opened; this one does not exist.
  ::setenv("POMU_FILTER_BACKEND", "none", 1);
  auto engine = Engine::start(EngineConfig{}, fake_system(guid_));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().message().starts_with(
      "cannot open the WinpkFilter driver (is it installed, and are we elevated?): "))
      << engine.error().message();
}

// This run has no tunnel configured. The status echoes the config fields and the bound adapter's
// GUID, and it stays Connecting. Turning link assist on must not stop a clean Stopped end. After
// stop, the adapter is back in mode 0 and every handle is closed.
TEST_F(EngineTest, RunWithoutTunnel) {
  EngineConfig config;
  config.game_id = "maple";
  config.started_ms = 1234;
  auto engine = Engine::start(std::move(config), fake_system(guid_));
  ASSERT_TRUE(engine) << fmt::format("{:#}", engine.error());
  // The routed adapter's mode is waited for, up to kPatience, rather than read at once.
  ASSERT_TRUE(sim_->wait_mode(7, 1, kPatience));
  EXPECT_EQ(sim_->mode(3), 0u);
  const auto st = engine->status();
  EXPECT_EQ(st.game_id, "maple");
  EXPECT_EQ(st.started_ms, 1234u);
  EXPECT_EQ(st.adapter_name, kGuid);
  EXPECT_EQ(st.state, records::SessionState::Connecting);
  EXPECT_TRUE(engine->history().empty());
  EXPECT_TRUE(engine->is_running());
  engine->set_link_assist(true);
  const auto end = std::move(*engine).stop();
  EXPECT_TRUE(end.is_stopped());
  EXPECT_EQ(sim_->mode(7), 0u);
  EXPECT_EQ(sim_->open_handles(), 0u);
}

// Both engines open the same simulation. After the move-assignment, the first engine carries on
// the second's run. No handle is left open after stopping it, which shows the assignment ended the
// replaced run and closed that run's handles.
TEST_F(EngineTest, AssigningOverARunningEngineEndsItsRun) {
  auto first = Engine::start(EngineConfig{}, fake_system(guid_));
  auto second = Engine::start(EngineConfig{}, fake_system(guid_));
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  EXPECT_TRUE(first->is_running());
  EXPECT_TRUE(std::move(*first).stop().is_stopped());
  EXPECT_EQ(sim_->open_handles(), 0u);
}

// A capture that cannot begin, or whose driver fails every read (the device lost what
// diverts the game's traffic), ends the run with the driver's error.
TEST_F(EngineTest, CaptureFailureEndsRunAsFailed) {
  // times is how many of the next requests with that code fail with EIO.
  struct Case {
    const char* what;
    std::uint32_t code;
    int times;
  };
  const Case cases[] = {
      {"diverting refused", platform::ndisrd::kSetAdapterMode, 1},
      // Last: its reads fail for the rest of the test.
      {"every read failing", platform::ndisrd::kReadPackets, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure is armed before start, so the start itself succeeds and the failure ends the run
    // afterward.
    sim_->fail_next(c.code, EIO, c.times);
    auto engine = Engine::start(EngineConfig{}, fake_system(guid_));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(wait_until_stopped(*engine));
    const auto end = std::move(*engine).stop();
    ASSERT_TRUE(end.failed());
    // The failure text is the whole chain of the OS error. The debug form wraps it as
    // Failed("...").
    EXPECT_EQ(end.failed()->text, os_error(EIO).chain());
    EXPECT_EQ(fmt::format("{}", end), fmt::format("Failed(\"{}\")", os_error(EIO).chain()));
    EXPECT_EQ(sim_->mode(7), 0u);
  }
}

// A tunnel config from the loopback peer gives the run an endpoint whose route the metrics thread
// checks. Moving the route away must end the run within kPatience.
TEST_F(EngineTest, RouteMovingAwayEndsRunAsNetworkChanged) {
  testing::LoopbackPeer peer;
  EngineConfig config;
  config.tunnel = peer.device_config();
  auto engine = Engine::start(std::move(config), fake_system(guid_));
  ASSERT_TRUE(engine) << fmt::format("{:#}", engine.error());
  guid_->set(kOtherGuid);  // read by the metrics thread only every 3 s
  ASSERT_TRUE(wait_until_stopped(*engine));
  const auto end = std::move(*engine).stop();
  EXPECT_TRUE(end.is_network_changed()) << fmt::format("{}", end);
}

// The debug form escapes quotes, backslashes and control characters inside Failed's text. For
// example, a newline becomes \n.
TEST(SessionEndForm, DebugNames) {
  EXPECT_EQ(fmt::format("{}", SessionEnd{}), "Stopped");
  EXPECT_EQ(fmt::format("{}", SessionEnd{SessionEnd::NetworkChanged{}}), "NetworkChanged");
  EXPECT_EQ(fmt::format("{}", SessionEnd{SessionEnd::Failed{"a \"b\"\n"}}),
            "Failed(\"a \\\"b\\\"\\n\")");
  // A C1 control (NEL) is escaped like the C0 ones.
  EXPECT_EQ(fmt::format("{}", SessionEnd{SessionEnd::Failed{"a\u0085b"}}), "Failed(\"a\\u{85}b\")");
}

// The per-second step on a tunnel-less shared state, one call per simulated second.
class MetricsSecondTest : public EngineTest {
 protected:
  // EngineShared is built straight from an opened driver, without Engine::start, so no engine
  // threads run. The tests call the per-second step by hand, and every fresh time reading returns
  // clock_.
  void SetUp() override {
    auto driver = FilterDriver::open("NDISRD");
    ASSERT_TRUE(driver);
    shared_ = std::make_shared<EngineShared>(std::move(*driver));
    shared_->system = fake_system(guid_);
    shared_->system.now = [this] { return clock_; };
    shared_->interface_guid = kGuid;
  }
  // A second as the metrics thread takes it: its reading, then the clock moves on by the
  // work done in it (`work`), which a fresh reading sees.
  void second(std::uint64_t t_ms, std::chrono::nanoseconds work = {}) {
    // For example, second(5, 500ms) after four plain seconds sets now_ to 5 s, and clock_ to 5.5 s
    // for any fresh reading taken during the step.
    clock_ = now_ + 1s + work;
    now_ += 1s;
    metrics_second(*shared_, run_, now_, t_ms);
  }
  std::shared_ptr<EngineShared> shared_;
  MetricsRun run_;
  Instant now_{};
  Instant clock_{};
};

// After seconds 1 to 4 there is no work, so the fresh reading equals now_ and the idle time
// reaches at most 118.5 s; the flow stays. Only the fifth second's 500 ms of work moves the fresh
// reading past now_. The flow is inserted 114.5 s before the starting instant.
TEST_F(MetricsSecondTest, FlowExpiryReadsAFreshInstant) {
  // A direct flow 119.5 s idle at the fifth second's reading, past 120 s by the time the
  // expiry runs half a second later: it goes.
  const FlowKey key{kProtocolUdp, Ipv4Address{{192, 168, 1, 10}}, 5000,
                    Ipv4Address{{198, 51, 100, 10}}, 7000};
  shared_->flows.with(
      [&](FlowTable& t) { t.insert_flow(key, FlowState::Direct, now_ - 114500ms); });
  for (std::uint64_t i = 1; i <= 4; ++i) second(i);
  second(5, 500ms);
  EXPECT_EQ(shared_->flows.with([](FlowTable& t) { return t.tracked_flows(); }), 0u);
}

// 901 seconds into a ring of 900 drop only the first, so the oldest entry left is t_ms 2. Without
// a tunnel the state never leaves Connecting.
TEST_F(MetricsSecondTest, HistoryKeepsLast900Seconds) {
  for (std::uint64_t i = 1; i <= 901; ++i) second(i);
  const auto h = shared_->history.with([](auto& ring) { return ring.copy(); });
  ASSERT_EQ(h.size(), 900u);
  EXPECT_EQ(h.front().t_ms, 2u);
  EXPECT_EQ(h.back().t_ms, 901u);
  EXPECT_EQ(shared_->status.with([](auto& s) { return s.state; }),
            records::SessionState::Connecting);
}

// Rates come from the change in byte totals between seconds. For example, 100 bytes before second
// 1 give 100 × 8 = 800 bps, and 50 more before second 2 give 400 bps with a total of 150. The
// process list takes its name from the flow's owner.
TEST_F(MetricsSecondTest, RatesFromTotals) {
  const FlowKey key{kProtocolUdp, Ipv4Address{{192, 168, 1, 10}}, 5000,
                    Ipv4Address{{198, 51, 100, 10}}, 7000};
  NatInfo nat;
  nat.protocol = kProtocolUdp;
  shared_->flows.with([&](FlowTable& t) {
    t.insert_tunnel_flow(key, nat, std::make_shared<const std::string>("Game.exe"), now_);
    t.on_outbound(key, 100, std::nullopt, now_);
  });
  second(1);
  EXPECT_EQ(shared_->status.with([](auto& s) { return s.tx_bps; }), 800.0);
  shared_->flows.with([&](FlowTable& t) { t.on_outbound(key, 50, std::nullopt, now_); });
  second(2);
  const auto st = shared_->status.with([](auto& s) { return s; });
  EXPECT_EQ(st.tx_bps, 400.0);
  EXPECT_EQ(st.tx_total, 150u);
  ASSERT_EQ(st.processes.size(), 1u);
  EXPECT_EQ(st.processes[0].name, "Game.exe");
}

// Both probes started 5 s before the first reading and were never answered, so they count as lost.
// Assist becomes active only while it is wanted and the switch is on, and it follows the switch at
// the very next second.
TEST_F(MetricsSecondTest, LinkAssistFollowsSwitch) {
  // Two lost probes in the window make link assist wanted.
  shared_->probes.with([&](ProbeTracker& t) {
    t.start_probe(now_ - 5s);
    t.start_probe(now_ - 5s);
  });
  second(1);
  EXPECT_FALSE(shared_->link_assist_active.load());  // switch off
  shared_->link_assist = true;
  second(2);
  EXPECT_TRUE(shared_->link_assist_active.load());
  EXPECT_TRUE(shared_->status.with([](auto& s) { return s.assist_active; }));
  shared_->link_assist = false;
  second(3);
  EXPECT_FALSE(shared_->link_assist_active.load());
}

// An ostream sink with the pattern level-space-message captures the engine logger. It is removed
// before the checks run. The one answered probe takes 12.4 ms and is shown as node=12ms. One lost
// probe out of two gives loss=50%.
TEST_F(MetricsSecondTest, StatusLineEveryFifthSecond) {
  std::ostringstream lines;
  const auto logger = log::get("pomu_engine::engine");
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  // One probe answered after 12.4 ms, one lost; distinct values in every counter.
  shared_->probes.with([&](ProbeTracker& t) {
    t.on_reply(t.start_probe(now_), now_ + 12400us);
    t.start_probe(now_ - 5s);
  });
  auto& c = shared_->counters;
  // Each counter gets a distinct value, so a field printed in the wrong place would not match.
  c.out = 1, c.in = 2, c.direct = 3, c.miss = 4, c.unmatched = 5, c.frag = 6, c.reset = 7;
  for (std::uint64_t i = 1; i <= 4; ++i) second(i);
  // The status line must be absent after seconds 1 to 4 and present after the fifth.
  const bool quiet = lines.str().find(" node=") == std::string::npos;
  second(5);
  std::erase(logger->sinks(), sink);
  EXPECT_TRUE(quiet) << lines.str();
  EXPECT_NE(lines.str().find("info Connecting node=12ms game=- loss=50% jitter=0.0 | flows "
                             "tunnel=0 tracked=0 | pkts out=1 in=2 direct=3 | miss=4 "
                             "unmatched=5 frag=6 reset=7\n"),
            std::string::npos)
      << lines.str();
}

// The endpoint gives the check an address to route. The shared counter and answer let the test
// change the lookup result after the lambda is installed. Seconds 1 to 3 make a single lookup, so
// the check runs on every third second. A failed lookup or the same GUID keeps the run going.
// After the switch to kOtherGuid, the run ends only at second 9, the next check.
TEST_F(MetricsSecondTest, NetworkCheckEveryThirdSecond) {
  shared_->endpoint = SocketAddressV4{Ipv4Address{{192, 0, 2, 1}}, 51820};
  auto lookups = std::make_shared<int>(0);
  auto answer = std::make_shared<Result<std::string>>(fail("lookup failed"));
  shared_->system.best_interface_guid = [lookups, answer](Ipv4Address) {
    ++*lookups;
    return *answer;
  };
  for (int i = 1; i <= 3; ++i) second(static_cast<std::uint64_t>(i));
  EXPECT_EQ(*lookups, 1);
  EXPECT_TRUE(shared_->is_running());  // a failed lookup is no change
  *answer = std::string(kGuid);
  for (int i = 4; i <= 6; ++i) second(static_cast<std::uint64_t>(i));
  EXPECT_TRUE(shared_->is_running());
  *answer = std::string(kOtherGuid);
  second(7);
  second(8);
  EXPECT_TRUE(shared_->is_running());
  second(9);
  EXPECT_FALSE(shared_->is_running());
  EXPECT_TRUE(shared_->end.with([](SessionEnd& e) { return e.is_network_changed(); }));
}

}  // namespace
}  // namespace pomu::engine
