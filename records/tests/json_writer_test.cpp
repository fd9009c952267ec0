// The JSON writer: escapes, invalid UTF-8, float texts.

#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/json_value.h"

namespace pomu::records {
namespace {

// Checks how JsonWriter escapes strings and repairs malformed UTF-8, then the number texts from
// format_f32 and format_f64. These include reading each float text back through parse_json at
// float precision, and null for values that are not finite.
TEST(JsonWriting, EscapesOnlyTheMinimalSet) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  JsonWriter writer;
  writer.string(all_controls + "\"\\/\x7F" + "é게임😀");
  EXPECT_EQ(writer.text(),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7F"
            "é게임😀\"");
}

TEST(JsonWriting, InvalidUtf8BecomesReplacementCharacter) {
  // A program name from the system may hold any bytes; the reply must stay readable.
  JsonWriter writer;
  writer.string(
      "a\xFF"
      "b\xE6\x97"
      "c\xED\xA0\x80"
      "d");
  // A truncated sequence is one replacement; each byte of a surrogate is one.
  EXPECT_EQ(writer.text(),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "d\"");
  // The repaired text must itself pass the strict reader.
  EXPECT_TRUE(parse_json(writer.text()));
}

TEST(JsonWriting, ShortestFloatTextAtTheFieldsPrecision) {
  struct F32Case {
    float value;
    const char* text;
  };
  // Floats print as the shortest text that reads back at single precision, and whole values keep a
  // trailing .0. These cases switch to exponent form at 1e16 and at 1e-6. NaN and both infinities
  // print as null.
  const F32Case f32_cases[] = {
      {0.1f, "0.1"},
      {12.0f, "12.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.5f, "1.5"},
      {-42.25f, "-42.25"},
      {123456789.0f, "123456790.0"},
      {1e16f, "1e16"},
      {0.0001f, "0.0001"},
      {1e-6f, "1e-6"},
      {1.25e-7f, "1.25e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(format_f32(c.value), c.text) << c.value;

  struct F64Case {
    double value;
    const char* text;
  };
  const F64Case f64_cases[] = {
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1000.0, "1000.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // A float widened to double prints every digit double precision needs, so each field must use
  // the formatter of its own precision.
  for (const auto& c : f64_cases) EXPECT_EQ(format_f64(c.value), c.text) << c.value;

  // Every float text reads back as the same value at its precision.
  for (float v : {0.1f, 1.0f / 3.0f, 123456.79f, 9.999999e-5f, 16777217.0f, 3.4028235e38f}) {
    std::string text = format_f32(v);
    auto tree = parse_json(text);
    ASSERT_TRUE(tree) << text;
    // to_f32 must return the identical float; 16777217.0f already rounds to a neighbouring float,
    // so it tests that the printed text leads back to that rounded value.
    EXPECT_EQ(tree->to_f32(), v) << text;
  }
}

TEST(JsonWriting, NonFiniteFloatValueIsWrittenAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  JsonWriter writer;
  // Each floating value carries a source text, yet the writer emits null whenever the number is
  // infinite or NaN.
  writer.value(JsonValue::array(
      {JsonValue::floating(inf, "1e999"), JsonValue::floating(-inf, "-1e999"),
       JsonValue::floating(std::nan(""), "nan"), JsonValue::floating(0.5, "0.5")}));
  EXPECT_EQ(writer.text(), "[null,null,null,0.5]");
}

}  // namespace
}  // namespace pomu::records
