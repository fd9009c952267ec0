// Each request's checks in their order, the texts a player sees, the state snapshot's
// caches, warnings and game entries, login's keys and the game-folder search.

#include <sodium.h>

#include "service/game_search.h"
#include "service/tests/core_fixture.h"
#include "wireguard/keys.h"

namespace pomu::service::testing {
namespace {

namespace request = records::request;
// The catalog id written to session.json and paths.json and used in requests.
constexpr const char* kGame = "maplestory-classic-world";
constexpr const char* kRetry = "문제가 생겼어요.\n잠시 뒤에 다시 시도해 주세요.";

// user_text returns the top message only if it holds a Hangul syllable (U+AC00 to U+D7A3), as "x가"
// does; Korean lower in the chain, jamo and CJK brackets don't count. failure_text puts that
// message, or the retry line, under the heading.
TEST(PlayerText, OwnHangulMessageOrTheRetrySentence) {
  struct Case {
    Error error;
    std::optional<std::string> user;
    std::string failure;
  };
  const Case cases[] = {
      {Error("not enrolled"), std::nullopt, "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요."},
      {Error("cannot save settings", {"폴더를 찾지 못했어요."}), std::nullopt,
       "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요."},
      {Error("폴더를 찾지 못했어요.", {"No such file"}), "폴더를 찾지 못했어요.",
       "연결하지 못했어요.\n폴더를 찾지 못했어요."},
      // First and last syllables of the block count; jamo and CJK symbols do not.
      {Error("x가"), "x가", "연결하지 못했어요.\nx가"},
      {Error("힣"), "힣", "연결하지 못했어요.\n힣"},
      {Error("ㄱㅏ"), std::nullopt, "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요."},
      {Error("「」"), std::nullopt, "연결하지 못했어요.\n잠시 뒤에 다시 시도해 주세요."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_text(c.error), c.user) << c.error.chain();
    EXPECT_EQ(failure_text("연결하지 못했어요.", c.error), c.failure) << c.error.chain();
  }
}

// U+3000, U+00A0, U+2003, U+2029 and U+0085 are trimmed from both ends; white space inside is
// kept, and so is U+200B.
TEST(WhiteSpace, TrimmedAsUnicodeDefinesIt) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a@b.c\t\n", "a@b.c"},
      {"\u3000desk\u00a0", "desk"},
      {"\u2003내 컴퓨터\u2029", "내 컴퓨터"},
      {"a b", "a b"},
      {"\u200b x", "\u200b x"},  // a zero-width space is no white space
      {" \u0085 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

class RequestTest : public CoreTest {
 protected:
  void enrol() { write("device.json", records::encode_json(test_device())); }
  // Writes a file named MapleStory.exe holding "MZ" under the given folder below root_ and returns
  // its path.
  std::filesystem::path install_game(std::string_view folder = "games") {
    const auto program = root_ / folder / "MapleStory.exe";
    write_text(program, "MZ");
    return program;
  }
};

// Start checks in this order: enrolled device, driver, known game, then a chosen program that
// exists as a file. Only after all of them pass is the node resolved, which fails because
// resolve_result keeps its failing default.
TEST_F(RequestTest, StartChecksInOrder) {
  const auto program = install_game();
  struct Case {
    const char* name;
    bool device;
    std::optional<std::string> driver;
    std::string game;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::string missing = (root_ / "nowhere" / "MapleStory.exe").string();
  const Case cases[] = {
      {"no device, even for an unknown game", false, "3.6.2", "other", program.string(),
       "먼저 로그인해 주세요."},
      {"no driver", true, std::nullopt, "other", program.string(), "먼저 설치를 마쳐 주세요."},
      {"unknown game before the folder", true, "3.6.2", "other", std::nullopt,
       "지원하지 않는 게임이에요."},
      {"no folder chosen", true, "3.6.2", kGame, std::nullopt, "게임 폴더를 먼저 선택해 주세요."},
      {"chosen program gone", true, "3.6.2", kGame, missing, "게임 폴더를 먼저 선택해 주세요."},
      {"chosen path is a folder", true, "3.6.2", kGame, root_.string(),
       "게임 폴더를 먼저 선택해 주세요."},
      {"every check passes: the node is resolved next", true, "3.6.2", kGame, program.string(),
       kRetry},
  };
  for (const auto& c : cases) {
    // Every case starts without a device or chosen paths; load() below rebuilds the core from what
    // remains.
    std::filesystem::remove(data_ / "device.json");
    std::filesystem::remove(data_ / "paths.json");
    if (c.device) enrol();
    if (c.path) write("paths.json", records::encode_json(GamePaths{{kGame, *c.path}}));
    world_->driver = c.driver;
    load();
    log_.take();
    EXPECT_EQ(answer(request::Start{c.game}), c.expected) << c.name;
    EXPECT_FALSE(exists("session.json")) << c.name << ": a failed start wants no game";
    EXPECT_NE(log_.take().find("warning request failed: "), std::string::npos) << c.name;
  }
  // Only the last case reached the resolver, which got the enrolled device's endpoint.
  EXPECT_EQ(calls(), std::vector<std::string>{"resolve 127.0.0.1:51820"});
}

// The first row shows that a wanted game refuses the change before anything else is checked. The
// program sits in games/a/b/c/d: choosing games finds it four levels down, while root_ puts it
// five down, past the search.
TEST_F(RequestTest, SetGamePathChecksInOrder) {
  const auto program = install_game("games/a/b/c/d");
  write_text(root_ / "file", "x");
  struct Case {
    const char* name;
    bool wanted;
    std::string game;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a game is wanted", true, "other", "relative", "연결을 끊은 뒤에 바꿀 수 있어요."},
      {"unknown game", false, "other", "relative", "지원하지 않는 게임이에요."},
      {"relative path", false, kGame, "games",
       "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요."},
      {"the drive root", false, kGame, "/",
       "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요."},
      {"the drive root twice", false, kGame, "//",
       "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요."},
      {"no such folder", false, kGame, (root_ / "nope").string(), "폴더를 찾지 못했어요."},
      {"a file", false, kGame, (root_ / "file").string(), "폴더를 찾지 못했어요."},
      {"four levels below", false, kGame, (root_ / "games").string(), "<ok>"},
      {"five levels below", false, kGame, root_.string(),
       "이 폴더에서 게임을 찾지 못했어요.\n게임이 설치된 폴더를 다시 골라 주세요."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_ / "session.json");
    if (c.wanted) write("session.json", R"("x")");
    load();
    EXPECT_EQ(answer(request::SetGamePath{c.game, c.path}), c.expected) << c.name;
  }
  // A fresh core still reports the path that the successful case stored.
  load();
  EXPECT_EQ(state().games.at(0).exe_path, program.string());
}

// However the folder was typed or reached, the program's path is stored as the system names
// the running program: the real path.
TEST_F(RequestTest, ChosenFolderIsStoredByItsRealPath) {
  // Games links to disk/games and top links to the file system root; every accepted spelling must
  // store the program's path through disk.
  const auto program = install_game("disk/games/bin");
  std::filesystem::create_directory_symlink(root_ / "disk" / "games", root_ / "Games");
  std::filesystem::create_directory_symlink("/", root_ / "top");
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::string root = root_.string();
  // The last row fails even though "gone/.." would cancel out as text: the path is resolved
  // against the disk, where gone does not exist.
  const Case cases[] = {
      {"through a link", root + "/Games", "<ok>"},
      {"through a link, with a trailing slash", root + "/Games/", "<ok>"},
      {"with ..", root + "/disk/games/bin/../../games", "<ok>"},
      {"with //", root + "//disk//games", "<ok>"},
      {"a link to the root", root + "/top",
       "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요."},
      {"a link to nothing", root + "/Games/gone/..", "폴더를 찾지 못했어요."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_ / "paths.json");
    load();
    EXPECT_EQ(answer(request::SetGamePath{kGame, c.path}), c.expected) << c.name;
    if (c.expected != "<ok>") continue;
    EXPECT_EQ(state().games.at(0).exe_path, program.string()) << c.name;
    EXPECT_EQ(read_game_paths(read("paths.json")).at(kGame), program.string()) << c.name;
  }
}

// find_game_program counts folders read up to 4,000, matches program names without regard to case,
// checks the chosen folder first, follows no links and decodes names lossily.
TEST(GameSearch, FolderLimitLevelsAndLinks) {
  char pattern[] = "/tmp/pomu-search-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::vector<std::string> programs = {"MapleStory.exe"};

  // The chosen folder, 3,997 empty ones and "deep" below it, then "deep/x" holding the
  // program: x is the 4,000th folder read, and the program is found.
  const auto big = root / "big";
  // Folders d0 to d3996: with big and deep that makes 3,999 folders before x.
  for (int i = 0; i < 3997; ++i) std::filesystem::create_directories(big / fmt::format("d{}", i));
  write_text(big / "deep" / "x" / "MAPLESTORY.EXE", "MZ");
  auto found = find_game_program(big, programs);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (big / "deep" / "x" / "MAPLESTORY.EXE").string());
  // One more empty folder makes x the 4,001st: the search stops before reading it.
  std::filesystem::create_directories(big / "d3997");
  found = find_game_program(big, programs);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), kFolderTooBigText);
  // The program in the chosen folder is found at once, whatever lies below.
  write_text(big / "maplestory.exe", "MZ");
  found = find_game_program(big, programs);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (big / "maplestory.exe").string());

  // A link to the real game folder is not followed; nor is a linked program file.
  const auto real = root / "real";
  write_text(real / "MapleStory.exe", "MZ");
  const auto chosen = root / "chosen";
  std::filesystem::create_directories(chosen);
  std::filesystem::create_directory_symlink(real, chosen / "Game");
  std::filesystem::create_symlink(real / "MapleStory.exe", chosen / "MapleStory.exe");
  found = find_game_program(chosen, programs);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), kGameNotFoundText);

  // A name that is not UTF-8 is compared in its lossy form and still searched past.
  std::filesystem::create_directories(chosen / "\xff\xfe");
  write_text(chosen / "\xff\xfe" / "MapleStory.exe", "MZ");
  found = find_game_program(chosen, programs);
  ASSERT_TRUE(found);
  // Each byte that is not UTF-8 becomes U+FFFD in the returned path.
  EXPECT_EQ(*found, (chosen / "\uFFFD\uFFFD" / "MapleStory.exe").string());
  std::filesystem::remove_all(root);
}

// Signup trims the email but sends the password as typed. The log line joins the chain with ": ",
// and login failures are logged under their own prefix.
TEST_F(RequestTest, ErrorRepliesAndTheirLogLines) {
  load();
  // English errors become the retry sentence; the log keeps the whole chain.
  world_->signup_result = fail(Error("unexpected reply", {"status 500"}));
  EXPECT_EQ(answer(request::Signup{" a@b.c ", " pw "}), kRetry);
  EXPECT_EQ(log_.take(), "warning request failed: unexpected reply: status 500\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"signup https://api.test [a@b.c] [ pw ]"});
  world_->signup_result = fail("이미 가입된 이메일이에요.\n로그인해 주세요.");
  EXPECT_EQ(answer(request::Signup{"a@b.c", "pw"}), "이미 가입된 이메일이에요.\n로그인해 주세요.");
  log_.take();

  world_->login_result = fail(Error("unexpected response from the server", {"missing token"}));
  EXPECT_EQ(answer(request::Login{"a@b.c", "pw", "desk"}), kRetry);
  EXPECT_EQ(log_.take(),
            "warning login failed: unexpected response from the server: missing token\n");
}

// Pending and rejected replies keep the stored device. An enrolled reply stores the trimmed name,
// the server's spelling of the email, the settings' api and the server's keepalive 0, and a
// catalog request follows even though it fails.
TEST_F(RequestTest, LoginMakesAKeyPairAndStoresTheDevice) {
  enrol();
  load();
  world_->login_result = EnrollOutcome{EnrollOutcome::Pending{}};
  EXPECT_EQ(answer(request::Login{"a@b.c", "pw", "desk"}), "<pending>");
  world_->login_result = EnrollOutcome{EnrollOutcome::Rejected{}};
  EXPECT_EQ(answer(request::Login{"a@b.c", "pw", "desk"}), "<rejected>");
  EXPECT_EQ(read_device(read("device.json")), test_device()) << "the earlier device stays";
  calls();

  EnrollResponse reply{.device_id = "dev-2",
                       .token = "tok-2",
                       .email = "Server@B.C",
                       .address = "10.8.3.40",
                       .dns = "10.8.3.1",
                       .mtu = 1380,
                       .keepalive = 0,
                       .server_public_key = "S",
                       .preshared_key = "P",
                       .endpoint = "n:1"};
  world_->login_result = EnrollOutcome{EnrollOutcome::Enrolled{reply}};
  world_->catalog_result = fail("offline");
  EXPECT_EQ(answer(request::Login{" me@b.c\n", "pw", "\u3000내 PC "}), "<ok>");
  const auto device = read_device(read("device.json"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "내 PC");
  EXPECT_EQ(device->email, "Server@B.C");
  EXPECT_EQ(device->api, "https://api.test");
  EXPECT_EQ(device->token, "tok-2");
  EXPECT_EQ(device->keepalive, 0);
  // 44 characters is the base64 of a 32-byte key.
  EXPECT_EQ(device->private_key.size(), 44u);
  auto secret = wg::decode_secret_key(device->private_key);
  ASSERT_TRUE(secret);
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  // The public key sent at login is derived from the private key that was stored, and the email is
  // trimmed.
  EXPECT_EQ(sent[0], fmt::format("login https://api.test [me@b.c] [pw] {} [내 PC]",
                                 wg::encode_key(wg::public_key(*secret))));
  EXPECT_EQ(sent[1], "catalog https://api.test tok-2") << "the catalog is asked for at once";
  EXPECT_EQ(state().device->email, "Server@B.C");
}

// The input key is not clamped. X25519 clamps the scalar itself, so public_key must give the
// clamped result rather than reject or alter the key first.
TEST(LoginKeys, PublicKeyIsTheClampedX25519OfTheKeyAsDrawn) {
  // RFC 7748 section 6.1: Alice's private key is not clamped as written.
  const char* alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const char* alice_public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  std::uint8_t key[32], expected[32];
  ASSERT_EQ(sodium_hex2bin(key, 32, alice, 64, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(sodium_hex2bin(expected, 32, alice_public, 64, nullptr, nullptr, nullptr), 0);
  const wg::SecretKey secret{std::span<const std::uint8_t, 32>(key)};
  EXPECT_EQ(wg::public_key(secret), std::to_array(expected));
}

// Forget deletes device.json and session.json and replies ok at once; the server is told later by
// a worker whose failure is only logged. With no device it starts no worker. If the worker cannot
// start, the files are still gone and the reply is the retry sentence.
TEST_F(RequestTest, ForgetStopsForgetsAndTellsTheServer) {
  enrol();
  write("session.json", R"("x")");
  load();
  world_->leave_result = fail(Error("timed out"));
  EXPECT_EQ(answer(request::Forget{}), "<ok>");
  EXPECT_FALSE(exists("device.json"));
  EXPECT_FALSE(exists("session.json"));
  EXPECT_FALSE(state().device);
  EXPECT_EQ(run_spawned(), std::vector<std::string>{"leave notice"});
  EXPECT_EQ(calls(), std::vector<std::string>{"leave https://api.test tok-1"});
  EXPECT_NE(log_.take().find("warning could not tell the server this device left: timed out\n"),
            std::string::npos);
  // Without a device nothing is sent.
  EXPECT_EQ(answer(request::Forget{}), "<ok>");
  EXPECT_TRUE(run_spawned().empty());
  // A notice thread that cannot start: logged, and the player gets the retry sentence.
  enrol();
  load();
  world_->refuse_threads = true;
  EXPECT_EQ(answer(request::Forget{}), kRetry);
  EXPECT_FALSE(exists("device.json"));
  EXPECT_NE(log_.take().find("error cannot start the leave notice thread\n"), std::string::npos);
}

TEST_F(RequestTest, WarningsRunningAndLauncher) {
  const auto program = install_game();
  const auto launcher = root_ / "launcher.exe";
  write_text(launcher, "MZ");
  write("paths.json", records::encode_json(GamePaths{{kGame, program.string()}}));
  // A Wine program's path, mapped into its prefix, may still pass through a link.
  std::filesystem::create_directory_symlink(program.parent_path(), root_ / "linked");
  // Two games share the conflict name "FC 온라인". g1 has an existing launcher file; the second
  // game's launcher file is missing, so its launcherUrl is used.
  write("catalog.json", fmt::format(R"({{"version":4,"games":[
          {{"id":"g1","name":"One","match":{{}},"primary":["MapleStory.exe"],
            "launcher":"{}","launcherUrl":"one://",
            "conflicts":[{{"name":"FC 온라인","processes":["fczf.exe","fclauncher.exe"]}},
                         {{"name":"Empty","processes":[]}}]}},
          {{"id":"{}","name":"Two","match":{{}},"primary":["MapleStory.exe"],
            "launcher":"{}","launcherUrl":"two://",
            "conflicts":[{{"name":"FC 온라인","processes":["FCZF.EXE"]}},
                         {{"name":"Other","processes":["other.exe"]}}]}}]}})",
                                    launcher.string(), kGame, (root_ / "missing.exe").string()));
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    std::vector<platform::ProcessEntry> processes;
    std::map<std::uint32_t, std::string> images;
    std::vector<std::string> warnings;
    bool running;
  };
  const std::string exe = program.string();
  // From these rows: conflicts match in any case and each name is listed once; with a wanted game
  // only its conflicts count. A matching name is running when its image path matches without case
  // after links are resolved, or when that path can't be read. A path in the list entry is used
  // when given. Any one matching entry is enough.
  const Case cases[] = {
      {"nothing runs", std::nullopt, {}, {}, {}, false},
      {"conflict in any case, once",
       std::nullopt,
       {{"FcZf.exe", 1}, {"other.exe", 2}},
       {},
       {"FC 온라인", "Other"},
       false},
      {"only the wanted game's conflicts", "g1", {{"other.exe", 2}}, {}, {}, false},
      {"wanted game's conflict",
       kGame,
       {{"fclauncher.exe", 1}, {"other.exe", 2}},
       {},
       {"Other"},
       false},
      {"game from its folder", std::nullopt, {{"maplestory.exe", 5}}, {{5, exe}}, {}, true},
      {"path compared without case",
       std::nullopt,
       {{"MapleStory.exe", 5}},
       {{5, (root_ / "GAMES" / "maplestory.EXE").string()}},
       {},
       true},
      {"game from another folder",
       std::nullopt,
       {{"MapleStory.exe", 5}},
       {{5, "/elsewhere/MapleStory.exe"}},
       {},
       false},
      {"image path unreadable", std::nullopt, {{"MapleStory.exe", 6}}, {}, {}, true},
      {"another folder's game, ended since the list was taken",
       std::nullopt,
       {{"MapleStory.exe", 7, "/elsewhere/MapleStory.exe"}},
       {},
       {},
       false},
      {"this folder's game, as the list saw it",
       std::nullopt,
       {{"MapleStory.exe", 7, exe}},
       {},
       {},
       true},
      {"other folder, then unreadable",
       std::nullopt,
       {{"MapleStory.exe", 5}, {"MapleStory.exe", 6}},
       {{5, "/x/MapleStory.exe"}},
       {},
       true},
      {"name with .exe missing", std::nullopt, {{"MapleStory", 6}}, {}, {}, false},
      {"game whose image path passes through a link",
       std::nullopt,
       {{"MapleStory.exe", 8}},
       {{8, (root_ / "linked" / "MapleStory.exe").string()}},
       {},
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_ / "session.json");
    if (c.wanted) write("session.json", records::encode_json(*c.wanted));
    world_->processes = c.processes;
    world_->images = c.images;
    load();
    const auto s = state();
    EXPECT_EQ(s.warnings, c.warnings) << c.name;
    ASSERT_EQ(s.games.size(), 2u);
    EXPECT_EQ(s.games[0].launcher, launcher.string());
    // g1 has no stored path, so it is neither installed nor running.
    EXPECT_FALSE(s.games[0].installed);
    EXPECT_FALSE(s.games[0].running) << "no exePath, never running";
    EXPECT_EQ(s.games[1].launcher, "two://") << "a missing launcher gives its address";
    EXPECT_EQ(s.games[1].exe_path, exe);
    EXPECT_EQ(s.games[1].running, c.running) << c.name;
  }
}

TEST_F(RequestTest, ProcessSnapshotReusedForTwoSeconds) {
  load();
  const struct {
    Clock::duration step;
    int snapshots;
  } steps[] = {{0s, 1}, {1999ms, 1}, {1ms, 2}, {1s, 2}, {1s, 3}};
  for (const auto& s : steps) {
    advance(s.step);
    state();
    EXPECT_EQ(world_->snapshots, s.snapshots);
  }
}

TEST_F(RequestTest, DriverProbedEveryFiveSecondsAndAfterAnInstallation) {
  world_->driver = std::nullopt;
  load();
  const struct {
    Clock::duration step;
    std::optional<std::string> driver;  // what the driver answers from now on
    int probes;
    // At 4,999 ms the cached "no driver" still stands although the driver now answers; at 5 s it
    // is probed again and found, and at 10 s it is probed again and gone.
    bool installed;
  } steps[] = {
      {0s, std::nullopt, 1, false},
      {4999ms, "3.6.2", 1, false},
      {1ms, "3.6.2", 2, true},
      {5s, std::nullopt, 3, false},
  };
  for (const auto& s : steps) {
    advance(s.step);
    world_->driver = s.driver;
    EXPECT_EQ(state().driver.installed, s.installed);
    EXPECT_EQ(world_->driver_probes, s.probes);
  }
  // An installation empties the cache whatever its outcome: the next state probes again.
  world_->driver = "3.6.2";
  // The request itself finds the driver, although the last cached probe said none, and so starts
  // no worker.
  ASSERT_EQ(answer(request::InstallDriver{}), "<ok>");  // the driver answers: nothing starts
  EXPECT_TRUE(run_spawned().empty());
  world_->driver = std::nullopt;
  ASSERT_EQ(answer(request::InstallDriver{}), "<ok>");
  const int before = world_->driver_probes;
  EXPECT_EQ(run_spawned(), std::vector<std::string>{"driver install"});
  world_->driver = "3.6.2";
  EXPECT_TRUE(state().driver.installed);
  // Less than five seconds have passed, yet the state probes again, because the installation
  // cleared the cache.
  EXPECT_EQ(world_->driver_probes, before + 1);
}

}  // namespace
}  // namespace pomu::service::testing
