/*
 * Tests pretty_host_name's reading of a machine-info file, written case by case into a temporary
 * folder, with shell-like quoting. Also tests that computer_name falls back to the system host
 * name.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"

namespace pomu::platform {
namespace {

namespace fs = std::filesystem;

TEST(ComputerName, PrettyHostNameAsTheShellReadsIt) {
  struct Case {
    const char* file;
    std::optional<std::string> expected;
  };
  // The cases cover double and single quotes, backslash escapes, blanks around key and value, and
  // the last of repeated assignments winning. An empty value, a commented line and a longer key
  // all yield no name.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Mina's Gaming PC\"\n", "Mina's Gaming PC"},
      {"PRETTY_HOSTNAME='게임용 \"PC\"'\n", "게임용 \"PC\""},
      {"PRETTY_HOSTNAME=Desk\\ Top  \n", "Desk Top"},
      {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" \\\\ name\"", "a \"quoted\" \\ name"},
      {"  PRETTY_HOSTNAME = \"spaced\"\n", "spaced"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME_OLD=other\n", std::nullopt},
      {"", std::nullopt},
  };
  const pomu::testing::TempDir temp("pomu-machine-info");
  const fs::path& dir = temp.path();
  for (const auto& c : cases) {
    // Each case truncates and rewrites the same file, so nothing from the previous case remains.
    std::ofstream(dir / "machine-info", std::ios::trunc) << c.file;
    EXPECT_EQ(pretty_host_name(dir / "machine-info"), c.expected) << c.file;
  }
  // A missing file counts as no pretty name rather than as an error.
  EXPECT_EQ(pretty_host_name(dir / "missing"), std::nullopt);
}

TEST(ComputerName, TheHostNameWithoutAPrettyOne) {
  // A pretty name on this machine would be what computer_name returns, so the comparison with
  // gethostname only holds without one.
  if (pretty_host_name("/etc/machine-info")) GTEST_SKIP() << "this machine has a pretty host name";
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // if gethostname truncates it.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(computer_name(), std::optional<std::string>(name));
}

}  // namespace
}  // namespace pomu::platform
