/*
 * Tests decode_prefs and encode_prefs on JSON text and PrefStore on a temporary folder. Decoding
 * takes defaults for missing keys and ignores unknown ones, but refuses the whole text on any bad
 * value. Encoding writes four keys in a fixed order, and the store reads prefs.json on load and
 * writes it on each change.
 */
#include "client/prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/temp_dir.h"

using namespace pomu::client;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so line endings are compared exactly.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(PrefsReading, MissingKeysTakeDefaultsAndBadValuesRefuseTheWhole) {
  struct Case {
    std::string_view text;
    std::optional<Prefs> expected;  // none: refused
  };
  const Prefs defaults;
  // Prefs fields are, in order, close action, notifications, stop when game exits and tray hint
  // shown, as the encoded keys show. Enum values are case-sensitive. A null, a wrong type, a
  // repeated key, text after the object, a non-object and empty text are each refused.
  const Case cases[] = {
      {"{}", defaults},
      {R"({"closeAction":"tray"})", Prefs{CloseAction::Tray, true, false, false}},
      {R"({"stopWhenGameExits":true,"somethingElse":[1,2]})",
       Prefs{CloseAction::Ask, true, true, false}},
      {R"({"trayHintShown":true,"notifications":false,"closeAction":"quit"})",
       Prefs{CloseAction::Quit, false, false, true}},
      {R"({"closeAction":"Tray"})", std::nullopt},
      {R"({"notifications":null})", std::nullopt},
      {R"({"notifications":"no"})", std::nullopt},
      {R"({"notifications":true,"notifications":false})", std::nullopt},
      {R"({"closeAction":"ask"} x)", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_prefs(c.text);
    if (c.expected) {
      // read.error() is streamed only when the assertion fails, that is, when read holds an error.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

TEST(PrefsWriting, FileIsSixLinesInDeclaredOrderWithoutFinalLineFeed) {
  // The pretty form indents by two spaces and ends at the closing brace with no line feed; the
  // compact form has no spaces at all.
  EXPECT_EQ(
      encode_prefs(Prefs{CloseAction::Tray, false, true, false}, pomu::records::JsonForm::Pretty),
      "{\n"
      "  \"closeAction\": \"tray\",\n"
      "  \"notifications\": false,\n"
      "  \"stopWhenGameExits\": true,\n"
      "  \"trayHintShown\": false\n"
      "}");
  EXPECT_EQ(
      encode_prefs(Prefs{}, pomu::records::JsonForm::Compact),
      R"({"closeAction":"ask","notifications":true,"stopWhenGameExits":false,"trayHintShown":false})");
}

TEST(PrefStore, NoFileMeansDefaultsAndNothingIsCreatedUntilTheFirstChange) {
  pomu::testing::TempDir dir{"pomu-client"};
  fs::path folder = dir.path() / "config" / "gg.pomu.app";
  PrefStore store;
  // Loading from a folder that does not exist leaves the defaults and creates nothing; the first
  // set creates the folder path and writes prefs.json in pretty form.
  store.load(folder);
  EXPECT_EQ(store.get(), Prefs{});
  EXPECT_FALSE(fs::exists(folder));

  Prefs changed{CloseAction::Quit, false, true, false};
  store.set(changed);
  EXPECT_EQ(read_file(folder / "prefs.json"),
            encode_prefs(changed, pomu::records::JsonForm::Pretty));

  // A second store reads back what the first one wrote.
  PrefStore again;
  again.load(folder);
  EXPECT_EQ(again.get(), changed);
}

TEST(PrefStore, BadFileIsIgnoredWholeAndUnknownKeysAreDroppedAtTheNextSave) {
  pomu::testing::TempDir dir{"pomu-client"};
  PrefStore store;
  write_file(dir.path() / "prefs.json", R"({"closeAction":"tray","notifications":null})");
  // A null value makes the whole file ignored, so even the valid closeAction is not taken.
  store.load(dir.path());
  EXPECT_EQ(store.get(), Prefs{});

  write_file(dir.path() / "prefs.json", R"({"stopWhenGameExits":true,"extra":1})");
  store.load(dir.path());
  EXPECT_EQ(store.get(), (Prefs{CloseAction::Ask, true, true, false}));
  // mark_tray_hint_shown returns the previous value: false on the first call, which also saves the
  // file, then true.
  EXPECT_FALSE(store.mark_tray_hint_shown());
  EXPECT_TRUE(store.mark_tray_hint_shown());
  EXPECT_EQ(read_file(dir.path() / "prefs.json").find("extra"), std::string::npos);
  EXPECT_NE(read_file(dir.path() / "prefs.json").find("\"trayHintShown\": true"),
            std::string::npos);
}

TEST(PrefStore, UnwritableFileKeepsTheNewValuesInMemory) {
  pomu::testing::TempDir dir{"pomu-client"};
  // A folder where the file should be: every write fails.
  fs::create_directories(dir.path() / "prefs.json");
  PrefStore store;
  store.load(dir.path());
  Prefs changed{CloseAction::Tray, false, false, true};
  // set does not report the failed write, and get still returns the new values.
  store.set(changed);
  EXPECT_EQ(store.get(), changed);
}
