// The command line's small rules: the console verb's seconds, the error report, the debug
// form of an optional text and the install-driver wait.

#include <gtest/gtest.h>

#include <deque>

#include "service/cli.h"
#include "service/cli_install_driver.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleSeconds, AbsentOrUnreadableMeansForEver) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{"pomu_service", "console"}, std::nullopt},
      {{"pomu_service", "console", "0"}, 0},
      {{"pomu_service", "console", "+30"}, 30},
      {{"pomu_service", "console", "007"}, 7},
      {{"pomu_service", "console", ""}, std::nullopt},
      {{"pomu_service", "console", "abc"}, std::nullopt},
      {{"pomu_service", "console", "-1"}, std::nullopt},
      {{"pomu_service", "console", "++1"}, std::nullopt},
      {{"pomu_service", "console", "1.5"}, std::nullopt},
      {{"pomu_service", "console", " 1"}, std::nullopt},
      {{"pomu_service", "console", "18446744073709551616"}, std::nullopt},
      {{"pomu_service", "console", "9223372036854775807"}, 9223372036854775807u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_seconds(c.args), c.expected) << (c.args.size() > 2 ? c.args[2] : "<none>");
  }
}

// The first message follows "Error: ", each cause gets its own line in the order given, and the
// report always ends with a newline.
TEST(ErrorReport, CausesFollowOnTheirOwnLines) {
  struct Case {
    Error error;
    std::string_view expected;
  };
  const Case cases[] = {
      {Error("service is not installed"), "Error: service is not installed\n"},
      {Error("outer", {"inner"}), "Error: outer\ninner\n"},
      {Error("outer", {"middle", "inner"}), "Error: outer\nmiddle\ninner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.expected) << c.error.chain();
}

TEST(DebugText, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::optional<std::string> text;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", "Some(\"\")"},
      {"1.2.3", "Some(\"1.2.3\")"},
      {"a\"b\\c\nd\te\x01", "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"},
      {"설치하지 못했어요.", "Some(\"설치하지 못했어요.\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.text), c.expected);
}

// A service as the install-driver verb sees it: a list of replies (or failures), and a
// clock that only the verb's sleeps move.
struct FakeService {
  // Each request takes the front reply, and the last reply stays to answer every later request. An
  // empty queue fails every request like a refused connection.
  std::deque<Result<records::Response>> replies;
  std::vector<std::string> sent;
  // Starts at the clock's epoch, so only elapsed time matters. Nothing but sleep moves it, which
  // makes the verb's time limits count sleeps.
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;

  DriverWait wait() {
    return DriverWait{
        .request = [this](const records::Request& r) -> Result<records::Response> {
          // Any request that is not a State query is logged as "installDriver", so the log shows
          // the order of the verb's two kinds of calls.
          sent.push_back(std::holds_alternative<records::request::State>(r) ? "state"
                                                                            : "installDriver");
          if (replies.empty()) return fail("Connection refused (os error 111)");
          auto reply = replies.front();
          if (replies.size() > 1) replies.pop_front();
          return reply;
        },
        .now = [this] { return now; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              now += d;
              ++sleeps;
            },
    };
  }
};

// Builds the State reply that the verb polls. Its installed, installing and last_error fields
// decide whether the verb waits, succeeds or fails.
records::Response state(bool installed, bool installing, std::optional<std::string> last_error,
                        std::optional<std::string> version = std::nullopt) {
  records::AppState app;
  app.driver.installed = installed;
  app.driver.version = std::move(version);
  app.driver_installing = installing;
  app.last_error = std::move(last_error);
  return records::response::State{app};
}

// The first reply answers the install request and the second answers the state query. Because the
// driver is already installed, the version comes back without a single sleep.
TEST(InstallDriver, ReadyAfterTheFirstStateWhenInstalled) {
  FakeService service;
  service.replies = {records::response::Ok{}, state(true, false, std::nullopt, "3.4.8")};
  auto version = install_driver(service.wait());
  ASSERT_TRUE(version) << version.error().chain();
  EXPECT_EQ(*version, "3.4.8");
  EXPECT_EQ(service.sent, (std::vector<std::string>{"installDriver", "state"}));
  EXPECT_EQ(service.sleeps, 0);
}

// An Error reply to the install request does not end the verb, which goes on polling. The failure
// message then shows the absent last_error in its debug form, "None".
TEST(InstallDriver, ServiceThatNeverStartsInstallingFailsAfterThreeSeconds) {
  FakeService service;
  service.replies = {records::response::Error{"x"}, state(false, false, std::nullopt)};
  auto version = install_driver(service.wait());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().chain(), "driver install failed: None");
  // Checks at 0, 1, 2 and 3 s keep waiting; the one at 4 s is past 3 s.
  EXPECT_EQ(service.sleeps, 4);
}

TEST(InstallDriver, GivesUpOnASilentServiceAndOnALongInstall) {
  FakeService silent;
  auto none = install_driver(silent.wait());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "the service is not answering");
  // With no replies at all, every request fails. The verb retries once per sleep and stops after
  // 30 sleeps without an answer.
  EXPECT_EQ(silent.sent.size(), 30u);
  EXPECT_EQ(silent.sleeps, 30);

  FakeService busy;
  // The Ok and then the endlessly repeated "installing" state keep the verb waiting. It gives up
  // after 120 sleeps, which matches the 120 s named in the message.
  busy.replies = {records::response::Ok{}, state(false, true, std::nullopt)};
  auto slow = install_driver(busy.wait());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().chain(), "still installing after 120s; the service will finish it");
  EXPECT_EQ(busy.sleeps, 120);
}

}  // namespace
}  // namespace pomu::service
