// The value tree and its reader.

#include "records/json_value.h"

#include <gtest/gtest.h>

#include "records/json_writer.h"

namespace pomu::records {
namespace {

// Parses an object with a repeated key into the generic tree and checks several things. Every
// member is kept in text order. find returns the first match. Negative and fractional numbers read
// through their own accessors. JsonWriter reproduces the compact input byte for byte.
TEST(JsonReading, GenericTreeKeepsEveryMemberInTextOrder) {
  auto tree = parse_json(R"({"b":1,"a":[true,null,-3,2.5,"x"],"b":{}})");
  ASSERT_TRUE(tree);
  const auto& members = tree->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(tree->find("b")->as_unsigned(), 1u);
  const auto& items = tree->find("a")->as_array();
  EXPECT_EQ(items[2].as_negative(), -3);
  EXPECT_EQ(items[3].to_f64(), 2.5);
  JsonWriter writer;
  writer.value(*tree);
  EXPECT_EQ(writer.text(), R"({"b":1,"a":[true,null,-3,2.5,"x"],"b":{}})");
}

}  // namespace
}  // namespace pomu::records
