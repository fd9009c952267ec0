// Records declared by the JSON rules: fields, defaults, whole texts and maps.

#include "records/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace pomu::records {
namespace {

// Checks the JsonRecord field rules on a small Settings record, and the top-level string and map
// forms used for state files. The JsonRecord<Settings> specialisation pairs each member with its
// JSON key and a rule: required, defaulted or optional. decode_json and encode_json use that one
// list in both directions, writing members in declared order.
constexpr const char* kGame = "maplestory-classic-world";

struct Settings {
  std::string name;
  bool link_assist = true;
  std::optional<std::string> note;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace

template <>
struct JsonRecord<Settings> {
  static constexpr auto fields =
      std::tuple{required("name", &Settings::name), defaulted("linkAssist", &Settings::link_assist),
                 optional("note", &Settings::note)};
};

namespace {

TEST(JsonReading, DefaultsComeFromTheRecordsOwnInitialisers) {
  struct Case {
    std::string input;
    std::optional<Settings> expected;
  };
  const Case cases[] = {
      {R"({"name":"x"})", Settings{"x", true, std::nullopt}},
      {R"({"name":"x","linkAssist":false,"note":"n"})", Settings{"x", false, "n"}},
      {R"({"name":"x","note":null})", Settings{"x", true, std::nullopt}},
      {R"({"name":"x","linkAssist":null})", std::nullopt},
      {R"({"linkAssist":true})", std::nullopt},
  };
  // An absent defaulted key takes the initialiser, so linkAssist stays true. An explicit null on
  // that defaulted field refuses the record, unlike null on the optional note. A missing required
  // name refuses the record too.
  for (const auto& c : cases) {
    auto got = decode_json<Settings>(c.input);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.input;
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << c.input;
    }
  }
  // Writing emits every declared key, with an empty optional written as null rather than left out.
  EXPECT_EQ(encode_json(Settings{"x", false, std::nullopt}),
            R"({"name":"x","linkAssist":false,"note":null})");
}

TEST(JsonReading, TopLevelTextsAndMapsForStateFiles) {
  // A file holding one JSON string, and one holding an object of texts.
  auto id = decode_json<std::string>("\"maplestory-classic-world\"");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kGame);
  EXPECT_EQ(encode_json(std::string("a\"b")), R"("a\"b")");

  using Paths = std::map<std::string, std::string>;
  Paths paths{{"b", "C:\\B\\b.exe"}, {"a", "C:\\A\\a.exe"}};
  // std::map orders its keys, so b, given first, is still written after a. Pretty uses two-space
  // indentation, and each backslash is doubled by escaping.
  EXPECT_EQ(encode_json(paths, JsonForm::Pretty),
            "{\n  \"a\": \"C:\\\\A\\\\a.exe\",\n  \"b\": \"C:\\\\B\\\\b.exe\"\n}");
  auto back = decode_json<Paths>(encode_json(paths));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, paths);
  EXPECT_FALSE(decode_json<Paths>(R"({"a":1})"));
  EXPECT_FALSE(decode_json<Paths>(R"(["a"])"));
  // A repeated key in a map takes the last value, unlike a repeated declared field of a record,
  // which is refused.
  EXPECT_EQ(decode_json<Paths>(R"({"a":"1","a":"2"})").value(), (Paths{{"a", "2"}}));
}

}  // namespace
}  // namespace pomu::records
