/*
 * Checks that Error stacks context messages over a root message, that the plain format shows only
 * the outermost while the alternate {:#} form shows the whole chain, and that fail() travels as
 * the error of a Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace pomu {
namespace {

TEST(Error, PlainFormatShowsOutermostMessageAlternateShowsChain) {
  Error error = Error("connection reset").context("cannot read the reply").context("ctl failed");
  EXPECT_EQ(fmt::format("{}", error), "ctl failed");
  EXPECT_EQ(fmt::format("{:#}", error), "ctl failed: cannot read the reply: connection reset");
  // causes() holds the inner messages, outermost first, without the top one.
  ASSERT_EQ(error.causes().size(), 2u);
  EXPECT_EQ(error.causes()[0], "cannot read the reply");
}

TEST(Error, TravelsAsResultValue) {
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return fail("negative");
    return x * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().message(), "negative");
}

TEST(Error, OsErrorCarriesSystemMessageAndNumber) {
  EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pomu
