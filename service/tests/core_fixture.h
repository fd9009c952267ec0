/*
 * Builds a service core over a temporary data folder and lets tests drive it entirely through
 * fakes. fake_system turns one shared World into the core's hooks: clock, sleep, driver probe,
 * process list, thread start and backend calls. CoreTest owns the folder, the settings, the World
 * and the Core. Tests set World fields, call load() to build a Core from the files on disk, send
 * requests through ask, answer or state, then read back the recorded calls, queued workers and
 * captured log. load() may be called again at any time; each call replaces the core with one built
 * from the files as they now stand.
 */
#pragma once

// A core on a temporary data directory with everything outside it replaced: a clock the test
// moves, a driver version and a process list the test sets, backend calls that record what
// they were asked and answer what the test says, and worker threads that are only recorded
// until the test runs them.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "service/core.h"

namespace pomu::service::testing {

using namespace std::chrono_literals;

// A missing file reads as empty text, because the unopened stream yields no characters.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the missing parent folders first, so tests can write straight into paths such as
// bin/code; binary mode keeps the text byte for byte.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline Device test_device() {
  return Device{.name = "desk",
                .device_id = "dev-1",
                .token = "tok-1",
                .private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                .preshared_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                .server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                .address = "10.8.3.17",
                .dns = "10.8.3.1",
                .mtu = 1420,
                .keepalive = 25,
                .endpoint = "127.0.0.1:51820",
                .api = "https://api.test",
                .email = "a@b.c"};
}

// Everything the fake world holds, shared with the hooks (which may run on other threads).
struct World {
  std::mutex mutex;
  // Moves only through the sleep hook and advance(), so the time that passes in a test is exactly
  // the sleeps the core asked for.
  Clock::time_point now = Clock::time_point() + 1000h;
  std::vector<std::chrono::milliseconds> sleeps;
  // The probe returns this value, and nullopt reads as no driver; driver_probes counts the probes,
  // so tests can check the core's caching.
  std::optional<std::string> driver = "3.6.2";
  int driver_probes = 0;
  platform::PackageState driver_package = platform::PackageState::absent;
  std::vector<platform::ProcessEntry> processes;
  int snapshots = 0;
  std::map<std::uint32_t, std::string> images;  // missing: the image path cannot be read
  // Workers in the order the core started them, each with its name; run_spawned() runs them.
  std::deque<std::pair<std::string, std::function<void()>>> spawned;
  bool refuse_threads = false;
  std::vector<std::string> calls;  // backend calls, "name api token/email ..."

  // Backend answers.
  Result<void> signup_result;
  // Answers that a test has not set fail with a message naming the missing answer.
  Result<EnrollOutcome> login_result = fail("no login answer set");
  Result<void> leave_result;
  Result<void> assist_result;
  Result<std::string> catalog_result = fail("no catalog");
  Result<HeartbeatResponse> heartbeat_result = fail("no heartbeat");
  Result<records::UpdateInfo> manifest_result = fail("no manifest");
  Result<std::vector<SocketAddress>> resolve_result = fail("no resolver answer");
  Result<std::vector<std::uint8_t>> download_result = fail("no download");
  std::function<void()> during_heartbeat;  // runs inside the heartbeat request

  void call(std::string text) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(text));
  }
};

// Each hook holds the shared World, so the World lives as long as the core keeps its system, even
// after the fixture drops its own pointer.
inline CoreSystem fake_system(std::shared_ptr<World> w) {
  CoreSystem s;
  s.driver_version = [w] {
    std::lock_guard lock(w->mutex);
    ++w->driver_probes;
    return w->driver;
  };
  s.driver_package = [w] {
    std::lock_guard lock(w->mutex);
    return w->driver_package;
  };
  s.process_snapshot = [w]() -> Result<std::vector<platform::ProcessEntry>> {
    std::lock_guard lock(w->mutex);
    ++w->snapshots;
    return w->processes;
  };
  s.process_image_path = [w](std::uint32_t pid) -> std::optional<std::string> {
    std::lock_guard lock(w->mutex);
    auto it = w->images.find(pid);
    if (it == w->images.end()) return std::nullopt;
    return it->second;
  };
  s.engine_system = [] { return engine::EngineSystem::real(); };
  s.now = [w] {
    std::lock_guard lock(w->mutex);
    return w->now;
  };
  s.sleep = [w](std::chrono::milliseconds d) {
    std::lock_guard lock(w->mutex);
    w->sleeps.push_back(d);
    w->now += d;
  };
  // Returning false is how the core sees a thread that cannot start. Otherwise the body is only
  // queued and runs when the test calls run_spawned().
  s.spawn = [w](std::string_view what, std::function<void()> body) {
    std::lock_guard lock(w->mutex);
    if (w->refuse_threads) return false;
    w->spawned.emplace_back(std::string(what), std::move(body));
    return true;
  };
  auto& b = s.backend;
  // The brackets make surrounding white space visible in the recorded call. For example, the
  // signup test's "[ pw ]" shows that the password was sent untrimmed.
  b.signup = [w](std::string_view api, std::string_view email, std::string_view password) {
    w->call(fmt::format("signup {} [{}] [{}]", api, email, password));
    std::lock_guard lock(w->mutex);
    return w->signup_result;
  };
  b.login = [w](std::string_view api, std::string_view email, std::string_view password,
                std::string_view key, std::string_view name) {
    w->call(fmt::format("login {} [{}] [{}] {} [{}]", api, email, password, key, name));
    std::lock_guard lock(w->mutex);
    return w->login_result;
  };
  b.leave = [w](std::string_view api, std::string_view token) {
    w->call(fmt::format("leave {} {}", api, token));
    std::lock_guard lock(w->mutex);
    return w->leave_result;
  };
  b.assist = [w](std::string_view api, std::string_view token, bool duplicate) {
    w->call(fmt::format("assist {} {} {}", api, token, duplicate));
    std::lock_guard lock(w->mutex);
    return w->assist_result;
  };
  b.catalog = [w](std::string_view api, std::string_view token) {
    w->call(fmt::format("catalog {} {}", api, token));
    std::lock_guard lock(w->mutex);
    return w->catalog_result;
  };
  // A missing game is recorded as null. The hook is copied under the lock and run without it,
  // because it may send requests that reach other hooks, and the mutex is not recursive. The reply
  // is read only after the hook has run.
  b.heartbeat = [w](std::string_view api, std::string_view token, std::string_view version,
                    const std::optional<std::string>& game) {
    w->call(fmt::format("heartbeat {} {} {} {}", api, token, version, game.value_or("null")));
    std::function<void()> during;
    {
      std::lock_guard lock(w->mutex);
      during = w->during_heartbeat;
    }
    if (during) during();
    std::lock_guard lock(w->mutex);
    return w->heartbeat_result;
  };
  b.update_manifest = [w] {
    w->call("manifest");
    std::lock_guard lock(w->mutex);
    return w->manifest_result;
  };
  b.resolve = [w](std::string_view host_port) {
    w->call(fmt::format("resolve {}", host_port));
    std::lock_guard lock(w->mutex);
    return w->resolve_result;
  };
  b.download_driver = [w] {
    w->call("download");
    std::lock_guard lock(w->mutex);
    return w->download_result;
  };
  return s;
}

// The core's log lines as "level message", one per line, while it lives.
class LogCapture {
 public:
  // Adds a sink to the core's existing logger with the pattern "level message", giving lines such
  // as "warning request failed: ...". It saves the logger's level and then lowers it to debug.
  LogCapture() : logger_(log::get("pomu_service::core")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  // Removes the sink and restores the saved level, so later tests find the logger unchanged.
  ~LogCapture() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(level_);
  }
  // Everything logged since the last call.
  std::string take() {
    sink_->flush();
    std::string text = out_.str();
    out_.str("");
    return text;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

class CoreTest : public ::testing::Test {
 protected:
  // Emplacing replaces any earlier temp folder, so a second SetUp in the same test starts from an
  // empty folder. The update origin keeps its trailing slash; the update test refuses a URL that
  // lacks it.
  void SetUp() override {
    // A test that runs several cases starts each afresh (TearDown, SetUp): a new folder.
    temp_.emplace("pomu-core");
    root_ = temp_->path();
    data_ = root_ / "Pomu";
    settings_ = default_settings();
    settings_.api = "https://api.test";
    settings_.update_origin = "https://pomu.test/";
  }
  void TearDown() override {
    // Workers a test left unrun hold the core, which holds the world's hooks: drop them
    // first so that neither keeps the other alive.
    {
      std::lock_guard lock(world_->mutex);
      world_->spawned.clear();
    }
    // The core is released before the folder it was loaded from.
    core_.reset();
    temp_.reset();
  }

  // Builds a fresh fake system on the same World, so counters and answers carry over into the new
  // core; engine_system_ replaces the real engine hooks only when a test has set it.
  Core& load(bool console_mode = false) {
    auto system = fake_system(world_);
    if (engine_system_) system.engine_system = engine_system_;
    core_ = Core::load(DataDir::open(data_), console_mode, settings_, std::move(system));
    return *core_;
  }

  void write(std::string_view name, std::string_view text) { write_text(data_ / name, text); }
  std::string read(std::string_view name) { return read_text(data_ / name); }
  bool exists(std::string_view name) { return std::filesystem::exists(data_ / name); }

  records::Response ask(const records::Request& request, const Core::Asker& asker = {}) {
    return core_->handle(request, asker);
  }

  // When the reply is not a state, the test is marked failed and gets an empty AppState, so it can
  // keep going.
  records::AppState state() {
    auto reply = ask(records::request::State{});
    auto* s = std::get_if<records::response::State>(&reply);
    EXPECT_NE(s, nullptr);
    return s ? s->state : records::AppState{};
  }

  // The message of an error reply, or "<ok>" / "<other>".
  std::string answer(const records::Request& request) {
    auto reply = ask(request);
    if (auto* e = std::get_if<records::response::Error>(&reply)) return e->message;
    if (std::holds_alternative<records::response::Ok>(reply)) return "<ok>";
    if (std::holds_alternative<records::response::Pending>(reply)) return "<pending>";
    if (std::holds_alternative<records::response::Rejected>(reply)) return "<rejected>";
    return "<other>";
  }

  // Runs the worker threads started so far, in order, on this thread; returns their names.
  std::vector<std::string> run_spawned() {
    std::vector<std::string> names;
    for (;;) {
      std::pair<std::string, std::function<void()>> task;
      {
        std::lock_guard lock(world_->mutex);
        if (world_->spawned.empty()) return names;
        task = std::move(world_->spawned.front());
        world_->spawned.pop_front();
      }
      names.push_back(task.first);
      task.second();
    }
  }

  // Returns the calls and clears them, so each check sees only the calls made since the last one.
  std::vector<std::string> calls() {
    std::lock_guard lock(world_->mutex);
    auto c = world_->calls;
    world_->calls.clear();
    return c;
  }

  void advance(Clock::duration d) {
    std::lock_guard lock(world_->mutex);
    world_->now += d;
  }

  std::optional<pomu::testing::TempDir> temp_;
  std::filesystem::path root_, data_;
  Settings settings_;
  // Made once per test object and kept across TearDown and SetUp, so a World field set in one case
  // stays for the next case unless it is set again.
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::function<engine::EngineSystem()> engine_system_;  // unset: the real one
  std::shared_ptr<Core> core_;
  LogCapture log_;
};

}  // namespace pomu::service::testing
