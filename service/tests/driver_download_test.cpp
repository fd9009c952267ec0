// Downloading the driver package from its sources, checked against the pinned digest.

#include "service/driver_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "service/tests/backend_fixture.h"

namespace pomu::service {
namespace {

using testing::closed_port;
using testing::recorded_header;
using testing::TestBackend;

// kRetryText is the message of the final error once every round has failed; kCorruptText is the
// cause logged for a source whose bytes fail the digest check.
constexpr std::string_view kRetryText = "인터넷 연결을 확인하고 다시 시도해 주세요.";
constexpr std::string_view kCorruptText = "내려받은 파일이 올바르지 않아요.";

// The fixture starts a backend that serves package.deb from a temporary directory. It pins
// driver_sha256 to the digest the backend reports, so an unaltered download passes the check, and
// it sends the log to a file that warnings() reads.
class DriverDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pomu-download-test.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    // The package starts with the ar archive header, as a .deb does, and is large enough to be
    // more than a tiny body.
    package_ = "!<arch>\n" + std::string(3000, 'p') + "end";
    std::ofstream(dir_ / "package.deb", std::ios::binary) << package_;
    backend_ = TestBackend::start({"--driver-package", (dir_ / "package.deb").string()});
    ASSERT_TRUE(backend_);
    settings_ = backend_->settings();
    settings_.driver_sha256 =
        backend_->control("/control/status").find("packageSha256")->as_string();
    ASSERT_TRUE(log::to_file(dir_ / "log"));
  }
  void TearDown() override {
    log::to_stderr();
    std::filesystem::remove_all(dir_);
  }
  // The warnings logged so far.
  std::vector<std::string> warnings() const {
    std::ifstream file(dir_ / "log");
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);) {
      const auto at = line.find("WARN  pomu_service::core] ");
      // Keeps only the message, which is the text after the first "] " in the line.
      if (at != std::string::npos) out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string package_;
  std::unique_ptr<TestBackend> backend_;
  Settings settings_;
};

// The first source serves corrupt bytes: one warning names it, the second source supplies the real
// package, and both requests ask for application/octet-stream.
TEST_F(DriverDownloadTest, CorruptFirstSourceGivesWayToTheSecond) {
  backend_->control("/control/config", R"({"driver":{"/driver/a.deb":"corrupt"}})");
  auto package = download_driver_installer(settings_);
  ASSERT_TRUE(package) << package.error().chain();
  EXPECT_EQ(std::string(package->begin(), package->end()), package_);
  EXPECT_EQ(warnings(), std::vector{fmt::format("driver download from {} failed: {}",
                                                settings_.driver_sources[0], kCorruptText)});
  auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(recorded_header(r, "Accept"), "application/octet-stream");
  }
}

// The hung first source uses up its whole deadline and is logged once as timed out, and the second
// still succeeds within its own deadline.
TEST_F(DriverDownloadTest, HangingSourceCostsItsDeadline) {
  // Ample for the good source on a busy machine (the hanging one costs all of it).
  settings_.download_deadline = std::chrono::seconds(5);
  backend_->control("/control/config", R"({"driver":{"/driver/a.deb":"hang"}})");
  auto package = download_driver_installer(settings_);
  ASSERT_TRUE(package) << package.error().chain();
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("timed out"), std::string::npos) << warnings()[0];
}

// Both sources fail in each of three rounds, giving 2 × 3 = 6 warnings that alternate between
// sources (i % 2). The final error carries the retry text with one cause, the last failure. The
// two pauses, 100 + 200 ms, put the total at 300 ms or more.
TEST_F(DriverDownloadTest, ThreeRoundsThenTheRetryText) {
  const std::string nowhere = fmt::format("https://127.0.0.1:{}/driver/x.deb", closed_port());
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::string config;
    std::string last_cause;  // in the final error's cause
  } cases[] = {
      {"unreachable", {nowhere, nowhere}, "{}", "Couldn't connect"},
      {"error status",
       {settings_.driver_sources},
       R"({"driver":{"/driver/a.deb":"fail","/driver/b.deb":"fail"}})",
       "HTTP status 503"},
      {"both corrupt",
       {settings_.driver_sources},
       R"({"driver":{"/driver/a.deb":"corrupt","/driver/b.deb":"corrupt"}})",
       std::string(kCorruptText)},
  };
  settings_.download_pauses = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
  for (const auto& c : cases) {
    // Truncating the log makes warnings() count only this case.
    std::filesystem::resize_file(dir_ / "log", 0);
    backend_->control("/control/config", c.config);
    settings_.driver_sources = c.sources;
    const auto start = std::chrono::steady_clock::now();
    auto package = download_driver_installer(settings_);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().message(), kRetryText) << c.name;
    ASSERT_EQ(package.error().causes().size(), 1u) << package.error().chain();
    EXPECT_NE(package.error().causes()[0].find(c.last_cause), std::string::npos)
        << c.name << ": " << package.error().chain();
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 6u) << c.name;
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_TRUE(
          logged[i].starts_with(fmt::format("driver download from {} failed: ", c.sources[i % 2])))
          << logged[i];
    }
    EXPECT_GE(spent, std::chrono::milliseconds(300)) << c.name;  // both pauses were taken
  }
}

TEST_F(DriverDownloadTest, NoSourcesIsNoDownloadSource) {
  settings_.driver_sources.clear();
  // Zero pauses keep any wait between rounds from costing time.
  settings_.download_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  auto package = download_driver_installer(settings_);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().chain(), fmt::format("{}: no download source", kRetryText));
}

}  // namespace
}  // namespace pomu::service
