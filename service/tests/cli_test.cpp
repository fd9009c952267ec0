// The pomu_service program run as a user runs it: verbs, printed lines, error lines and
// exit codes, with the service manager replaced by a notify socket the test binds and a
// systemctl stand-in that records its arguments.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "ipc/tests/other_user_clients.h"
#include "platform/child_process.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;

// How long a test waits for the service to answer or report: a bound for a busy machine.
constexpr auto kPatience = 30s;

const std::string kProgram = POMU_SERVICE_BIN;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    // The stand-in records each call; `show` answers $FAKE_ACTIVE_STATE, and a verb named
    // in $FAKE_FAIL fails.
    const auto systemctl = dir_ / "bin" / "systemctl";
    std::ofstream(systemctl)
        << "#!/bin/sh\n"
           "echo \"$*\" >> \"$FAKE_LOG\"\n"
           "if [ \"$1\" = \"$FAKE_FAIL\" ]; then echo \"$1 refused\" >&2; "
           "exit 4; fi\n"
           "if [ \"$1\" = show ]; then echo \"${FAKE_ACTIVE_STATE:-inactive}\"; "
           "fi\n"
           "exit 0\n";
    std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
    // Every address of the deployment on a loopback port where nothing listens: the
    // service's heartbeat and update check go nowhere else.
    std::ofstream(dir_ / "settings.json")
        << R"({"api":"https://127.0.0.1:9","backendDomain":"pomu.test",)"
           R"("dohEndpoints":["https://127.0.0.1:9/dns-query"],)"
           R"("updateManifest":"https://127.0.0.1:9/version.json",)"
           R"("updateOrigin":"https://127.0.0.1:9/",)"
           R"("driverSources":["https://127.0.0.1:9/driver.deb"]})";
    env_ = {
        {"POMU_SETTINGS", (dir_ / "settings.json").string()},
        {"POMU_RUN_DIR", (dir_ / "run").string()},
        {"ProgramData", (dir_ / "data").string()},
        {"POMU_UNIT_DIR", (dir_ / "units").string()},
        {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
        {"FAKE_LOG", (dir_ / "systemctl.log").string()},
        {"NOTIFY_SOCKET", std::nullopt},
        {"POMU_LOG", std::nullopt},
        {"POMU_LOG_STYLE", std::nullopt},
    };
  }

  platform::ChildExit run(std::vector<std::string> args, const platform::EnvChanges& extra = {}) {
    args.insert(args.begin(), kProgram);
    auto env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    auto exit = platform::run_program(args, env);
    EXPECT_TRUE(exit) << exit.error().chain();
    return exit ? *exit : platform::ChildExit{};
  }

  platform::ChildProcess start(std::vector<std::string> args,
                               const platform::EnvChanges& extra = {}) {
    args.insert(args.begin(), kProgram);
    auto env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = platform::ChildProcess::spawn(args, env);
    EXPECT_TRUE(child) << child.error().chain();
    return std::move(*child);
  }

  // Waits until the service's socket answers, up to kPatience.
  bool wait_for_service() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (run({"ctl", R"({"cmd":"state"})"}).code == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A session.json as a service that was killed during a session leaves it.
  std::filesystem::path plant_wanted_game() {
    const auto session = dir_ / "data" / "Pomu" / "session.json";
    std::filesystem::create_directories(session.parent_path());
    std::ofstream(session) << R"("maplestory-classic-world")";
    return session;
  }

  pomu::testing::TempDir temp_{"pomu-cli"};
  std::filesystem::path dir_;
  platform::EnvChanges env_;
};

TEST_F(CliTest, FailingVerbsPrintTheirErrorAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string expected_err;
  };
  const Case cases[] = {
      {{"start"},
       "Error: unknown command: start (run, console, install, install-driver, uninstall)\n"},
      {{"Console"},
       "Error: unknown command: Console (run, console, install, install-driver, uninstall)\n"},
      {{"ctl"}, "Error: usage: ctl <json>\n"},
      {{"ctl", R"({"cmd":"state"})"}, "Error: No such file or directory (os error 2)\n"},
      {{"uninstall"}, "Error: service is not installed\n"},
      {{},
       "Error: run this through the Windows service manager, or use `console`: not started by "
       "the service manager\n"},
      {{"run"},
       "Error: run this through the Windows service manager, or use `console`: not "
       "started by the service manager\n"},
  };
  for (const auto& c : cases) {
    const auto exit = run(c.args);
    const std::string name = c.args.empty() ? "<no verb>" : c.args[0];
    EXPECT_EQ(exit.code, 1) << name;
    EXPECT_EQ(exit.out, "") << name;
    EXPECT_EQ(exit.err, c.expected_err) << name;
  }
  // A request that does not read fails with the reader's error.
  const auto bad = run({"ctl", R"({"cmd":"connect"})"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: ")) << bad.err;
}

TEST_F(CliTest, ConsoleServesTheSocketAndCtlPrintsThePrettyReply) {
  // Without seconds it runs until interrupted, however long a loaded machine takes here.
  auto service = start({"console"}, {{"POMU_LOG", "debug"}});
  ASSERT_TRUE(wait_for_service());

  const auto state = run({"ctl", R"({"cmd":"state"})"});
  EXPECT_EQ(state.code, 0);
  EXPECT_TRUE(state.out.starts_with("{\n  \"kind\": \"state\",\n  \"state\": {\n")) << state.out;
  EXPECT_NE(state.out.find("\n    \"serviceVersion\": \"0.1.0\",\n"), std::string::npos);
  EXPECT_NE(state.out.find("\n        \"id\": \"maplestory-classic-world\",\n"), std::string::npos)
      << "the built-in catalog's game is listed";
  EXPECT_TRUE(state.out.ends_with("\n}\n")) << state.out;

  // An error reply is printed too, and the exit code stays 0.
  const auto start = run({"ctl", R"({"cmd":"start","game":"maplestory-classic-world"})"});
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.out, "{\n  \"kind\": \"error\",\n  \"message\": \"먼저 로그인해 주세요.\"\n}\n");
  EXPECT_EQ(start.err, "");

  service.signal(SIGINT);  // console installs no handler: an interrupt ends it at once
  auto exit = service.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGINT);
  // The log went to standard error in the service's line form; nothing to service.log.
  EXPECT_NE(exit->err.find(" WARN  pomu_service::core] request failed: 먼저 로그인해 주세요.\n"),
            std::string::npos)
      << exit->err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "Pomu" / "service.log"));
}

std::size_t entries(const std::filesystem::path& dir) {
  std::error_code error;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir, error), {}));
}

// Another local user opens 2,000 connections and stays silent: the service holds a bounded
// share of them (the rest it closes at once) without a thread for each, and keeps answering.
TEST_F(CliTest, SilentConnectionsOfAnotherUserDoNotStallTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.c_str(), 0711);  // the other user must reach the socket
  auto service = start({"console"});
  ASSERT_TRUE(wait_for_service());
  const auto proc = std::filesystem::path("/proc") / std::to_string(service.pid());
  const std::size_t threads_before = entries(proc / "task");
  const std::size_t fds_before = entries(proc / "fd");

  ipc::testing::OtherUserClients silent(dir_ / "run" / "pomu-service", 2'000);
  ASSERT_GT(silent.opened(), 64);
  for (int i = 0; i < 5; ++i) {
    const auto state = run({"ctl", R"({"cmd":"state"})"});
    EXPECT_EQ(state.code, 0) << state.err;
    EXPECT_TRUE(state.out.starts_with("{\n  \"kind\": \"state\",")) << state.out;
  }
  // Before: a thread and a descriptor per silent connection.
  EXPECT_LT(entries(proc / "task"), threads_before + 16);
  EXPECT_LT(entries(proc / "fd"), fds_before + 100);
  service.signal(SIGTERM);
  (void)service.wait();
}

TEST_F(CliTest, ConsoleWaitsTheGivenSeconds) {
  // 0 starts the core and shuts it down at once; the shutdown forgets the wanted game.
  const auto session = plant_wanted_game();
  const auto zero = run({"console", "+0"});
  EXPECT_EQ(zero.code, 0) << zero.err;
  EXPECT_FALSE(std::filesystem::exists(session)) << zero.err;
}

// The service manager's notify socket, bound by the test.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST_F(CliTest, RunReportsToTheServiceManagerAndStopsOnSigterm) {
  const auto notify_path = dir_ / "notify";
  NotifySocket notify(notify_path);
  const auto session = plant_wanted_game();
  auto service = start({"run"}, {{"NOTIFY_SOCKET", notify_path.string()}});
  EXPECT_EQ(notify.receive(), "READY=1");
  ASSERT_TRUE(wait_for_service());

  service.signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000");
  auto exit = service.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "");
  EXPECT_FALSE(std::filesystem::exists(session))
      << read_file(dir_ / "data" / "Pomu" / "service.log");
}

// Every orderly stop takes the socket away, so that a client finds no service rather than a
// dead socket ("Connection refused"). The service runs under a strict umask here: its run
// directory and its socket are still open to every local user.
TEST_F(CliTest, OrderlyStopsRemoveTheSocketWhoseDirectoryIsOpenToEveryUser) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool stopped_by_sigterm;
  };
  const Case cases[] = {
      {"run, stopped by SIGTERM", {"run"}, true},
      {"console with seconds, ended by itself", {"console", "1"}, false},
  };
  const auto run_dir = dir_ / "run";
  const auto socket = run_dir / "pomu-service";
  NotifySocket notify(dir_ / "notify");
  for (const auto& c : cases) {
    std::filesystem::remove_all(run_dir);
    const mode_t umask_before = ::umask(077);
    auto service =
        start(c.args, {{"NOTIFY_SOCKET", (dir_ / "notify").string()}, {"POMU_LOG", "debug"}});
    ::umask(umask_before);
    if (c.stopped_by_sigterm) {
      ASSERT_TRUE(wait_for_service()) << c.name;
      struct stat info {};
      ASSERT_EQ(::stat(run_dir.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0755u) << c.name;
      ASSERT_EQ(::stat(socket.c_str(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0666u) << c.name;
      service.signal(SIGTERM);
    }
    auto exit = service.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << c.name << "\n" << exit->err;
    if (!c.stopped_by_sigterm) {
      EXPECT_NE(exit->err.find("pipe server listening on " + socket.string()), std::string::npos)
          << c.name << ": the socket existed\n"
          << exit->err;
    }
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket, error))) << c.name;
    EXPECT_EQ(run({"ctl", R"({"cmd":"state"})"}).err,
              "Error: No such file or directory (os error 2)\n")
        << c.name;
  }
}

TEST_F(CliTest, ServiceLogOverTheLimitIsStartedAfresh) {
  struct Case {
    std::uintmax_t size;
    bool kept;
  };
  const Case cases[] = {{5'242'880, true}, {5'242'881, false}};
  for (const auto& c : cases) {
    const auto log = dir_ / "data" / "Pomu" / "service.log";
    std::filesystem::create_directories(log.parent_path());
    std::filesystem::remove(log);
    std::ofstream(log) << std::string(c.size, 'x');
    // `run` sets up the log before it finds out that no service manager started it.
    EXPECT_EQ(run({"run"}).code, 1);
    EXPECT_EQ(std::filesystem::file_size(log), c.kept ? c.size : 0) << c.size;
  }
}

TEST_F(CliTest, BadSettingsFileEndsTheStart) {
  std::ofstream(dir_ / "bad.json") << R"({"api":"http://api.pomu.test"})";
  const auto exit = run({"console", "0"}, {{"POMU_SETTINGS", (dir_ / "bad.json").string()}});
  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(
      exit.err.starts_with("Error: bad settings file " + (dir_ / "bad.json").string() + "\n"))
      << exit.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "pomu-service")) << "no service started";
}

TEST_F(CliTest, PlantedLinksInTheDataDirectoryAreNotFollowed) {
  // A service.log that links to another file: the service logs to standard error instead
  // of appending to that file.
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  const auto log = dir_ / "data" / "Pomu" / "service.log";
  std::filesystem::create_directories(log.parent_path());
  std::filesystem::create_symlink(victim, log);
  auto exit = run({"run"});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_NE(exit.err.find("WARN  pomu_service] cannot log to a file: cannot open "),
            std::string::npos)
      << exit.err;

  // A data directory that is a link to a folder elsewhere: not taken over, not used.
  std::filesystem::remove_all(dir_ / "data" / "Pomu");
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(elsewhere, dir_ / "data" / "Pomu");
  exit = run({"console", "0"});
  EXPECT_EQ(exit.code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(std::filesystem::status(elsewhere).permissions(), std::filesystem::perms(0755));
  EXPECT_NE(exit.err.find("ERROR pomu_service::core] not using the data directory: "),
            std::string::npos)
      << exit.err;
}

// A game folder chosen through a link, or typed with ".." or "//": the state names the
// program by its real path and shows the game running while it runs from there.
TEST_F(CliTest, GameChosenThroughALinkIsSeenRunning) {
  const auto real = dir_ / "disk" / "Games" / "Maple";
  std::filesystem::create_directories(real / "bin");
  const auto program = real / "bin" / "MapleStory.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::create_directory_symlink(dir_ / "disk" / "Games", dir_ / "games");
  auto game = platform::ChildProcess::spawn({program.string(), "600"});
  ASSERT_TRUE(game) << game.error().chain();
  auto service = start({"console"});
  ASSERT_TRUE(wait_for_service());

  const std::string dir = dir_.string();
  const std::string cases[] = {
      dir + "/games/Maple",
      dir + "/disk/Games/Maple/bin/../../Maple",
      dir + "//disk//Games/Maple/",
  };
  for (const auto& path : cases) {
    const auto set = run({"ctl", R"({"cmd":"setGamePath","game":"maplestory-classic-world",)"
                                 R"("path":")" +
                                     path + R"("})"});
    ASSERT_EQ(set.out, "{\n  \"kind\": \"ok\"\n}\n") << path;
    // The state reuses its list of programs for a moment: wait for a fresh one.
    std::string state;
    for (int i = 0; i < 300; ++i) {
      state = run({"ctl", R"({"cmd":"state"})"}).out;
      if (state.find("\"running\": true") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(state.find("\"exePath\": \"" + program.string() + "\""), std::string::npos)
        << path << "\n"
        << state;
    EXPECT_NE(state.find("\"running\": true"), std::string::npos) << path << "\n" << state;
  }
}

// A local user who is not root has the game folder searched with that user's rights: a
// folder the user cannot reach is not found, as if missing, and one the user cannot list is
// not searched; the user's groups count. Root's requests are searched as before.
TEST_F(CliTest, GameFolderIsSearchedWithTheRightsOfTheAskingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.c_str(), 0711);  // the other user reaches the socket and the folders below
  constexpr gid_t kGroup = 4242;
  const auto place = [&](const std::filesystem::path& folder, mode_t mode, gid_t group = 0) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "MapleStory.exe") << "MZ";
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  place(dir_ / "private" / "Maple", 0755);
  ASSERT_EQ(::chmod((dir_ / "private").c_str(), 0700), 0);
  place(dir_ / "open" / "bin", 0700);
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0755), 0);
  place(dir_ / "shared", 0750, kGroup);
  std::filesystem::create_directory_symlink(dir_ / "private" / "Maple", dir_ / "link");

  auto service = start({"console"});
  ASSERT_TRUE(wait_for_service());
  const auto socket = dir_ / "run" / "pomu-service";
  const auto line = [](const std::filesystem::path& path) {
    return R"({"cmd":"setGamePath","game":"maplestory-classic-world","path":")" + path.string() +
           "\"}\n";
  };
  const std::string not_found = R"({"kind":"error","message":"폴더를 찾지 못했어요."})"
                                "\n";
  const std::string no_game =
      R"({"kind":"error","message":"이 폴더에서 게임을 찾지 못했어요.\n게임이 설치된 폴더를 다시 골라 주세요."})"
      "\n";
  const std::string ok = "{\"kind\":\"ok\"}\n";
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::vector<gid_t> groups;
    std::string reply;
  };
  const Case cases[] = {
      {"inside a folder only root may enter", dir_ / "private" / "Maple", {}, not_found},
      {"a missing folder: the same answer", dir_ / "private" / "Missing", {}, not_found},
      {"a link into that folder", dir_ / "link", {}, not_found},
      {"a folder the user may not list", dir_ / "private", {}, no_game},
      {"the program in a subfolder the user may not list", dir_ / "open", {}, no_game},
      {"a folder of a group the user is not in", dir_ / "shared", {}, no_game},
      {"a folder of a group the user is in", dir_ / "shared", {kGroup}, ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc::testing::other_user_request(socket, line(c.path), c.groups), c.reply) << c.name;
  }
  auto state = run({"ctl", R"({"cmd":"state"})"}).out;
  EXPECT_NE(state.find("\"exePath\": \"" + (dir_ / "shared" / "MapleStory.exe").string()),
            std::string::npos)
      << state;

  // Root's own request searches what root may read.
  const auto set = run({"ctl", line(dir_ / "private" / "Maple")});
  EXPECT_EQ(set.out, "{\n  \"kind\": \"ok\"\n}\n");
  state = run({"ctl", R"({"cmd":"state"})"}).out;
  EXPECT_NE(
      state.find("\"exePath\": \"" + (dir_ / "private" / "Maple" / "MapleStory.exe").string()),
      std::string::npos)
      << state;
}

TEST_F(CliTest, InstallWritesTheUnitAndHandsItToTheServiceManager) {
  for (int round = 0; round < 2; ++round) {  // a second install updates the same unit
    const auto exit = run({"install"});
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_EQ(exit.out, "installed and started PomuService\n");
  }
  const std::string unit = read_file(dir_ / "units" / "PomuService.service");
  for (const std::string& line :
       std::vector<std::string>{"Type=notify", "ExecStart=\"" + kProgram + "\" run",
                                "Restart=on-failure", "RestartSec=1s", "StartLimitIntervalSec=0",
                                "WantedBy=multi-user.target", "LimitNOFILE=4096", "TasksMax=512"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(read_file(dir_ / "systemctl.log"),
            "daemon-reload\nenable PomuService.service\nstart PomuService.service\n"
            "daemon-reload\nenable PomuService.service\nstart PomuService.service\n");

  // A failing start is ignored, a failing enable is the verb's error.
  EXPECT_EQ(run({"install"}, {{"FAKE_FAIL", "start"}}).code, 0);
  const auto refused = run({"install"}, {{"FAKE_FAIL", "enable"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "Error: systemctl enable PomuService.service failed with exit code 4\n"
            "enable refused\n");
}

TEST_F(CliTest, InstallWithoutTheRightsIsTheSystemError) {
  const auto exit = run({"install"}, {{"POMU_UNIT_DIR", (dir_ / "missing").string()}});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err, "Error: No such file or directory (os error 2)\n");
}

TEST_F(CliTest, UninstallStopsDisablesAndRemovesTheUnit) {
  ASSERT_EQ(run({"install"}).code, 0);
  std::filesystem::remove(dir_ / "systemctl.log");
  const auto exit = run({"uninstall"});
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.out, "removed PomuService\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "PomuService.service"));
  EXPECT_EQ(read_file(dir_ / "systemctl.log"),
            "stop --no-block PomuService.service\n"
            "show --property=ActiveState --value PomuService.service\n"
            "disable PomuService.service\ndaemon-reload\n");

  ASSERT_EQ(run({"install"}).code, 0);
  const auto query_fails = run({"uninstall"}, {{"FAKE_FAIL", "show"}});
  EXPECT_EQ(query_fails.code, 1);
  EXPECT_TRUE(query_fails.err.starts_with("Error: systemctl show ")) << query_fails.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "units" / "PomuService.service"));
}

}  // namespace
}  // namespace pomu::service
