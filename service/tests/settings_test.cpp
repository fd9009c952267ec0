// The deployment settings: built-in defaults and the POMU_SETTINGS file.

#include "service/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "records/catalog.h"

namespace pomu::service {
namespace {

// The host of an https address.
std::string host_of(const std::string& address) {
  auto rest = address.substr(std::string_view("https://").size());
  return rest.substr(0, rest.find_first_of(":/"));
}

TEST(Settings, DefaultsNameOurOwnHostsOverHttps) {
  const Settings s = default_settings();
  const std::string domain = s.backend_domain;
  const std::string image_host = host_of(std::string(records::kGameImageOrigin));
  // Prefixing a dot admits only the domain itself or a true subdomain: with domain "pomu.test",
  // "cdn.pomu.test" passes but "xpomu.test" does not.
  EXPECT_TRUE(image_host == domain || image_host.ends_with("." + domain)) << image_host;
  // at() throws if the defaults hold fewer than two driver sources, which fails the test.
  for (const std::string& address : {s.api, s.update_manifest, s.update_origin,
                                     s.driver_sources.at(0), s.driver_sources.at(1)}) {
    EXPECT_TRUE(address.starts_with("https://")) << address;
    const auto host = host_of(address);
    EXPECT_TRUE(host == domain || host.ends_with("." + domain)) << address;
  }
  EXPECT_TRUE(s.update_manifest.ends_with("/version.json"));
  EXPECT_TRUE(s.update_origin.ends_with("/"));
  // The origin ends with a slash, so this prefix match puts the manifest inside the origin's path
  // and cannot match half a path segment.
  EXPECT_TRUE(s.update_manifest.starts_with(s.update_origin));
  ASSERT_EQ(s.doh_endpoints.size(), 2u);
  for (const auto& endpoint : s.doh_endpoints) {
    in_addr ip{};
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    // inet_pton returns 1 only for a dotted IPv4 literal, so a default endpoint named by hostname
    // fails here.
    EXPECT_EQ(inet_pton(AF_INET, host_of(endpoint).c_str(), &ip), 1) << endpoint;
  }
  // Sixty-four characters is the hex form of a 32-byte SHA-256 digest.
  EXPECT_EQ(s.driver_sha256.size(), 64u);
  EXPECT_EQ(s.driver_installer, "dpkg");
  EXPECT_FALSE(s.ca_file);
  EXPECT_EQ(s.request_deadline, std::chrono::seconds(15));
  EXPECT_EQ(s.download_deadline, std::chrono::seconds(180));
  EXPECT_EQ(s.doh_deadline, std::chrono::seconds(5));
  EXPECT_EQ(s.download_pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2),
                                                                       std::chrono::seconds(4)}));
}

TEST(Settings, FileOverridesOnlyWhatItNames) {
  auto s = parse_settings(R"({
    "api": "https://127.0.0.1:8443/",
    "backendDomain": "pomu.test",
    "dohEndpoints": ["https://127.0.0.1:8443/dns-query"],
    "updateManifest": "https://127.0.0.1:8443/version.json",
    "updateOrigin": "https://127.0.0.1:8443/",
    "driverSources": ["https://127.0.0.1:8443/driver/a.deb"],
    "driverSha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "driverInstaller": "/usr/bin/dpkg",
    "caFile": "/tmp/ca.pem",
    "requestDeadlineMs": 500,
    "downloadDeadlineMs": 1000,
    "dohDeadlineMs": 200,
    "downloadPausesMs": [10, 20]
  })");
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(s->api, "https://127.0.0.1:8443/");
  EXPECT_EQ(s->backend_domain, "pomu.test");
  // A one-element driverSources array replaces the default list outright rather than merging with
  // it.
  EXPECT_EQ(s->driver_sources.size(), 1u);
  EXPECT_EQ(s->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s->request_deadline, std::chrono::milliseconds(500));
  EXPECT_EQ(s->download_pauses, (std::vector<std::chrono::milliseconds>{
                                    std::chrono::milliseconds(10), std::chrono::milliseconds(20)}));

  // A file naming only backendDomain still yields complete settings, the rest taken from
  // default_settings().
  auto partial = parse_settings(R"({"backendDomain":"pomu.test"})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->api, default_settings().api);
}

TEST(Settings, RefusesWhatItDoesNotKnowOrTrust) {
  struct Case {
    std::string_view text;
    std::string_view fault;  // in the error chain
  } cases[] = {
      {R"({"apiUrl":"https://x/"})", "unknown key \"apiUrl\""},
      {R"({"api":"http://127.0.0.1:8080"})", "is not an https address"},
      {R"({"api":"HTTPS://x"})", "is not an https address"},
      {R"({"api":"https://"})", "is not an https address"},
      {R"({"dohEndpoints":["https://1.1.1.1/dns-query","http://8.8.8.8/resolve"]})", "https"},
      {R"({"driverSources":"https://x/a.deb"})", "expected an array"},
      {R"({"updateOrigin":"https://pomu.test"})", "must end with"},
      {R"({"driverSha256":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"})",
       "hexadecimal"},
      {R"({"driverSha256":"0011"})", "hexadecimal"},
      {R"({"requestDeadlineMs":-1})", "milliseconds"},
      {R"({"requestDeadlineMs":"15s"})", "milliseconds"},
      {R"({"backendDomain":""})", "empty"},
      {R"({"api":"https://a/","api":"https://b/"})", "twice"},
      {R"(["api"])", "object"},
      {R"({"api":)", "at line 1"},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().chain().find(c.fault), std::string::npos)
        << c.text << " → " << s.error().chain();
  }
}

// Each test gets a fresh directory; mkdtemp rewrites the XXXXXX in place, hence the writable
// array, and TearDown clears the variable so no later test inherits the file.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pomu-settings-test.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv(kSettingsVariable);
    std::filesystem::remove_all(dir_);
  }
  void write(std::string_view text) {
    // The temporary ofstream closes at the end of this statement, so the file is complete before
    // the variable points at it.
    std::ofstream(dir_ / "settings.json") << text;
    setenv(kSettingsVariable, (dir_ / "settings.json").c_str(), 1);
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsFile, UnsetMeansDefaultsAndAFileIsApplied) {
  unsetenv(kSettingsVariable);
  auto defaults = load_settings();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->api, default_settings().api);

  write(R"({"api":"https://127.0.0.1:9/","caFile":"ca.pem"})");
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(s->api, "https://127.0.0.1:9/");
  // A relative caFile is resolved against the settings file's directory, not the working
  // directory.
  EXPECT_EQ(s->ca_file, (dir_ / "ca.pem").string());  // beside the settings file
}

TEST_F(SettingsFile, ErrorsNameTheFile) {
  write(R"({"api":"http://127.0.0.1:9/"})");
  auto bad = load_settings();
  ASSERT_FALSE(bad);
  // The outer message names the file path while the chain names the offending key.
  EXPECT_NE(bad.error().message().find((dir_ / "settings.json").string()), std::string::npos);
  EXPECT_NE(bad.error().chain().find("\"api\""), std::string::npos) << bad.error().chain();

  setenv(kSettingsVariable, (dir_ / "missing.json").c_str(), 1);
  auto missing = load_settings();
  ASSERT_FALSE(missing);
  // A missing file is an error, not a fall-back to defaults; the chain carries the system's text
  // for ENOENT.
  EXPECT_NE(missing.error().chain().find("No such file"), std::string::npos)
      << missing.error().chain();
}

}  // namespace
}  // namespace pomu::service
