// Game catalog: reading rules with defaults, and the built-in catalog.

#include "records/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace pomu::records {
namespace {

// Checks parse_catalog against whole catalog texts, then checks what an accepted game reads as,
// and that the built-in catalog text passes the same reader with its expected values and layout.
// with_game wraps game objects, given as raw JSON text, in a top-level object with a version and a
// games array, so each case varies only the game part. Acceptance is all or nothing: one faulty
// game refuses the whole catalog, while unknown members of any shape are skipped. The built-in
// test also reads the text as a generic tree through parse_json, which keeps the member order and
// layout that the typed reader drops.
std::string with_game(std::string_view game) {
  return R"({"version":4,"games":[)" + std::string(game) + "]}";
}

TEST(CatalogReading, AcceptsAndRefusesWhole) {
  const std::string minimal = R"({"id":"a","name":"A","match":{}})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // How to read the table: games must be an array, and each game needs id, name and an object
  // match. Publisher, regionLabel, primary, conflicts and match.paths refuse null, while launcher
  // and image accept null. Each conflict needs both name and processes. A repeated declared key
  // such as id or paths refuses the text, but a repeated undeclared key such as notes does not.
  const Case cases[] = {
      {R"({"games":[]})", true},
      {R"({})", false},
      {R"({"version":4})", false},
      {R"({"games":null})", false},
      {R"({"games":{}})", false},
      {with_game(minimal), true},
      {with_game(R"({"id":"a","name":"A"})"), false},
      {with_game(R"({"name":"A","match":{}})"), false},
      {with_game(R"({"id":"a","match":{}})"), false},
      {with_game(R"({"id":"a","name":"A","match":null})"), false},
      {with_game(R"({"id":"a","name":"A","match":[]})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"publisher":null})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"regionLabel":null})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"primary":null})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"conflicts":null})"), false},
      {with_game(R"({"id":"a","name":"A","match":{"paths":null}})"), false},
      {with_game(R"({"id":"a","name":"A","match":{"processes":"x.exe"}})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"launcher":null,"image":null})"), true},
      {with_game(R"({"id":"a","name":"A","match":{},"launcher":7})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"conflicts":[{"name":"x"}]})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"conflicts":[{"processes":[]}]})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"conflicts":[{"name":"x","processes":[]}]})"),
       true},
      {with_game(R"({"id":"a","name":"A","match":{},"id":"b"})"), false},
      {with_game(R"({"id":"a","name":"A","match":{"paths":[],"paths":[]}})"), false},
      {with_game(R"({"id":"a","name":"A","match":{},"primary":[1]})"), false},
      // Ignored members of any content.
      {R"({"version":"x","updated":[1,{"a":null}],"games":[],"games2":null})", true},
      {with_game(R"({"id":"a","name":"A","match":{},"notes":{"x":[{"y":null}]},"notes":1})"), true},
      // A second, faulty game after a valid one.
      {with_game(minimal + R"(,{"id":"b","name":"B","match":{},"publisher":null})"), false},
      {"\xEF\xBB\xBF"
       R"({"games":[]})",
       false},
      {" \r\n\t"
       R"({"games":[]})"
       "\n\n",
       true},
      {R"({"games":[]} x)", false},
  };
  // The failure message prints the reader's own error, so an unexpected refusal shows which rule
  // fired.
  for (const auto& c : cases) {
    auto got = parse_catalog(c.text);
    EXPECT_EQ(got.has_value(), c.accepted)
        << c.text << " -> " << (got ? "accepted" : got.error().message);
  }
}

// With only the three required keys present, every other field must equal what a
// default-constructed Game holds.
TEST(CatalogReading, MissingKeysReadAsDefaultsOrAbsent) {
  auto got = parse_catalog(with_game(R"({"id":"a","name":"A","match":{}})"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->games.size(), 1u);
  Game expected;
  expected.id = "a";
  expected.name = "A";
  EXPECT_EQ(got->games[0], expected);
}

// The reader keeps both games with the same id, in text order. The first game lists its members in
// reverse and its match members swapped, yet its match compares equal to the second game's.
TEST(CatalogReading, MemberOrderDoesNotMatterAndDuplicateIdsAreKept) {
  auto got = parse_catalog(
      with_game(R"({"conflicts":[{"processes":["X.exe"],"name":"X"}],"match":{"paths":["C:\\G"],)"
                R"("processes":["g.exe"]},"launcherUrl":"nxl://","name":"A","id":"a"},)"
                R"({"id":"a","name":"A2","match":{"processes":["g.exe"],"paths":["C:\\G"]}})"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->games.size(), 2u);
  EXPECT_EQ(got->games[0].match, got->games[1].match);
  EXPECT_EQ(got->games[0].match.paths[0], "C:\\G");
  EXPECT_EQ(got->games[0].launcher_url, "nxl://");
  // A Conflict is built as name then processes, whatever order those members had in the text.
  EXPECT_EQ(got->games[0].conflicts, (std::vector<Conflict>{{"X", {"X.exe"}}}));
  EXPECT_EQ(got->games[1].name, "A2");
}

// Every field of the single built-in game is pinned here, so an edit to the embedded catalog must
// update these expectations.
TEST(BuiltinCatalog, PassesTheReaderWithItsValues) {
  std::string_view text = builtin_catalog_text();
  auto got = parse_catalog(text);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->games.size(), 1u);
  const Game& g = got->games[0];
  EXPECT_EQ(g.id, "maplestory-classic-world");
  EXPECT_EQ(g.name, "Global MapleStory Classic World");
  EXPECT_EQ(g.publisher, "NEXON");
  EXPECT_EQ(g.region_label, "미국 서버");
  EXPECT_EQ(g.launcher, "C:\\Program Files (x86)\\Nexon\\Nexon Launcher\\nexon_launcher.exe");
  EXPECT_EQ(g.launcher_url, "nxl://");
  EXPECT_EQ(g.install_hint, "C:\\Nexon\\Library\\maplestorycw");
  EXPECT_EQ(g.primary, std::vector<std::string>{"MapleStory.exe"});
  EXPECT_EQ(g.match.paths,
            (std::vector<std::string>{"C:\\Program Files (x86)\\Nexon", "C:\\ProgramData\\Nexon"}));
  EXPECT_EQ(g.match.processes, (std::vector<std::string>{"MapleStory.exe", "nexon_client.exe",
                                                         "nexon_runtime.exe", "nexon_launcher.exe",
                                                         "NexonLauncher64.exe", "NGService.exe"}));
  EXPECT_EQ(g.conflicts, (std::vector<Conflict>{{"FC 온라인", {"fczf.exe", "fclauncher.exe"}}}));
  ASSERT_TRUE(g.image);
  // The image must sit under kGameImageOrigin followed by a slash, and the origin itself must use
  // the https scheme.
  EXPECT_TRUE(g.image->starts_with(std::string(kGameImageOrigin) + "/")) << *g.image;
  EXPECT_TRUE(kGameImageOrigin.starts_with("https://"));

  // Top-level members in order, two-space layout, six notes.
  auto tree = parse_json(text);
  // parse_json keeps members in text order, so the checks below see the file as written rather
  // than as the typed record.
  ASSERT_TRUE(tree);
  const auto& top = tree->as_object();
  // Exactly three top-level members, in this order: version as unsigned 4, an updated string, then
  // games.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].key, "version");
  EXPECT_EQ(top[0].value.as_unsigned(), 4u);
  EXPECT_EQ(top[1].key, "updated");
  EXPECT_EQ(top[1].value.as_string(), "2026-11-08");
  EXPECT_EQ(top[2].key, "games");
  const JsonValue& game = top[2].value.as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& m : game.as_object()) keys.push_back(m.key);
  // The game's keys must appear in this fixed order, and notes, which the typed reader ignores,
  // must still hold six members.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "publisher", "regionLabel", "launcher",
                                            "launcherUrl", "installHint", "image", "primary",
                                            "match", "conflicts", "notes"}));
  EXPECT_EQ(game.find("match")->as_object().at(0).key, "paths");
  EXPECT_EQ(game.find("notes")->as_object().size(), 6u);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 4,\n  \"updated\""));
}

}  // namespace
}  // namespace pomu::records
