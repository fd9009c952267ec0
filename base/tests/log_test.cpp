/*
 * Checks the log module in three parts. First, how Filter turns a comma-separated directive list
 * into a level for each target. Second, the text form of each line. Third, the file output that
 * to_file switches on and to_stderr switches off, with POMU_LOG and POMU_LOG_STYLE set before the
 * switch.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace pomu::log {
namespace {

using spdlog::level::level_enum;

// An unset or empty filter gives info, and a bare level, in any case, applies to every target.
// target=level covers that target and its :: sub-targets. The longest covering target wins in any
// order, and of two equal ones the later wins. A target with no level means trace, and spaces
// after commas are allowed.
TEST(LogFilter, DirectivesPickTheLongestCoveringTarget) {
  struct Case {
    std::optional<std::string_view> filter;
    std::string_view target;
    level_enum expected;
  };
  const Case cases[] = {
      {std::nullopt, "pomu_service", spdlog::level::info},
      {"", "pomu_service", spdlog::level::info},
      {"debug", "pomu_engine::wg", spdlog::level::debug},
      {"WARN", "pomu_service", spdlog::level::warn},
      {"pomu_engine=debug", "pomu_engine::engine", spdlog::level::debug},
      {"pomu_engine=debug", "pomu_engine", spdlog::level::debug},
      // Targets no directive names log nothing unless a bare level is given.
      {"pomu_engine=debug", "pomu_service", spdlog::level::off},
      {"warn,pomu_engine=debug", "pomu_service", spdlog::level::warn},
      // Sub-targets, not plain prefixes: pomu_engine does not cover pomu_engineering.
      {"info,pomu_engine=trace", "pomu_engineering", spdlog::level::info},
      {"pomu_service=error, pomu_service::api=debug", "pomu_service::api", spdlog::level::debug},
      {"pomu_service=error, pomu_service::api=debug", "pomu_service::core", spdlog::level::err},
      {"pomu_service::api=debug,pomu_service=error", "pomu_service::api", spdlog::level::debug},
      {"pomu_engine=debug,pomu_engine=error", "pomu_engine::wg", spdlog::level::err},
      {"pomu_engine", "pomu_engine::wg", spdlog::level::trace},
      {"info,pomu_engine=off", "pomu_engine::wg", spdlog::level::off},
      // Malformed directives are skipped.
      {"info,pomu_engine=loud,=debug", "pomu_engine", spdlog::level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected)
        << "filter " << c.filter.value_or("<unset>") << ", target " << c.target;
  }
}

// A fixed time lets the expected lines spell the stamp out exactly.
spdlog::details::log_msg message(level_enum level, std::string_view target, std::string_view text) {
  // 2025-03-01T12:00:00Z plus 0.75 s, which the line drops.
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1740830400)) +
                    std::chrono::milliseconds(750);
  return spdlog::details::log_msg(time, spdlog::source_loc{}, target, level, text);
}

// Each line is a bracket, the UTC time to the second with a Z, the level padded to five
// characters, the target and a closing bracket, then the text. Each further line of the text is
// indented by four spaces, and the line ends in a newline. With colour, only the level name is
// wrapped in red and reset escapes.
TEST(LogLine, MatchesTheServiceLogForm) {
  struct Case {
    level_enum level;
    std::string_view target;
    std::string_view text;
    bool colour;
    std::string_view expected;
  };
  const Case cases[] = {
      {spdlog::level::info, "pomu_service", "pipe server started", false,
       "[2025-03-01T12:00:00Z INFO  pomu_service] pipe server started\n"},
      {spdlog::level::warn, "pomu_service::core", "x", false,
       "[2025-03-01T12:00:00Z WARN  pomu_service::core] x\n"},
      {spdlog::level::err, "pomu_engine::wg", "a\nb\nc", false,
       "[2025-03-01T12:00:00Z ERROR pomu_engine::wg] a\n    b\n    c\n"},
      {spdlog::level::debug, "pomu_service::dns", "", false,
       "[2025-03-01T12:00:00Z DEBUG pomu_service::dns] \n"},
      {spdlog::level::trace, "t", "m", false, "[2025-03-01T12:00:00Z TRACE t] m\n"},
      {spdlog::level::err, "t", "m", true, "[2025-03-01T12:00:00Z \x1b[31mERROR\x1b[0m t] m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(message(c.level, c.target, c.text), c.colour), c.expected)
        << "message " << c.text;
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  // The directory name carries the run's seed and the test's name, so the fixture's tests do not
  // share a directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pomu-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Output target and environment are process state, so each test puts stderr back and clears
    // both variables before the directory goes.
    to_stderr();
    unsetenv("POMU_LOG");
    unsetenv("POMU_LOG_STYLE");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(LogFileTest, FilterAppliesToLoggersMadeBeforeAndAfterTheSwitch) {
  // This logger exists before POMU_LOG is set and before the switch, and the test shows that both
  // still reach it.
  auto early = get("pomu_engine::engine");
  setenv("POMU_LOG", "pomu_engine=debug,pomu_service=warn", 1);
  const auto path = dir_ / "service.log";
  ASSERT_TRUE(to_file(path).has_value());

  early->debug("early logger\nsecond line");
  get("pomu_service")->info("below the filter");
  get("pomu_service::core")->error("kept {}", 7);
  get("unnamed")->error("no directive names me");

  const std::string text = read_all(path);
  // Only two lines may appear. The engine's debug passes its directive and the service's info
  // falls under warn. The core sub-target's error passes through pomu_service, and the unnamed
  // target is off for lack of a bare level. regex_match needs the whole file to match.
  const std::regex expected(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DEBUG pomu_engine::engine\] early logger\n    second line\n)"
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR pomu_service::core\] kept 7\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, FileGetsColourOnlyWhenForced) {
  struct Case {
    const char* style;
    bool coloured;
  };
  // Only the forced style writes colour escapes into a file.
  const Case cases[] = {{nullptr, false}, {"auto", false}, {"never", false}, {"always", true}};
  int index = 0;
  for (const auto& c : cases) {
    if (c.style) {
      setenv("POMU_LOG_STYLE", c.style, 1);
    } else {
      unsetenv("POMU_LOG_STYLE");
    }
    const auto path = dir_ / ("style" + std::to_string(index++) + ".log");
    ASSERT_TRUE(to_file(path).has_value());
    get("pomu_service")->warn("hello");
    to_stderr();
    EXPECT_EQ(read_all(path).find('\x1b') != std::string::npos, c.coloured)
        << "style " << (c.style ? c.style : "<unset>");
  }
}

TEST_F(LogFileTest, FileIsAppendedAndUnopenableFileIsAnError) {
  const auto path = dir_ / "service.log";
  { std::ofstream(path) << "kept\n"; }
  ASSERT_TRUE(to_file(path).has_value());
  get("pomu_service")->info("appended");
  // The old line comes first, so to_file appended rather than truncated.
  EXPECT_TRUE(read_all(path).starts_with("kept\n[")) << read_all(path);

  // The parent directory does not exist, so opening fails and the alternate format shows the
  // system's error number.
  auto result = to_file(dir_ / "missing" / "service.log");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(fmt::format("{:#}", result.error()).find("(os error 2)"), std::string::npos)
      << fmt::format("{:#}", result.error());
}

}  // namespace
}  // namespace pomu::log
