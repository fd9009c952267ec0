#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/processes_linux.h"

namespace pomu::platform {
namespace {

namespace fs = std::filesystem;

// How long a test waits for a started program to show: a bound for a busy machine.
constexpr auto kPatience = std::chrono::seconds(30);

// A Wine prefix as `winecfg` leaves it: drive links in dosdevices, C: inside the prefix.
fs::path make_prefix(const fs::path& prefix) {
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(prefix / "drive_c" / "Games" / "MapleStory");
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_symlink("/", prefix / "dosdevices" / "z:");
  fs::create_symlink("/srv/games", prefix / "dosdevices" / "d:");
  return prefix;
}

// A running copy of a small program, started with the given arguments and environment.
class Program {
 public:
  Program(const fs::path& file, std::vector<std::string> arguments,
          std::vector<std::string> environment) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // posix_spawn returns once exec has replaced the memory, which can be a moment
    // before the kernel has laid out the new arguments: wait until they show.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(cmdline);
      if (in.get() != std::char_traits<char>::eof()) break;
      ::usleep(1000);
    }
  }
  ~Program() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

fs::path copy_program(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path copy = folder / name;
  fs::copy_file("/bin/sleep", copy);
  return copy;
}

TEST(ProcessImagePath, ReportsTheProgramFile) {
  EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(process_image_path(0), std::nullopt);
  EXPECT_EQ(process_image_path(0x7FFFFFF0), std::nullopt);  // no such process
}

TEST(ProcessIdentity, TellsProcessesApartAndStaysForOne) {
  // Each way of naming a process: the system's choice, one that keeps handles on the
  // processes it was asked about, and the start time they fall back to. A program name with
  // spaces and parentheses, as the kernel's short name can be: the start time is counted
  // after the last parenthesis.
  pomu::testing::TempDir dir{"pomu-processes"};
  const fs::path odd = copy_program(dir.path() / "bin", "a) b (c");
  const auto self = static_cast<std::uint32_t>(::getpid());
  ProcessIdentities held;
  const std::pair<const char*, std::function<std::optional<std::uint64_t>(std::uint32_t)>> ways[] =
      {{"process_identity", &process_identity},
       {"ProcessIdentities", [&](std::uint32_t pid) { return held.of(pid); }},
       {"process_start_time", &process_start_time}};
  for (const auto& [what, identity] : ways) {
    const auto mine = identity(self);
    ASSERT_TRUE(mine.has_value()) << what;
    ::usleep(30'000);  // a later start than ours by more than one clock tick
    std::optional<std::uint64_t> first, second;
    std::uint32_t first_pid = 0;
    {
      Program program(odd, {"a) b (c", "1000"}, {});
      first_pid = program.pid();
      first = identity(first_pid);
      ASSERT_TRUE(first.has_value()) << what;
      EXPECT_NE(*first, *mine) << what;
      EXPECT_EQ(identity(first_pid), first) << what;
    }
    // Ended and collected: its id names nothing now, or another process.
    EXPECT_NE(identity(first_pid), first) << what;
    ::usleep(30'000);
    {
      Program program(odd, {"a) b (c", "1000"}, {});
      second = identity(program.pid());
    }
    ASSERT_TRUE(second.has_value()) << what;
    EXPECT_NE(*second, *first) << what;
    EXPECT_EQ(identity(self), mine) << what;
    EXPECT_EQ(identity(0), std::nullopt) << what;
    EXPECT_EQ(identity(0x7FFFFFF0), std::nullopt) << what;  // no such process
  }
}

TEST(ProcessImagePath, WineProgramReportsTheWindowsProgramInsideItsPrefix) {
  pomu::testing::TempDir dir{"pomu-processes"};
  const fs::path prefix = make_prefix(dir.path() / "prefix");
  const fs::path home = dir.path() / "home";
  make_prefix(home / ".wine");
  const fs::path loader = copy_program(dir.path() / "wine" / "bin", "wine64-preloader");
  const fs::path other = copy_program(dir.path() / "bin", "launcher");
  const std::string game = R"(C:\Games\MapleStory\MapleStory.exe)";

  struct Case {
    const char* what;
    fs::path program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string expected;
  };
  const Case cases[] = {
      {"prefix from WINEPREFIX",
       loader,
       {game, "1000"},
       {"HOME=/nonexistent", "WINEPREFIX=" + prefix.string()},
       (prefix / "drive_c/Games/MapleStory/MapleStory.exe").string()},
      {"default prefix in HOME",
       loader,
       {game, "1000"},
       {"HOME=" + home.string()},
       (home / ".wine/drive_c/Games/MapleStory/MapleStory.exe").string()},
      {"Unix drive Z:",
       loader,
       {R"(Z:\opt\Game\Game.exe)", "1000"},
       {"WINEPREFIX=" + prefix.string()},
       "/opt/Game/Game.exe"},
      {"a drive without link leaves the loader",
       loader,
       {R"(Q:\Game.exe)", "1000"},
       {"WINEPREFIX=" + prefix.string()},
       loader.string()},
      {"not a Wine loader: its own file",
       other,
       {game, "1000"},
       {"WINEPREFIX=" + prefix.string()},
       other.string()},
  };
  for (const auto& c : cases) {
    Program program(c.program, c.arguments, c.environment);
    EXPECT_EQ(process_image_path(program.pid()), c.expected) << c.what;
  }
}

TEST(WinePaths, MapsDrivesThroughThePrefix) {
  pomu::testing::TempDir dir{"pomu-processes"};
  const fs::path prefix = make_prefix(dir.path() / "prefix");
  const std::string p = prefix.string();
  struct Case {
    std::string program;
    std::string cwd;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"(C:\Games\MapleStory.exe)", "", p + "/drive_c/Games/MapleStory.exe"},
      {R"(c:/Games/MapleStory.exe)", "", p + "/drive_c/Games/MapleStory.exe"},
      {R"(C:\Games\..\Other\x.exe)", "", p + "/drive_c/Other/x.exe"},
      {R"(\\?\C:\Games\x.exe)", "", p + "/drive_c/Games/x.exe"},
      {R"(\??\C:\Games\x.exe)", "", p + "/drive_c/Games/x.exe"},
      {R"(Z:\home\player\x.exe)", "", "/home/player/x.exe"},
      {R"(D:\MapleStory\x.exe)", "", "/srv/games/MapleStory/x.exe"},  // absolute link
      {R"(\\?\unix\opt\game\x.exe)", "", "/opt/game/x.exe"},
      {"/opt/game/x.exe", "", "/opt/game/x.exe"},
      {"x.exe", "/home/player/game", "/home/player/game/x.exe"},
      {R"(bin\..\x.exe)", "/w", "/w/x.exe"},
      {"x.exe", "", std::nullopt},                    // relative without a folder
      {R"(E:\x.exe)", "", std::nullopt},              // no drive link
      {R"(\\server\share\x.exe)", "", std::nullopt},  // network share
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_wine_path(c.program, p, c.cwd), c.expected) << c.program;
  }
  EXPECT_EQ(map_wine_path(R"(C:\x.exe)", "", ""), std::nullopt);  // no prefix known
}

TEST(WinePaths, FindsTheProgramArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{R"(C:\Games\x.exe)", "--silent"}, R"(C:\Games\x.exe)"},
      {{"/usr/lib/wine/wine64", R"(C:\Games\x.exe)"}, R"(C:\Games\x.exe)"},
      {{"wine", "x.exe"}, "x.exe"},
      {{"wine"}, std::nullopt},
      {{}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wine_program_argument(c.arguments), c.expected)
        << ::testing::PrintToString(c.arguments);
  }
  EXPECT_TRUE(is_wine_loader("wine-preloader"));
  EXPECT_TRUE(is_wine_loader("wine64"));
  EXPECT_FALSE(is_wine_loader("wineserver"));
}

}  // namespace
}  // namespace pomu::platform

namespace pomu::platform {
namespace {

TEST(ProcessSnapshot, ListsThisProcessAndAWineGameByItsExeName) {
  pomu::testing::TempDir dir{"pomu-processes"};
  const fs::path prefix = make_prefix(dir.path() / "prefix");
  const fs::path loader = copy_program(dir.path() / "wine", "wine-preloader");
  Program game(loader, {R"(C:\Games\MapleStory\MapleStory.exe)", "1000"},
               {"WINEPREFIX=" + prefix.string()});

  auto snapshot = process_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << fmt::format("{:#}", snapshot.error());
  const auto find = [&](std::uint32_t pid) -> std::optional<std::string> {
    for (const auto& entry : *snapshot) {
      if (entry.pid == pid) return entry.exe_name;
    }
    return std::nullopt;
  };
  EXPECT_EQ(find(static_cast<std::uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(find(game.pid()), "MapleStory.exe");
  EXPECT_EQ(find(0), std::nullopt);
  // Each with the full path of its program, as it was when the list was taken.
  const auto image = [&](std::uint32_t pid) -> std::optional<std::string> {
    for (const auto& entry : *snapshot) {
      if (entry.pid == pid) return entry.image_path;
    }
    return std::nullopt;
  };
  EXPECT_EQ(image(static_cast<std::uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(image(game.pid()), process_image_path(game.pid()));
}

// A program that has ended is not running any more, also while its parent has not collected
// its exit status yet (a zombie keeps its name in the kernel's table).
TEST(ProcessSnapshot, LeavesOutAProcessThatHasEndedButIsNotCollected) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // not reaped
  auto snapshot = process_snapshot();
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(snapshot.has_value()) << fmt::format("{:#}", snapshot.error());
  bool listed = false;
  bool self = false;
  for (const auto& entry : *snapshot) {
    listed = listed || entry.pid == static_cast<std::uint32_t>(child);
    self = self || entry.pid == static_cast<std::uint32_t>(::getpid());
  }
  EXPECT_FALSE(listed);
  EXPECT_TRUE(self);
}

}  // namespace
}  // namespace pomu::platform
