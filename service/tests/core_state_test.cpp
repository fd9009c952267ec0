// The core's state files and catalog as a user meets them: what a start-up makes of the
// files it finds, what each change writes, and which catalog is listed.

#include <sys/stat.h>
#include <unistd.h>

#include "service/logging.h"
#include "service/tests/core_fixture.h"

namespace pomu::service::testing {
namespace {

namespace request = records::request;

// Builds the text of a device.json object from the fixed members below, in their order. It skips
// the member whose key equals `without` and then appends `extra` as given. For example,
// device_json("mtu", R"("mtu":70000)") keeps every other member and ends with ,"mtu":70000, so the
// key is still there but holds a new value. A `without` that matches no key keeps all members.
std::string device_json(std::string_view without, std::string_view extra = "") {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"name", R"("desk")"},
      {"deviceId", R"("dev-1")"},
      {"token", R"("tok-1")"},
      {"privateKey", R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"},
      {"presharedKey", R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"},
      {"serverPublicKey", R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"},
      {"address", R"("10.8.3.17")"},
      {"dns", R"("10.8.3.1")"},
      {"mtu", "1420"},
      {"keepalive", "25"},
      {"endpoint", R"("relay.test:51820")"},
      {"api", R"("https://api.test")"},
      {"email", R"("a@b.c")"},
  };
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (key == without) continue;
    // Until a member is added the text is just "{" (size 1), so every member but the first gets a
    // comma in front of it.
    if (text.size() > 1) text += ",";
    text += fmt::format(R"("{}":{})", key, value);
  }
  // `extra` is appended unchecked, so it can repeat a key that is already present (as the
  // duplicate "token" case does).
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// With no data directory at all, load must create it and start from defaults: no device, no
// session and no error, link assist on, one built-in game and the driver reported as installed at
// 3.6.2.
TEST_F(CoreTest, NoDataDirectoryStartsWithEveryDefault) {
  load();
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  const auto s = state();
  EXPECT_FALSE(s.device);
  EXPECT_TRUE(s.link_assist);
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.service_version, "0.1.0");
  ASSERT_EQ(s.games.size(), 1u);
  EXPECT_EQ(s.games[0].id, "maplestory-classic-world");
  EXPECT_EQ(s.games[0].launcher, "nxl://") << "the launcher program is not on this machine";
  EXPECT_TRUE(s.driver.installed);
  EXPECT_EQ(s.driver.version, "3.6.2");
}

// Each case writes device.json, reloads and checks whether a device comes out. `email` holds a
// value when the file must be accepted and that value is the email expected; nullopt when the file
// must be refused.
TEST_F(CoreTest, DeviceFileReadOrDefault) {
  struct Case {
    std::string text;
    std::optional<std::string> email;  // absent: no device
  };
  // Accepted: a full file, one without email (read as an empty email), and one with an unknown
  // extra member. Refused: no api, an mtu of 70000, an mtu given as a string, a second token key,
  // text after the closing brace, a leading 0xff byte that breaks UTF-8, and an empty file.
  const Case cases[] = {
      {device_json(""), "a@b.c"},
      {device_json("email"), ""},
      {device_json("", R"("unknown":[1,2])"), "a@b.c"},
      {device_json("api"), std::nullopt},
      {device_json("mtu", R"("mtu":70000)"), std::nullopt},
      {device_json("mtu", R"("mtu":"1420")"), std::nullopt},
      {device_json("", R"("token":"again")"), std::nullopt},
      {device_json("") + "x", std::nullopt},
      {"\xff" + device_json(""), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write("device.json", c.text);
    load();
    const auto s = state();
    ASSERT_EQ(s.device.has_value(), c.email.has_value()) << c.text;
    if (c.email) {
      EXPECT_EQ(s.device->email, *c.email);
      EXPECT_EQ(s.device->name, "desk");
      EXPECT_EQ(s.device->address, "10.8.3.17");
      // The device's node is taken from the file's endpoint member.
      EXPECT_EQ(s.device->node, "relay.test:51820");
    }
    // The file is compared byte for byte after load, so load never rewrites, repairs or deletes
    // device.json, even when it refuses it.
    EXPECT_EQ(read("device.json"), c.text) << "an unusable file is left as it is";
  }
}

// Only a boolean false turns link assist off. An empty object, null, 0, unparseable text or a
// repeated key all leave the default, on.
TEST_F(CoreTest, SettingsFileGivesLinkAssist) {
  struct Case {
    std::string text;
    bool on;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"linkAssist":false})", false},
      {R"({"linkAssist":true})", true},
      {R"({"linkAssist":null})", true},
      {R"({"linkAssist":0})", true},
      {"not json", true},
      {R"({"linkAssist":false,"linkAssist":false})", true},
  };
  for (const auto& c : cases) {
    write("settings.json", c.text);
    load();
    EXPECT_EQ(state().link_assist, c.on) << c.text;
  }
}

// The change is written as compact JSON with no spaces. The final reload shows that the value
// comes back from the file and not from memory.
TEST_F(CoreTest, SetLinkAssistWritesTheCompactFile) {
  load();
  EXPECT_EQ(answer(request::SetLinkAssist{false}), "<ok>");
  EXPECT_EQ(read("settings.json"), R"({"linkAssist":false})");
  EXPECT_FALSE(state().link_assist);
  EXPECT_EQ(answer(request::SetLinkAssist{true}), "<ok>");
  EXPECT_EQ(read("settings.json"), R"({"linkAssist":true})");
  load();
  EXPECT_TRUE(state().link_assist);
}

// session.json must hold one JSON string naming the game. Whitespace around it is allowed; a bare
// word, an array or two strings are not. The two expected answers differ, so the reply to
// SetGamePath with "/" shows whether the wanted-game check ran before the check of the folder.
TEST_F(CoreTest, WantedGameFromSessionFile) {
  // A wanted game shows in what setGamePath answers: the folder cannot change during it.
  struct Case {
    std::string text;
    bool wanted;
  };
  const Case cases[] = {
      {R"("maplestory-classic-world")", true},
      {" \"maplestory-classic-world\"\n", true},
      {"maplestory-classic-world", false},
      {R"(["maplestory-classic-world"])", false},
      {R"("a" "b")", false},
  };
  for (const auto& c : cases) {
    write("session.json", c.text);
    load();
    EXPECT_EQ(answer(request::SetGamePath{"maplestory-classic-world", "/"}),
              c.wanted ? "연결을 끊은 뒤에 바꿀 수 있어요."
                       : "드라이브 전체가 아니라\n게임이 설치된 폴더를 골라 주세요.")
        << c.text;
  }
}

// A game counts as installed only when paths.json maps its id to a file that exists. A missing
// file, a directory (root_ itself), a JSON that is not an object, or a value that is not a string
// leaves it uninstalled, with no exe_path.
TEST_F(CoreTest, GamePathsFileReadOrEmpty) {
  const auto program = root_ / "games" / "MapleStory.exe";
  // The program file must exist on disk because the installed flag follows from it.
  write_text(program, "MZ");
  struct Case {
    std::string text;
    bool installed;
  };
  const Case cases[] = {
      {fmt::format(R"({{"maplestory-classic-world":"{}"}})", program.string()), true},
      {fmt::format(R"({{"maplestory-classic-world":"{}"}})", (root_ / "gone.exe").string()), false},
      {fmt::format(R"({{"maplestory-classic-world":"{}"}})", root_.string()), false},
      {"[]", false},
      {R"("x")", false},
      {R"({"maplestory-classic-world":5})", false},
  };
  for (const auto& c : cases) {
    write("paths.json", c.text);
    load();
    const auto s = state();
    ASSERT_EQ(s.games.size(), 1u);
    EXPECT_EQ(s.games[0].installed, c.installed) << c.text;
    EXPECT_EQ(s.games[0].exe_path.has_value(), c.installed) << c.text;
  }
}

// A catalog like the built-in one under another id, with the version given.
std::string catalog_text(std::string_view id, std::string_view version_member) {
  // `version_member` is spliced in before "games" together with its own trailing comma, so passing
  // "" leaves out the version entirely. Doubled braces are fmt's escape for literal braces.
  return fmt::format(
      R"({{{}"games":[{{"id":"{}","name":"Game","match":{{"processes":["game.exe"]}},)"
      R"("primary":["game.exe"]}}]}})",
      version_member, id);
}

// The stored catalog replaces the built-in one only when its version is a whole number that wins
// the comparison: 3 loses and 4 wins. 18446744073709551615 (2^64-1) is still accepted, while one
// more overflows and is refused. A missing version, a string, a negative, 5.0, a game lacking
// fields, and text that is not JSON all keep the built-in catalog.
TEST_F(CoreTest, CatalogChoiceByVersion) {
  struct Case {
    std::string text;
    std::string listed;
  };
  const std::string builtin = "maplestory-classic-world";
  const Case cases[] = {
      {catalog_text("stored", R"("version":3,)"), builtin},
      {catalog_text("stored", R"("version":4,)"), "stored"},
      {catalog_text("stored", R"("version":18446744073709551615,)"), "stored"},
      {catalog_text("stored", R"("version":18446744073709551616,)"), builtin},
      {catalog_text("stored", ""), builtin},
      {catalog_text("stored", R"("version":"5",)"), builtin},
      {catalog_text("stored", R"("version":-1,)"), builtin},
      {catalog_text("stored", R"("version":5.0,)"), builtin},
      {R"({"version":5,"games":[{"id":"faulty"}]})", builtin},
      {"not json", builtin},
  };
  for (const auto& c : cases) {
    write("catalog.json", c.text);
    load();
    const auto s = state();
    ASSERT_EQ(s.games.size(), 1u) << c.text;
    EXPECT_EQ(s.games[0].id, c.listed) << c.text;
  }
}

// POMU_CATALOG is honoured only when load runs in console mode. It then wins even with version 1
// over a stored version 9, so the override skips the version comparison. A readable override with
// a faulty game lists the built-in catalog, not the stored one. An override that cannot be read
// (not UTF-8, or missing) falls back to the usual choice, which here is the stored catalog.
TEST_F(CoreTest, CatalogOverrideOnlyInConsoleMode) {
  // Version 9 makes the stored catalog win the usual choice, so each result shows which rule
  // applied.
  write("catalog.json", catalog_text("stored", R"("version":9,)"));
  const auto override_file = root_ / "override.json";
  struct Case {
    bool console;
    std::string override_text;
    std::string listed;
  };
  const Case cases[] = {
      {false, catalog_text("override", R"("version":1,)"), "stored"},
      {true, catalog_text("override", R"("version":1,)"), "override"},
      {true, R"({"games":[{"id":"faulty"}]})", "maplestory-classic-world"},
      // A file that is no UTF-8 text cannot be read as one: the usual choice applies.
      {true, catalog_text("override\xff", R"("version":1,)"), "stored"},
  };
  for (const auto& c : cases) {
    write_text(override_file, c.override_text);
    ::setenv("POMU_CATALOG", override_file.c_str(), 1);
    // The variable is set only around load, so load is where it is read.
    load(c.console);
    ::unsetenv("POMU_CATALOG");
    const auto s = state();
    ASSERT_EQ(s.games.size(), 1u);
    EXPECT_EQ(s.games[0].id, c.listed) << c.console << " " << c.override_text;
  }
  // An override file that cannot be read leaves the usual choice.
  ::setenv("POMU_CATALOG", (root_ / "missing.json").c_str(), 1);
  load(true);
  ::unsetenv("POMU_CATALOG");
  EXPECT_EQ(state().games.at(0).id, "stored");
}

// RefreshCatalog always answers <ok>, and failures only go to the log. Without a device nothing is
// fetched. With one, a fetch error is logged at debug and an invalid body at warning, and neither
// writes catalog.json. A valid download is stored whatever its version, but it is listed only if
// its version wins (v5 is listed; v2 is stored while the built-in one stays listed).
TEST_F(CoreTest, RefreshCatalogStoresAndUsesAValidDownload) {
  load();
  // Without a device nothing is asked and nothing logged.
  EXPECT_EQ(answer(request::RefreshCatalog{}), "<ok>");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log_.take(), "");

  write("device.json", device_json(""));
  load();
  struct Case {
    Result<std::string> reply;
    std::string stored;  // catalog.json afterwards
    std::string listed;
    std::string log;
  };
  const std::string v5 = catalog_text("fresh", R"("version":5,)");
  const std::string v2 = catalog_text("old", R"("version":2,)");
  const Case cases[] = {
      {fail(Error("timed out", {"connect"})), "", "maplestory-classic-world",
       "debug catalog refresh failed: timed out: connect\n"},
      {std::string(R"({"games":5})"), "", "maplestory-classic-world",
       "warning server sent an invalid catalog\n"},
      {v5, v5, "fresh", ""},
      {v2, v2, "maplestory-classic-world", ""},
  };
  for (const auto& c : cases) {
    // Removing the file first means catalog.json afterwards holds only what this refresh wrote.
    std::filesystem::remove(data_ / "catalog.json");
    world_->catalog_result = c.reply;
    EXPECT_EQ(answer(request::RefreshCatalog{}), "<ok>");
    // The request uses the api and token from device.json.
    EXPECT_EQ(calls(), std::vector<std::string>{"catalog https://api.test tok-1"});
    EXPECT_EQ(exists("catalog.json") ? read("catalog.json") : "", c.stored);
    EXPECT_EQ(state().games.at(0).id, c.listed);
    EXPECT_EQ(log_.take(), c.log);
  }
}

// After load, the leftover half-written temp file is gone, and each change replaces its file
// whole. paths.json is written indented by two spaces, unlike the compact settings.json. The
// directory must be 0700, and every file in it 0600 and owned by the effective user.
TEST_F(CoreTest, StateFilesAreReplacedWholeAndOwnedAlone) {
  write(".device.json.4242-0.tmp", "{\"name\":");  // a crash half-way through a write
  load();
  const auto program = root_ / "games" / "MapleStory.exe";
  write_text(program, "MZ");
  // SetGamePath is given the folder, and the stored path is the program file found inside it.
  ASSERT_EQ(answer(request::SetGamePath{"maplestory-classic-world", program.parent_path()}),
            "<ok>");
  ASSERT_EQ(answer(request::SetLinkAssist{false}), "<ok>");
  EXPECT_EQ(read("paths.json"),
            fmt::format("{{\n  \"maplestory-classic-world\": \"{}\"\n}}", program.string()));
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    names.push_back(entry.path().filename());
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"paths.json", "settings.json"}))
      << "no temporary file is left behind";
}

TEST_F(CoreTest, DirectoryIsTakenOverAtStart) {
  write("device.json", device_json(""));
  std::filesystem::permissions(data_, std::filesystem::perms(0755));
  std::filesystem::permissions(data_ / "device.json", std::filesystem::perms(0644));
  load();
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data_ / "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// When the data directory is a symlink, load reads nothing through it, a change fails with the
// generic error text, and the error is logged. The link target's files, and the modes of the
// target and its device.json, stay exactly as they were.
TEST_F(CoreTest, SymlinkedDataDirectoryIsRefusedAndItsTargetLeftAlone) {
  const auto elsewhere = root_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
  write_text(elsewhere / "device.json", device_json(""));
  std::filesystem::permissions(elsewhere / "device.json", std::filesystem::perms(0644));
  std::filesystem::create_directory_symlink(elsewhere, data_);

  load();
  EXPECT_FALSE(state().device) << "nothing is read through the link";
  EXPECT_EQ(answer(request::SetLinkAssist{false}),
            "문제가 생겼어요.\n잠시 뒤에 다시 시도해 주세요.");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "settings.json"));
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((elsewhere / "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto logged = log_.take();
  EXPECT_NE(logged.find("error not using the data directory: " + data_.string() +
                        " is not a real directory\n"),
            std::string::npos)
      << logged;
}

// Every name here is a symlink to an outside file. device.json is not read through the link, the
// log opener refuses service.log, and writing settings.json swaps the link for a regular file
// while the outside file keeps its text.
TEST_F(CoreTest, LinksInsideTheDirectoryAreNeverFollowed) {
  const auto victim = root_ / "victim";
  write_text(victim, "precious\n");
  std::filesystem::create_directories(data_);
  for (const char* name : {"service.log", "device.json", "settings.json"}) {
    std::filesystem::create_symlink(victim, data_ / name);
  }
  load();
  EXPECT_FALSE(state().device);
  // Appending to the log refuses the link.
  auto dir = DataDir::open(data_);
  auto log_file = open_log_file(dir);
  EXPECT_FALSE(log_file);
  // A state file written over a link replaces the link, not its target.
  EXPECT_EQ(answer(request::SetLinkAssist{false}), "<ok>");
  EXPECT_EQ(read_text(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(data_ / "settings.json"));
  EXPECT_EQ(read("settings.json"), R"({"linkAssist":false})");
}

// catalog.json and service.log share an inode with an outside file. The take-over must not chmod
// that shared inode (its 0644 stays), and the log must not be opened for appending, so the outside
// text stays unchanged.
TEST_F(CoreTest, HardLinkedFilesAreLeftAloneAndNotAppendedTo) {
  const auto victim = root_ / "victim";
  write_text(victim, "precious\n");
  std::filesystem::permissions(victim, std::filesystem::perms(0644));
  std::filesystem::create_directories(data_);
  std::filesystem::create_hard_link(victim, data_ / "catalog.json");
  std::filesystem::create_hard_link(victim, data_ / "service.log");
  load();
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the take-over does not change the other file";
  auto dir = DataDir::open(data_);
  EXPECT_FALSE(open_log_file(dir));
  EXPECT_EQ(read_text(victim), "precious\n");
}

}  // namespace
}  // namespace pomu::service::testing
