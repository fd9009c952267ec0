// The core's backend work with the backend's calls replaced: heartbeats that move the
// device, the update notice, and the driver installation with a stand-in installer.

#include <sys/stat.h>

#include "service/tests/core_fixture.h"

namespace pomu::service::testing {
namespace {

namespace request = records::request;

// enrol writes device.json before load(), so the loaded core starts enrolled; stored_device reads
// the file back and gives nullopt once it is gone, which is how tests see a logout.
class BackendWorkTest : public CoreTest {
 protected:
  void enrol(const Device& device = test_device()) {
    write("device.json", records::encode_json(device));
  }
  std::optional<Device> stored_device() {
    if (!exists("device.json")) return std::nullopt;
    return read_device(read("device.json"));
  }
};

// Each case enrols afresh and answers with the case's values. An empty value keeps the stored one,
// and device.json is rewritten only when a value changes, so "same values" and "both empty" keep
// its write time.
TEST_F(BackendWorkTest, HeartbeatMovesTheDeviceButNeverEmptiesIt) {
  struct Case {
    const char* name;
    std::string endpoint, api;
    std::string stored_endpoint, stored_api;
    bool saved;
  };
  const Device d = test_device();
  const Case cases[] = {
      {"same values", d.endpoint, d.api, d.endpoint, d.api, false},
      {"new endpoint", "relay2.test:1", d.api, "relay2.test:1", d.api, true},
      {"new api", d.endpoint, "https://api2.test", d.endpoint, "https://api2.test", true},
      {"both new", "relay2.test:1", "https://api2.test", "relay2.test:1", "https://api2.test",
       true},
      {"new endpoint, empty api", "relay2.test:1", "", "relay2.test:1", d.api, true},
      {"empty endpoint, new api", "", "https://api2.test", d.endpoint, "https://api2.test", true},
      {"both empty", "", "", d.endpoint, d.api, false},
  };
  for (const auto& c : cases) {
    enrol();
    // With no catalog.json the core's catalog version is 0, which equals the reply's version 0. No
    // catalog request follows, and calls() holds only the heartbeat.
    std::filesystem::remove(data_ / "catalog.json");
    load();
    const auto written = std::filesystem::last_write_time(data_ / "device.json");
    // Puts a rewrite at a later write time than the one just read; otherwise a coarse file clock
    // could hide a save.
    std::this_thread::sleep_for(10ms);
    world_->heartbeat_result = HeartbeatResponse{0, c.endpoint, c.api};
    core_->heartbeat();
    // null because no session.json exists, so no wanted game is sent.
    EXPECT_EQ(calls(), std::vector<std::string>{"heartbeat https://api.test tok-1 0.1.0 null"})
        << c.name << ": no catalog.json counts as version 0";
    const auto stored = stored_device();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->endpoint, c.stored_endpoint) << c.name;
    EXPECT_EQ(stored->api, c.stored_api) << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(data_ / "device.json") != written, c.saved)
        << c.name;
    EXPECT_EQ(state().device->node, c.stored_endpoint) << c.name;
  }
}

// Only a node the resolver could reach replaces the stored one; anything else is logged and
// left out, while a new api in the same reply still counts.
TEST_F(BackendWorkTest, HeartbeatKeepsTheEndpointWhenTheNewOneIsNoHostAndPort) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool taken;
  };
  // The host limit sits between these two: 253 characters before ":1" are taken, and 254 are
  // refused.
  const std::string long_host(254, 'a');
  const Case cases[] = {
      {"port 0", "0.0.0.0:0", false},
      {"a 200,000-character text", std::string(200'000, 'x'), false},
      {"the text is long, the port fine", std::string(200'000, 'x') + ":51820", false},
      {"a host of 254 characters", long_host + ":1", false},
      {"no port", "relay2.test", false},
      {"an empty port", "relay2.test:", false},
      {"a port past 16 bits", "relay2.test:65536", false},
      {"a port that is no number", "relay2.test:http", false},
      {"no host", ":51820", false},
      {"a host of 253 characters", long_host.substr(1) + ":1", true},
      {"the highest port, with a plus", "relay2.test:+65535", true},
      {"an IPv6 literal", "[2001:db8::1]:51820", true},
  };
  for (const auto& c : cases) {
    enrol();
    load();
    log_.take();
    // Every reply also brings a new api, so each case checks that a refused endpoint does not stop
    // the api from being replaced.
    world_->heartbeat_result = HeartbeatResponse{0, c.endpoint, "https://api2.test"};
    core_->heartbeat();
    const auto stored = stored_device();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->endpoint, c.taken ? c.endpoint : test_device().endpoint) << c.name;
    EXPECT_EQ(stored->api, "https://api2.test") << c.name;
    EXPECT_EQ(state().device->node, stored->endpoint) << c.name;
    const std::string logged = log_.take();
    // A refused endpoint's warning must be the first text logged after the heartbeat; a taken
    // endpoint must not start the log with it.
    EXPECT_EQ(logged.find("warning heartbeat: ignored the node endpoint \"") == 0, !c.taken)
        << c.name << ": " << logged.substr(0, 200);
    // Keeps the 200,000-character cases from writing the whole endpoint into the log.
    EXPECT_LT(logged.size(), 1'000u) << c.name << ": the log line shows only the start";
  }
}

// session.json holds the wanted game's id as a JSON string, and every heartbeat sends it. The
// stored catalog is version 7, and a reply whose version differs from it, higher or lower, adds a
// catalog request.
TEST_F(BackendWorkTest, HeartbeatSendsTheWantedGameAndRefreshesAnOldCatalog) {
  enrol();
  write("session.json", R"("maplestory-classic-world")");
  write("catalog.json", R"({"version":7,"games":[]})");
  load();
  struct Case {
    std::uint32_t version;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {7, {"heartbeat https://api.test tok-1 0.1.0 maplestory-classic-world"}},
      {8,
       {"heartbeat https://api.test tok-1 0.1.0 maplestory-classic-world",
        "catalog https://api.test tok-1"}},
      {0,
       {"heartbeat https://api.test tok-1 0.1.0 maplestory-classic-world",
        "catalog https://api.test tok-1"}},
  };
  for (const auto& c : cases) {
    world_->heartbeat_result = HeartbeatResponse{c.version, "", ""};
    core_->heartbeat();
    EXPECT_EQ(calls(), c.calls) << c.version;
  }
  // A failed heartbeat changes and logs nothing; without a device nothing is sent.
  log_.take();
  world_->heartbeat_result = fail("timed out");
  core_->heartbeat();
  // Only the heartbeat request itself is recorded, with no catalog request after it.
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(log_.take(), "");
  // Forget removes the device and queues the leave notice. Running it records a leave call, and
  // the bare calls() discards it so the final check starts empty.
  ASSERT_EQ(answer(request::Forget{}), "<ok>");
  run_spawned();
  calls();
  core_->heartbeat();
  EXPECT_TRUE(calls().empty());
}

// during_heartbeat runs after the request is recorded and before its reply returns. The Forget
// inside it must win: the reply's new endpoint and api must not bring device.json back.
TEST_F(BackendWorkTest, LogoutDuringAHeartbeatIsNotUndone) {
  enrol();
  load();
  world_->heartbeat_result = HeartbeatResponse{0, "relay2.test:1", "https://api2.test"};
  world_->during_heartbeat = [this] { EXPECT_EQ(answer(request::Forget{}), "<ok>"); };
  core_->heartbeat();
  EXPECT_FALSE(exists("device.json"));
  EXPECT_FALSE(state().device);

  // A new login during the request is not given the old device's new values.
  enrol();
  load();
  EnrollResponse reply{.device_id = "dev-9",
                       .token = "tok-9",
                       .email = "a@b.c",
                       .address = "10.8.3.9",
                       .dns = "10.8.3.1",
                       .mtu = 1420,
                       .keepalive = 25,
                       .server_public_key = "S",
                       .preshared_key = "P",
                       .endpoint = "relay9.test:9"};
  // The login inside the heartbeat stores dev-9 at relay9.test:9. The reply belongs to the device
  // that sent the request, so its relay2.test:1 and api2 must not be applied, and the api stays
  // the settings' value.
  world_->login_result = EnrollOutcome{EnrollOutcome::Enrolled{reply}};
  world_->during_heartbeat = [this] {
    EXPECT_EQ(answer(request::Login{"a@b.c", "pw", "desk"}), "<ok>");
  };
  core_->heartbeat();
  const auto stored = stored_device();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_id, "dev-9");
  EXPECT_EQ(stored->endpoint, "relay9.test:9");
  EXPECT_EQ(stored->api, "https://api.test");
  EXPECT_EQ(state().device->node, "relay9.test:9");
}

TEST_F(BackendWorkTest, UpdateNoticeOnlyForANewerVersionFromTheOrigin) {
  load();
  struct Case {
    Result<records::UpdateInfo> manifest;
    std::optional<records::UpdateInfo> notice;  // afterwards, starting from a notice
  };
  const records::UpdateInfo earlier{"9.9.9", "https://pomu.test/earlier.exe"};
  const auto info = [](std::string version, std::string url) {
    return Result<records::UpdateInfo>(records::UpdateInfo{std::move(version), std::move(url)});
  };
  const Case cases[] = {
      {info("0.1.1", "https://pomu.test/pomu-0.1.1.deb"),
       records::UpdateInfo{"0.1.1", "https://pomu.test/pomu-0.1.1.deb"}},
      {info("0.2", "https://pomu.test/a"), records::UpdateInfo{"0.2", "https://pomu.test/a"}},
      {info("0.1.0.1", "https://pomu.test/a"),
       records::UpdateInfo{"0.1.0.1", "https://pomu.test/a"}},
      {info("1.x", "https://pomu.test/a"), records::UpdateInfo{"1.x", "https://pomu.test/a"}},
      {info("0.1.0", "https://pomu.test/a"), std::nullopt},
      {info("0.0.9", "https://pomu.test/a"), std::nullopt},
      {info("1.0", "http://pomu.test/a"), std::nullopt},
      {info("1.0", "https://POMU.test/a"), std::nullopt},
      {info("1.0", "https://pomu.test.evil/a"), std::nullopt},
      {info("1.0", "https://pomu.test"), std::nullopt},
      {fail("unreachable"), earlier},
  };
  for (const auto& c : cases) {
    // The first call answers with the previous case's manifest, so the next two calls reset the
    // notice to 9.9.9.
    core_->check_update();  // clear
    world_->manifest_result = Result<records::UpdateInfo>(earlier);
    core_->check_update();
    ASSERT_EQ(state().update, earlier);
    world_->manifest_result = c.manifest;
    core_->check_update();
    EXPECT_EQ(state().update, c.notice)
        << (c.manifest ? c.manifest->version + " " + c.manifest->url : "failure");
  }
}

// The installer stand-in: records each call's arguments and DEBIAN_FRONTEND in "calls" and the
// package it was given in "package". While the number in "locked" is above zero it counts it
// down and says, as dpkg does, that another program holds the lock; otherwise an install
// exits with the code in "code" (or kills itself for "kill") and a purge succeeds. It uses
// no program from PATH, which tests change.
class DriverInstallTest : public BackendWorkTest {
 protected:
  // CoreTest::SetUp has just reset settings_, so the installer path is set again on every SetUp.
  // The download answer is the three bytes "deb", which the script copies to "package".
  void SetUp() override {
    BackendWorkTest::SetUp();
    installer_ = write_installer(root_ / "bin" / "installer");
    settings_.driver_installer = installer_.string();
    world_->download_result = std::vector<std::uint8_t>{'d', 'e', 'b'};
  }
  // The script finds its files (calls, locked, code, package) next to itself through $0, so a copy
  // in another folder uses that folder's files. It takes its last argument as the package and
  // calls /bin/cat by full path, since tests change PATH.
  static std::filesystem::path write_installer(const std::filesystem::path& path) {
    write_text(
        path,
        "#!/bin/sh\n"
        "d=${0%/*}\n"
        "echo \"$* $DEBIAN_FRONTEND\" >> \"$d/calls\"\n"
        "if [ -f \"$d/locked\" ]; then\n"
        "  n=$(/bin/cat \"$d/locked\")\n"
        "  if [ \"$n\" -gt 0 ]; then\n"
        "    echo $((n - 1)) > \"$d/locked\"\n"
        "    echo 'dpkg: error: dpkg frontend lock was locked by another process with pid 7'"
        " >&2\n"
        "    exit 2\n"
        "  fi\n"
        "fi\n"
        "if [ \"$1\" = --purge ]; then exit 0; fi\n"
        "for a; do last=$a; done\n"
        "/bin/cat \"$last\" > \"$d/package\"\n"
        "c=$(/bin/cat \"$d/code\")\n"
        "if [ \"$c\" = kill ]; then kill -9 $$; fi\n"
        "if [ \"$c\" != 0 ]; then\n"
        "  echo 'dpkg: dependency problems prevent configuration of pomu-filter-driver' >&2\n"
        "fi\n"
        "exit $c\n");
    // Executable by its path, so the core can run it directly.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  std::string installer_calls() const { return read_text(installer_.parent_path() / "calls"); }
  // "-i", the package downloaded into the data folder, then the DEBIAN_FRONTEND value the script
  // saw.
  std::string install_call() const {
    return fmt::format("-i {} noninteractive\n", (data_ / "pomu-filter-driver.deb").string());
  }
  // Asks for the installation and runs it; the state after it.
  records::AppState install() {
    EXPECT_EQ(answer(request::InstallDriver{}), "<ok>");
    EXPECT_EQ(run_spawned(), std::vector<std::string>{"driver install"});
    return state();
  }
  std::filesystem::path installer_;
};

// Each case prepares the script's folder or the World, asks twice and runs the single worker. It
// then checks last_error, the driver-by-pomu marker (present only on success), whether the package
// file is left, the purge and the log.
TEST_F(DriverInstallTest, OutcomeReachesTheStateAndTheFiles) {
  struct Case {
    const char* name;
    std::function<void(World&, const std::filesystem::path&)> arrange;
    std::optional<std::string> last_error;  // "before" stays on success
    bool marker;
    bool package_left;
    bool installer_said = false;
    bool removed = false;  // the unconfigured package removed again
  };
  // The script exits with this code; "kill" instead ends it by signal, which the error reports as
  // (-1).
  const auto code = [](int c) {
    return [c](World&, const std::filesystem::path& bin) {
      write_text(bin / "code", std::to_string(c));
    };
  };
  const Case cases[] = {
      {"installed", code(0), "before", true, false},
      // (3010, Windows' "restart pending", counts as success too; no Linux exit code can
      // carry it.)
      {"installer error", code(1), "설치하지 못했어요.\n설치 프로그램이 오류로 끝났어요. (1)",
       false, false, true},
      {"dependency missing, package left unconfigured",
       [](World& w, const std::filesystem::path& bin) {
         write_text(bin / "code", "1");
         // The core asks for this state after a failed install. incomplete makes it purge the
         // package, which adds a second line to "calls".
         w.driver_package = platform::PackageState::incomplete;
       },
       "설치하지 못했어요.\n설치 프로그램이 오류로 끝났어요. (1)", false, false, true, true},
      {"installer killed",
       [](World&, const std::filesystem::path& bin) { write_text(bin / "code", "kill"); },
       "설치하지 못했어요.\n설치 프로그램이 오류로 끝났어요. (-1)", false, false},
      {"installer missing",
       [](World&, const std::filesystem::path& bin) { std::filesystem::remove(bin / "installer"); },
       "설치하지 못했어요.\n설치 프로그램을 실행하지 못했어요", false, true},
      {"download failed",
       [](World& w, const std::filesystem::path&) {
         // The Korean message is shown after the heading; the English "disk full" in the next case
         // gives the retry sentence instead.
         w.download_result = fail(Error("인터넷 연결을 확인하고 다시 시도해 주세요.",
                                        {"driver download from https://x failed"}));
       },
       "설치하지 못했어요.\n인터넷 연결을 확인하고 다시 시도해 주세요.", false, false},
      {"download failed in English",
       [](World& w, const std::filesystem::path&) { w.download_result = fail("disk full"); },
       "설치하지 못했어요.\n잠시 뒤에 다시 시도해 주세요.", false, false},
  };
  for (const auto& c : cases) {
    // Each case on a fresh data directory and installer.
    TearDown();
    SetUp();
    c.arrange(*world_, installer_.parent_path());
    world_->driver = std::nullopt;
    load();
    core_->set_last_error("before");
    log_.take();
    ASSERT_EQ(answer(request::InstallDriver{}), "<ok>") << c.name;
    // The second request, made while the first worker is only queued, is accepted but queues
    // nothing more.
    ASSERT_EQ(answer(request::InstallDriver{}), "<ok>") << c.name;
    EXPECT_TRUE(state().driver_installing) << c.name;
    EXPECT_EQ(run_spawned(), std::vector<std::string>{"driver install"})
        << c.name << ": one installation at a time";
    const auto s = state();
    EXPECT_FALSE(s.driver_installing) << c.name;
    EXPECT_EQ(s.last_error, c.last_error) << c.name;
    EXPECT_EQ(exists("driver-by-pomu"), c.marker) << c.name;
    // After the installer has run, the package is deleted whatever the exit code; it is left only
    // when the installer cannot be started.
    EXPECT_EQ(exists("pomu-filter-driver.deb"), c.package_left) << c.name;
    const auto logged = log_.take();
    if (c.marker) {
      EXPECT_EQ(installer_calls(), install_call());
      EXPECT_EQ(read_text(installer_.parent_path() / "package"), "deb");
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find("error driver install failed: "), std::string::npos) << c.name;
    }
    if (c.removed) {
      EXPECT_EQ(installer_calls(), install_call() + "--purge pomu-filter-driver noninteractive\n")
          << c.name;
    }
    // What the installer said on failing is in the log, for whoever looks after the machine.
    EXPECT_EQ(logged.find("dependency problems prevent") != std::string::npos, c.installer_said)
        << c.name << ": " << logged;
  }
}

// Another program (unattended upgrades) holding dpkg's lock is waited for, a second at a time
// for up to a minute; past that the install fails with the installer's words in the log.
TEST_F(DriverInstallTest, WaitsForThePackageLock) {
  // The script gives the lock message and exit 2 as many times as "locked" says. The core's sleeps
  // move world_->now: 3 locked answers cost 3 s, then the install succeeds; 1000 answers stop at
  // 60 s with code 2.
  struct Case {
    const char* name;
    int locked_answers;
    std::optional<std::string> last_error;
    std::chrono::seconds waited;
  };
  const Case cases[] = {
      {"lock held for a while", 3, std::nullopt, 3s},
      {"lock held for ever", 1000, "설치하지 못했어요.\n설치 프로그램이 오류로 끝났어요. (2)", 60s},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    write_text(installer_.parent_path() / "code", "0");
    write_text(installer_.parent_path() / "locked", std::to_string(c.locked_answers));
    world_->driver = std::nullopt;
    load();
    log_.take();
    const auto began = world_->now;
    const auto s = install();
    EXPECT_EQ(s.last_error, c.last_error) << c.name;
    EXPECT_EQ(exists("driver-by-pomu"), !c.last_error) << c.name;
    EXPECT_EQ(world_->now - began, c.waited) << c.name;
    const auto logged = log_.take();
    // Both cases log the wait; only the case that gives up also logs the installer's lock message.
    EXPECT_NE(logged.find("info another program holds the package database; waiting up to 60 s"),
              std::string::npos)
        << c.name << ": " << logged;
    EXPECT_EQ(logged.find("frontend lock was locked") != std::string::npos,
              c.last_error.has_value())
        << c.name << ": " << logged;
  }
}

// The default installer is the machine's package manager: apt-get where the machine has it
// (dependencies from its own sources, its own wait for the lock), else dpkg.
TEST_F(DriverInstallTest, SystemInstallerIsAptGetWhereTheMachineHasIt) {
  // The bare name "dpkg" sends the core to PATH, which holds only the listed scripts. They share
  // the folder's calls file, so the options written there show which program was chosen.
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string options;  // what the chosen program was asked before the package
  };
  const Case cases[] = {
      {"apt-get and dpkg", {"apt-get", "dpkg"}, "install -y --no-remove -o DPkg::Lock::Timeout=60"},
      {"dpkg only", {"dpkg"}, "-i"},
  };
  // Kept so PATH can be restored right after install(); the replaced PATH holds only the test
  // scripts.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    const auto bin = root_ / "system-bin";
    for (const auto& program : c.programs) {
      write_installer(bin / program);
      write_text(bin / "code", "0");
    }
    settings_.driver_installer = "dpkg";
    world_->driver = std::nullopt;
    load();
    ::setenv("PATH", bin.c_str(), 1);
    const auto s = install();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(s.last_error, std::nullopt) << c.name;
    EXPECT_EQ(read_text(bin / "calls"), fmt::format("{} {} noninteractive\n", c.options,
                                                    (data_ / "pomu-filter-driver.deb").string()))
        << c.name;
    EXPECT_EQ(read_text(bin / "package"), "deb") << c.name;
  }
}

// When spawn refuses, the request gives the retry sentence and driver_installing stays false. Once
// threads are allowed, the flag stays set because the queued worker is never run.
TEST_F(DriverInstallTest, ThreadThatCannotStartIsAnErrorReplyAndNoInstallation) {
  world_->driver = std::nullopt;
  world_->refuse_threads = true;
  load();
  EXPECT_EQ(answer(request::InstallDriver{}), "문제가 생겼어요.\n잠시 뒤에 다시 시도해 주세요.");
  EXPECT_FALSE(state().driver_installing);
  world_->refuse_threads = false;
  EXPECT_EQ(answer(request::InstallDriver{}), "<ok>");
  EXPECT_TRUE(state().driver_installing);
}

}  // namespace
}  // namespace pomu::service::testing
