// Host resolution: the system first, DNS over HTTPS only for the backend's names.

#include "service/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "service/api.h"
#include "service/tests/backend_fixture.h"

namespace pomu::service {
namespace {

using testing::recorded_header;
using testing::TestBackend;

// Builds an IPv4 socket address from four octets and a port.
SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint16_t port) {
  return {pomu::Ipv4Address{{a, b, c, d}}, port};
}

// The system lookup of a network whose DNS knows nothing of the backend's domain.
Result<std::vector<SocketAddress>> broken_dns(std::string_view host_port) {
  // The host is everything before the last colon, so only the host decides which names fail here.
  const auto host = host_port.substr(0, host_port.rfind(':'));
  // Only all-lower or all-upper names in the test domain fail; every other name goes on to the
  // real system lookup.
  if (host.ends_with("pomu.test") || host.ends_with("POMU.TEST")) {
    return fail("failed to lookup address information: Name or service not known");
  }
  return system_lookup(host_port);
}

// The backend is named api.pomu.test. Its DNS-over-HTTPS answers are set per test through
// /control/config, and doh_requests() counts requests whose path starts with /dns-query (each
// match adds 1).
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = TestBackend::start({"--name", "api.pomu.test"});
    ASSERT_TRUE(backend_);
    settings_ = backend_->settings();
  }
  std::size_t doh_requests() const {
    std::size_t count = 0;
    for (const auto& r : backend_->requests()) {
      count += r.find("path")->as_string().starts_with("/dns-query");
    }
    return count;
  }

  std::unique_ptr<TestBackend> backend_;
  Settings settings_;
};

TEST_F(ResolverTest, SystemAnswersAreUsedAsTheyAre) {
  // An IP literal is no lookup at all, even with a lookup that fails for everything.
  auto failing = [](std::string_view) -> Result<std::vector<SocketAddress>> {
    return fail("no lookup expected");
  };
  auto literal = resolve_host("10.1.2.3:8443", settings_);
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector{v4(10, 1, 2, 3, 8443)});
  auto v6 = resolve_host("[::1]:443", settings_);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pomu::Ipv6Address>(v6->front().ip));
  EXPECT_FALSE(resolve_host("10.1.2.3:8443", settings_, failing));  // the lookup decides

  // A backend name the system resolves never goes to DNS over HTTPS.
  std::atomic<int> asked{0};
  auto known = [&](std::string_view host_port) -> Result<std::vector<SocketAddress>> {
    ++asked;
    EXPECT_EQ(host_port, "api.pomu.test:443");
    return std::vector{v4(192, 0, 2, 7, 443)};
  };
  backend_->control("/control/config",
                    R"({"doh":{"api.pomu.test":[{"type":1,"data":"10.9.9.9"}]}})");
  auto resolved = resolve_host("api.pomu.test:443", settings_, known);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, std::vector{v4(192, 0, 2, 7, 443)});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(doh_requests(), 0u);

  // The real system lookup: loopback by name.
  auto localhost = resolve_host("localhost:80", settings_);
  ASSERT_TRUE(localhost) << localhost.error().chain();
  EXPECT_FALSE(localhost->empty());
}

// Fallback happens only for pomu.test itself and names under it: a port written "+8443" is read as
// 8443. evil-pomu.test shares the suffix but not the dot, and API.POMU.TEST differs in case, so
// both return the system's error unchanged without any query. Each query asks for an A record of
// the bare host with Accept application/dns-json.
TEST_F(ResolverTest, OnlyTheBackendDomainFallsBack) {
  backend_->control("/control/config", R"({"doh":{
      "pomu.test":[{"type":1,"data":"10.0.0.1"}],
      "api.pomu.test":[{"type":1,"data":"10.0.0.2"}],
      "evil-pomu.test":[{"type":1,"data":"10.6.6.6"}],
      "API.POMU.TEST":[{"type":1,"data":"10.6.6.6"}],
      "Pomu.test":[{"type":1,"data":"10.6.6.6"}]}})");
  struct Case {
    std::string_view host_port;
    std::optional<SocketAddress> expected;  // none: the system's error comes back
  } cases[] = {
      {"pomu.test:443", v4(10, 0, 0, 1, 443)},
      {"api.pomu.test:+8443", v4(10, 0, 0, 2, 8443)},
      {"evil-pomu.test:443", std::nullopt},
      {"API.POMU.TEST:443", std::nullopt},
  };
  for (const auto& c : cases) {
    backend_->control("/control/clear-requests");
    auto result = resolve_host(c.host_port, settings_, broken_dns);
    if (c.expected) {
      ASSERT_TRUE(result) << c.host_port << ": " << result.error().chain();
      EXPECT_EQ(*result, std::vector{*c.expected}) << c.host_port;
      auto queries = backend_->requests_to("/dns-query");
      ASSERT_EQ(queries.size(), 1u);
      const std::string host(c.host_port.substr(0, c.host_port.rfind(':')));
      EXPECT_EQ(queries[0].find("query")->as_string(), fmt::format("name={}&type=A", host));
      EXPECT_EQ(recorded_header(queries[0], "Accept"), "application/dns-json");
    } else {
      ASSERT_FALSE(result) << c.host_port;
      EXPECT_EQ(result.error().message(),
                "failed to lookup address information: Name or service not known");
      EXPECT_EQ(doh_requests(), 0u) << c.host_port;
    }
  }
  // An empty system answer for a name outside the domain stays empty.
  auto empty = [](std::string_view) { return Result<std::vector<SocketAddress>>(); };
  // An empty but successful system answer is returned as it is, not treated as a failure.
  auto none = resolve_host("example.invalid:80", settings_, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Only type 1 (A) records with a parsable IPv4 address count. A CNAME is skipped; an answer that
// is null, holds only AAAA records, or has no usable A record sends the resolver to the next
// endpoint. The query count shows whether the second endpoint was asked. If neither endpoint
// yields an address, the result is a failure.
TEST_F(ResolverTest, OnlyARecordsCountAndEmptyAnswersTryTheNextEndpoint) {
  settings_.doh_endpoints = {backend_->base() + "/dns-query/first",
                             backend_->base() + "/dns-query/second"};
  struct Case {
    std::string_view first, second;       // answers as JSON, or a raw reply object
    std::vector<SocketAddress> expected;  // empty: failure
    std::size_t queries;
  } cases[] = {
      {R"([{"type":5,"data":"edge.pomu.test."},{"type":1,"data":"10.0.0.3"},{"type":1,"data":"10.0.0.4"}])",
       "[]",
       {v4(10, 0, 0, 3, 443), v4(10, 0, 0, 4, 443)},
       1},
      {"null", R"([{"type":1,"data":"10.0.0.5"}])", {v4(10, 0, 0, 5, 443)}, 2},
      {R"([{"type":28,"data":"2001:db8::1"}])",
       R"([{"type":1,"data":"10.0.0.6"}])",
       {v4(10, 0, 0, 6, 443)},
       2},
      {R"([{"type":1,"data":"not-an-address"}])", R"({"status":500,"body":"{}"})", {}, 2},
      {R"({"status":200,"body":"{\"Answer\":[{\"type\":1}]}"})",
       R"([{"type":28,"data":"2001:db8::1"}])",
       {},
       2},
  };
  for (const auto& c : cases) {
    backend_->control("/control/clear-requests");
    // Keys of the form "<path> <name>" give each endpoint its own answer for the same name.
    backend_->control("/control/config",
                      fmt::format(R"({{"doh":{{"/dns-query/first api.pomu.test":{},
                                       "/dns-query/second api.pomu.test":{}}}}})",
                                  c.first, c.second));
    auto result = resolve_host("api.pomu.test:443", settings_, broken_dns);
    if (c.expected.empty()) {
      EXPECT_FALSE(result) << c.first;
    } else {
      ASSERT_TRUE(result) << c.first;
      EXPECT_EQ(*result, c.expected) << c.first;
    }
    EXPECT_EQ(doh_requests(), c.queries) << c.first;
  }
}

// The first endpoint hangs. The resolver waits its whole deadline before asking the second, and
// the order of the two recorded requests shows that the endpoints are tried one after the other.
TEST_F(ResolverTest, HangingEndpointCostsItsDeadlineBeforeTheNext) {
  settings_.doh_endpoints = {backend_->base() + "/dns-query/slow",
                             backend_->base() + "/dns-query/fast"};
  // Ample for the second endpoint on a busy machine (the first costs all of it).
  settings_.doh_deadline = std::chrono::seconds(5);
  backend_->control(
      "/control/config",
      R"({"hang":["/dns-query/slow"],"doh":{"api.pomu.test":[{"type":1,"data":"10.0.0.8"}]}})");
  const auto start = std::chrono::steady_clock::now();
  auto result = resolve_host("api.pomu.test:443", settings_, broken_dns);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::vector{v4(10, 0, 0, 8, 443)});
  EXPECT_GE(spent, settings_.doh_deadline);  // the first was given its whole deadline
  auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("path")->as_string(), "/dns-query/slow");
  EXPECT_EQ(requests[1].find("path")->as_string(), "/dns-query/fast");
}

// A missing port, one above 65535, an empty one, a negative one, hex, or a service name is each
// refused with "expected host:port" before any lookup or query.
TEST_F(ResolverTest, PortMustBeThereAndFitSixteenBits) {
  for (std::string_view bad : {"pomu.test", "pomu.test:65536", "pomu.test:", "pomu.test:-1",
                               "pomu.test:0x50", "localhost:http"}) {
    auto result = resolve_host(bad, settings_, broken_dns);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), "expected host:port") << bad;
  }
  EXPECT_EQ(doh_requests(), 0u);
}

TEST_F(ResolverTest, BackendConnectionsResolveThroughTheFallback) {
  // The backend's certificate names api.pomu.test, which only DNS over HTTPS knows: TLS
  // checks the name while the connection goes to the address from the fallback.
  char log_pattern[] = "/tmp/pomu-resolver-log.XXXXXX";
  // mkstemp only reserves a unique name; the descriptor is closed because the logger opens the
  // file by its path.
  const int fd = mkstemp(log_pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(log::to_file(log_pattern));
  backend_->control("/control/config",
                    R"({"doh":{"api.pomu.test":[{"type":1,"data":"127.0.0.1"}]},
                        "manifest":{"version":"0.2.0","url":"https://pomu.test/p.deb"}})");
  const std::string base = fmt::format("https://api.pomu.test:{}", backend_->port());
  auto client = ApiClient::create(base, settings_, broken_dns);
  auto signup = client.signup("h@pomu.test", "password1");
  settings_.update_manifest = base + "/version.json";
  auto manifest = fetch_update_manifest(settings_, broken_dns);
  // A lookalike name gets no fallback and so no connection.
  auto lookalike = ApiClient::create(fmt::format("https://api.evil-pomu.test:{}", backend_->port()),
                                     settings_, broken_dns)
                       .leave("t");
  // Logging goes back to stderr before the file is read and removed.
  log::to_stderr();
  std::ifstream file(log_pattern);
  std::stringstream lines;
  lines << file.rdbuf();
  std::remove(log_pattern);

  ASSERT_TRUE(signup) << signup.error().chain();
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(recorded_header(backend_->requests_to("/api/signup").at(0), "Host"),
            fmt::format("api.pomu.test:{}", backend_->port()));
  EXPECT_NE(lines.str().find("INFO  pomu_service::dns] api.pomu.test resolved over HTTPS; the "
                             "local DNS could not"),
            std::string::npos)
      << lines.str();
  // The lookalike domain gets no fallback, so the call fails with the system's lookup error.
  ASSERT_FALSE(lookalike);
  EXPECT_NE(lookalike.error().chain().find("Name or service not known"), std::string::npos)
      << lookalike.error().chain();
}

}  // namespace
}  // namespace pomu::service
