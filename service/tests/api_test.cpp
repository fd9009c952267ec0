// The backend client against the test backend on loopback.

#include "service/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/tests/backend_fixture.h"

namespace pomu::service {
namespace {

using testing::closed_port;
using testing::recorded_header;
using testing::TestBackend;

// The text error_message gives for any code it does not know. The tests compare it byte for byte,
// so a change there must be made in both places.
constexpr std::string_view kGeneric = "잠시 뒤에 다시 시도해 주세요.";

// Each test gets its own backend process, so configuration, accounts and the request record start
// empty. SetUp's ASSERT ends the test when start returns null.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = TestBackend::start();
    ASSERT_TRUE(backend_);
  }
  // Builds a new client on each call from the fixture's base and settings. Tests that need other
  // settings or another base call ApiClient::create themselves.
  ApiClient client() const { return ApiClient::create(backend_->base(), backend_->settings()); }

  // Signs up and logs in with auto-approval; returns the issued token.
  std::string enrol() {
    // Auto-approval makes the first login enrol at once instead of answering Pending.
    backend_->control("/control/config", R"({"autoApprove":true})");
    EXPECT_TRUE(client().signup("user@pomu.test", "password1"));
    auto outcome = client().login("user@pomu.test", "password1", "PUBKEY", "my pc");
    EXPECT_TRUE(outcome);
    // An empty token after a failure lets the caller's ASSERT_FALSE(token.empty()) stop the test.
    if (!outcome) return {};
    auto* enrolled = std::get_if<EnrollOutcome::Enrolled>(&outcome->value);
    EXPECT_TRUE(enrolled);
    return enrolled ? enrolled->response.token : std::string();
  }

  std::unique_ptr<TestBackend> backend_;
};

// Codes are matched exactly. "EMAIL_TAKEN" differs only in case and still gets the generic text,
// as do "pending" and the empty code.
TEST(ApiErrorMessage, EveryCodeHasItsTextAndAnythingElseTheGenericOne) {
  struct Case {
    std::string_view code;
    std::string_view text;
  } cases[] = {
      {"email_taken", "이미 가입된 이메일이에요.\n로그인해 주세요."},
      {"invalid_email", "이메일 형식이 올바르지 않아요."},
      {"weak_password", "비밀번호는 8자 이상으로 정해 주세요."},
      {"invalid_credentials", "이메일이나 비밀번호가 맞지 않아요."},
      {"device_limit", "연결할 수 있는 기기가 가득 찼어요.\n관리자에게 문의해 주세요."},
      {"signups_paused", "지금은 가입을 받지 않아요.\n잠시 뒤에 다시 해 주세요."},
      {"too_many_attempts", "시도가 너무 많아요.\n잠시 뒤에 다시 해 주세요."},
      {"EMAIL_TAKEN", kGeneric},
      {"pending", kGeneric},
      {"", kGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.code), c.text) << c.code;
}

// Each dot-separated part that is not a plain number reads as 0: "x", an empty part, "-1" and 2^64
// all give 0, and so does "++2", though a single leading "+" is accepted. Lists compare element by
// element and then by length, so {0,1} is below {0,1,0}, and {0,1,0,1} is above it.
TEST(ApiVersionParts, ReadsDottedNumbersAndComparesAsLists) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> parts;
  } cases[] = {
      {"0.1.0", {0, 1, 0}}, {"1.x", {1, 0}},
      {"+2..3", {2, 0, 3}}, {"", {0}},
      {"-1.2", {0, 2}},     {"18446744073709551616", {0}},
      {"1.++2", {1, 0}},    {"0.1.0.1", {0, 1, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
  const auto current = version_parts("0.1.0");
  for (auto newer : {"0.1.1", "0.2", "0.1.0.1", "1"})
    EXPECT_GT(version_parts(newer), current) << newer;
  for (auto older : {"0.1.0", "0.0.9", "0.1"}) EXPECT_LE(version_parts(older), current) << older;
}

// The backend answers every request to `path` with `status` and the error `code` (and
// forgets the errors set before).
std::string forced_error(std::string_view path, int status, std::string_view code) {
  // Braces are doubled for fmt. For example, forced_error("/api/login", 403, "pending") gives
  // {"errors":{"/api/login":{"status":403,"code":"pending"}}}.
  return fmt::format(R"({{"errors":{{"{}":{{"status":{},"code":"{}"}}}}}})", path, status, code);
}
// The same status and code for both signup and login, filled in through the positional arguments
// {0} and {1}.
std::string forced_errors(int status, std::string_view code) {
  return fmt::format(
      R"({{"errors":{{"/api/signup":{{"status":{0},"code":"{1}"}},"/api/login":{{"status":{0},"code":"{1}"}}}}}})",
      status, code);
}

// "something_new" checks that a code the client does not know still gets a text, the generic one
// from error_message.
TEST_F(ApiTest, SignupAndLoginTurnEveryErrorCodeIntoItsText) {
  for (std::string_view code :
       {"email_taken", "invalid_email", "weak_password", "invalid_credentials", "device_limit",
        "signups_paused", "too_many_attempts", "something_new"}) {
    backend_->control("/control/config", forced_errors(400, code));
    auto signup = client().signup("a@pomu.test", "password1");
    ASSERT_FALSE(signup) << code;
    EXPECT_EQ(signup.error().message(), error_message(code));
    auto login = client().login("a@pomu.test", "password1", "K", "pc");
    ASSERT_FALSE(login) << code;
    EXPECT_EQ(login.error().message(), error_message(code));
  }
  // "pending" means something only to a login.
  backend_->control("/control/config", forced_error("/api/signup", 403, "pending"));
  // Signup has no Pending outcome, so this code is only an unknown error there.
  EXPECT_EQ(client().signup("a@pomu.test", "password1").error().message(), kGeneric);
  // An error reply that is no JSON, or JSON without a code.
  for (std::string_view body : {"<html>502</html>", R"({"message":"x"})", R"({"error":7})"}) {
    // Each body is JSON-encoded as a string so the backend sends it verbatim. The errors are
    // emptied so the codes forced in the loop above no longer apply.
    backend_->control(
        "/control/config",
        fmt::format(R"({{"errors":{{}},"replies":{{"/api/signup":{{"status":502,"body":{}}},
                                   "/api/login":{{"status":500,"body":{}}}}}}})",
                    records::encode_json(std::string(body)),
                    records::encode_json(std::string(body))));
    EXPECT_EQ(client().signup("a@pomu.test", "password1").error().message(), kGeneric) << body;
    EXPECT_EQ(client().login("a@pomu.test", "p", "K", "pc").error().message(), kGeneric) << body;
  }
}

// No forced errors here: the backend's own checks produce these codes, and each must reach the
// caller as its text.
TEST_F(ApiTest, RealAccountRulesReachTheUser) {
  EXPECT_EQ(client().signup("no-at-sign", "password1").error().message(),
            error_message("invalid_email"));
  EXPECT_EQ(client().signup("b@pomu.test", "short").error().message(),
            error_message("weak_password"));
  ASSERT_TRUE(client().signup("b@pomu.test", "password1"));
  EXPECT_EQ(client().signup("b@pomu.test", "password1").error().message(),
            error_message("email_taken"));
  EXPECT_EQ(client().login("b@pomu.test", "wrong-password", "K", "pc").error().message(),
            error_message("invalid_credentials"));
}

// The relay values set here must come back unchanged in the enrolment reply. The first login waits
// for approval, and the second, after /control/approve, enrols.
TEST_F(ApiTest, LoginWaitsUntilApprovedThenEnrols) {
  backend_->control("/control/config",
                    R"({"relay":{"publicKey":"c2VydmVyIGtleSBmb3IgdGhlIHJlbGF5IG5vZGUgMDE=",
                        "endpoint":"10.99.0.1:51820","pool":"10.66.0.0/24","dns":"10.66.0.1",
                        "mtu":1380,"keepalive":15}})");
  ASSERT_TRUE(client().signup("c@pomu.test", "password1"));
  auto first = client().login("c@pomu.test", "password1", "PUBKEY=", "desk");
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  EXPECT_TRUE(std::holds_alternative<EnrollOutcome::Pending>(first->value));
  backend_->control("/control/approve", R"({"email":"c@pomu.test"})");
  auto second = client().login("c@pomu.test", "password1", "PUBKEY=", "desk");
  ASSERT_TRUE(second);
  const auto* enrolled = std::get_if<EnrollOutcome::Enrolled>(&second->value);
  ASSERT_TRUE(enrolled);
  const auto& r = enrolled->response;
  EXPECT_EQ(r.email, "c@pomu.test");
  EXPECT_EQ(r.address, "10.66.0.2");
  EXPECT_EQ(r.dns, "10.66.0.1");
  EXPECT_EQ(r.mtu, 1380);
  EXPECT_EQ(r.keepalive, 15);
  EXPECT_EQ(r.server_public_key, "c2VydmVyIGtleSBmb3IgdGhlIHJlbGF5IG5vZGUgMDE=");
  EXPECT_EQ(r.endpoint, "10.99.0.1:51820");
  EXPECT_FALSE(r.token.empty());
  EXPECT_FALSE(r.device_id.empty());
  // 44 is the Base64 length of a 32-byte key: 11 groups of 4 characters, the last one padded.
  EXPECT_EQ(r.preshared_key.size(), 44u);

  // Bodies are compact with their keys in order (the backend hides the password's value).
  auto logins = backend_->requests_to("/api/login");
  // Two logins: the one that was told Pending and the one that enrolled.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(
      logins[0].find("body")->as_string(),
      R"({"email":"c@pomu.test","password":"<password>","publicKey":"PUBKEY=","name":"desk"})");
  EXPECT_EQ(recorded_header(logins[0], "Content-Type"), "application/json");
  // A login carries no token, so no Authorization header is sent.
  EXPECT_EQ(recorded_header(logins[0], "Authorization"), "");
  EXPECT_EQ(backend_->requests_to("/api/signup")[0].find("body")->as_string(),
            R"({"email":"c@pomu.test","password":"<password>"})");
}

// "rejected" and "pending" become outcomes, not errors, at every status from 400 to 500.
TEST_F(ApiTest, RejectedWhateverTheStatus) {
  for (int status : {400, 403, 409, 500}) {
    backend_->control("/control/config", forced_error("/api/login", status, "rejected"));
    auto outcome = client().login("d@pomu.test", "password1", "K", "pc");
    ASSERT_TRUE(outcome) << status;
    EXPECT_TRUE(std::holds_alternative<EnrollOutcome::Rejected>(outcome->value)) << status;
    backend_->control("/control/config", forced_error("/api/login", status, "pending"));
    outcome = client().login("d@pomu.test", "password1", "K", "pc");
    ASSERT_TRUE(outcome) << status;
    EXPECT_TRUE(std::holds_alternative<EnrollOutcome::Pending>(outcome->value)) << status;
  }
  // Rejected by the operator, through the backend's own accounts.
  backend_->control("/control/config", R"({"errors":{}})");
  ASSERT_TRUE(client().signup("d@pomu.test", "password1"));
  ASSERT_TRUE(client().login("d@pomu.test", "password1", "K", "pc"));
  backend_->control("/control/reject", "{}");
  auto outcome = client().login("d@pomu.test", "password1", "K", "pc");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<EnrollOutcome::Rejected>(outcome->value));
}

// The bodies are a reply missing fields, a reply that is not JSON, and one whose mtu of 70000 does
// not fit the 16-bit field (at most 65535). Each gives the same message, with the reason kept
// among the causes.
TEST_F(ApiTest, UnreadableEnrolmentReplyIsAnUnexpectedResponse) {
  for (std::string_view body :
       {R"({"deviceId":"x","token":"t"})", "not json",
        R"({"deviceId":"x","token":"t","email":"e","address":"a","dns":"d","mtu":70000,
            "keepalive":1,"serverPublicKey":"k","presharedKey":"p","endpoint":"e:1"})"}) {
    backend_->control("/control/config",
                      fmt::format(R"({{"replies":{{"/api/login":{{"status":200,"body":{}}}}}}})",
                                  records::encode_json(std::string(body))));
    auto outcome = client().login("e@pomu.test", "password1", "K", "pc");
    ASSERT_FALSE(outcome) << body;
    EXPECT_EQ(outcome.error().message(), "unexpected response from the server");
    EXPECT_FALSE(outcome.error().causes().empty()) << body;
  }
}

// The unknown "extra" member does not stop the reply from being read.
TEST_F(ApiTest, ExtraReplyKeysAreIgnored) {
  backend_->control(
      "/control/config",
      R"({"replies":{"/api/login":{"status":200,"body":"{\"extra\":[1],\"deviceId\":\"x\",\"token\":\"t\",\"email\":\"e\",\"address\":\"a\",\"dns\":\"d\",\"mtu\":1420,\"keepalive\":25,\"serverPublicKey\":\"k\",\"presharedKey\":\"p\",\"endpoint\":\"e:1\"}"}}})");
  auto outcome = client().login("e@pomu.test", "password1", "K", "pc");
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());
  EXPECT_EQ(std::get<EnrollOutcome::Enrolled>(outcome->value).response.mtu, 1420);
}

// Every trailing slash is removed, and requests then join the path without doubling a slash. "///"
// trims all the way to an empty base.
TEST_F(ApiTest, BaseLosesItsTrailingSlashes) {
  auto c = ApiClient::create(backend_->base() + "///", backend_->settings());
  EXPECT_EQ(c.base(), backend_->base());
  ASSERT_TRUE(c.signup("f@pomu.test", "password1"));
  EXPECT_EQ(backend_->requests().back().find("path")->as_string(), "/api/signup");
  EXPECT_EQ(ApiClient::create("///", backend_->settings()).base(), "");
}

// The checks start at index 2 because enrol has already made a signup and a login. The backend
// records the bearer value as "<token>".
TEST_F(ApiTest, TokenCallsCarryTheBearerAndTheirBodies) {
  const std::string token = enrol();
  ASSERT_FALSE(token.empty());
  const auto c = client();
  ASSERT_TRUE(c.assist(token, true));
  ASSERT_TRUE(c.assist(token, false));
  auto beat = c.heartbeat(token, "0.1.0", std::nullopt);
  ASSERT_TRUE(beat) << fmt::format("{:#}", beat.error());
  // The catalog version of 1 is what this backend reports before any catalog is configured.
  EXPECT_EQ(beat->catalog_version, 1u);
  EXPECT_EQ(beat->api, backend_->base());
  ASSERT_TRUE(c.heartbeat(token, "0.1.0", std::string("lol")));
  ASSERT_TRUE(c.catalog(token));
  ASSERT_TRUE(c.leave(token));

  struct Expected {
    std::string_view path, body;
  } expected[] = {
      {"/api/assist", R"({"duplicate":true})"},
      {"/api/assist", R"({"duplicate":false})"},
      {"/api/heartbeat", R"({"version":"0.1.0","game":null})"},
      {"/api/heartbeat", R"({"version":"0.1.0","game":"lol"})"},
      {"/api/catalog", ""},
      {"/api/leave", "{}"},
  };
  auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2 + std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& r = requests[i + 2];
    EXPECT_EQ(r.find("path")->as_string(), expected[i].path);
    EXPECT_EQ(r.find("body")->as_string(), expected[i].body) << expected[i].path;
    EXPECT_EQ(recorded_header(r, "Authorization"), "Bearer <token>") << expected[i].path;
  }
  // The token ended with the leave notice; a token the backend never issued is refused.
  for (std::string_view bad : {std::string_view(token), std::string_view("made-up")}) {
    auto refused = c.heartbeat(bad, "0.1.0", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("401"), std::string::npos) << refused.error().chain();
    EXPECT_FALSE(c.assist(bad, true));
    EXPECT_FALSE(c.catalog(bad));
    EXPECT_FALSE(c.leave(bad));
  }
}

// Heartbeat fields pass through as sent, an empty api included. A catalogVersion of -1 does not
// fit the unsigned field, so that reply fails.
TEST_F(ApiTest, HeartbeatReplyMovesAndUnreadableRepliesFail) {
  const std::string token = enrol();
  backend_->control("/control/config",
                    R"({"heartbeat":{"catalogVersion":7,"endpoint":"10.1.2.3:4000","api":""}})");
  auto beat = client().heartbeat(token, "0.1.0", std::nullopt);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->catalog_version, 7u);
  EXPECT_EQ(beat->endpoint, "10.1.2.3:4000");
  EXPECT_EQ(beat->api, "");
  backend_->control(
      "/control/config",
      R"({"replies":{"/api/heartbeat":{"status":200,"body":"{\"catalogVersion\":-1,\"endpoint\":\"\",\"api\":\"\"}"}}})");
  EXPECT_FALSE(client().heartbeat(token, "0.1.0", std::nullopt));
}

// Each invalid UTF-8 sequence becomes U+FFFD, which is EF BF BD in UTF-8, and valid bytes pass
// through unchanged.
TEST_F(ApiTest, CatalogIsRepairedTextOfBoundedSize) {
  const std::string token = enrol();
  // "ok" + a lone continuation byte + "é" cut short + "!"
  backend_->control("/control/config",
                    R"({"replies":{"/api/catalog":{"status":200,"bodyBase64":"b2uAw2Uh"}}})");
  auto text = client().catalog(token);
  ASSERT_TRUE(text) << fmt::format("{:#}", text.error());
  EXPECT_EQ(*text,
            "ok\xEF\xBF\xBD\xEF\xBF\xBD"
            "e!");

  // Exactly kMaxCatalogBytes is accepted and one byte more is refused, which pins the limit as
  // inclusive.
  for (std::size_t size : {kMaxCatalogBytes, kMaxCatalogBytes + 1}) {
    backend_->control("/control/config",
                      fmt::format(R"({{"replies":{{}},"catalog":"{}"}})", std::string(size, 'a')));
    auto big = client().catalog(token);
    EXPECT_EQ(big.has_value(), size == kMaxCatalogBytes) << size;
  }
}

// Signup and login hide the transport cause behind kNetworkText. The token call leave keeps the
// detail in its message. "onnect" matches the detail whether it starts with a capital letter or
// not.
TEST_F(ApiTest, TransportFailuresGiveTheNetworkText) {
  struct Case {
    std::string name;
    std::string base;
    Settings settings;
    std::string detail;  // in the error of a token call
  };
  Settings untrusted = backend_->settings();
  untrusted.ca_file.reset();
  Settings impatient = backend_->settings();
  impatient.request_deadline = std::chrono::milliseconds(300);
  // The hang list includes /api/leave, so the "never answers" case also times out there.
  backend_->control("/control/config", R"({"hang":["/api/signup","/api/login","/api/leave"]})");
  const Case cases[] = {
      {"nothing listening", fmt::format("https://127.0.0.1:{}", closed_port()),
       backend_->settings(), "onnect"},
      {"untrusted certificate", backend_->base(), untrusted, "certificate"},
      {"never answers", backend_->base(), impatient, "timed out"},
  };
  for (const auto& c : cases) {
    const auto client = ApiClient::create(c.base, c.settings);
    auto signup = client.signup("g@pomu.test", "password1");
    ASSERT_FALSE(signup) << c.name;
    EXPECT_EQ(signup.error().message(), kNetworkText) << c.name;
    auto login = client.login("g@pomu.test", "password1", "K", "pc");
    ASSERT_FALSE(login) << c.name;
    EXPECT_EQ(login.error().message(), kNetworkText) << c.name;
    auto leave = client.leave("token");
    ASSERT_FALSE(leave) << c.name;
    EXPECT_NE(leave.error().message().find(c.detail), std::string::npos)
        << c.name << ": " << leave.error().chain();
  }
}

// The deadline is for the whole call: a slow name lookup uses it up as well, so a login
// never holds the player's request longer than the deadline.
TEST_F(ApiTest, DeadlineCoversTheNameLookup) {
  const std::uint16_t port = backend_->port();
  // The stub lookup ignores the name, waits the given time and then answers with the backend's
  // loopback address and port.
  const auto lookup_taking = [port](std::chrono::milliseconds time) -> SystemLookup {
    return [port, time](std::string_view) -> Result<std::vector<SocketAddress>> {
      std::this_thread::sleep_for(time);
      return std::vector{SocketAddress{pomu::Ipv4Address{{127, 0, 0, 1}}, port}};
    };
  };
  Settings settings = backend_->settings();
  settings.request_deadline = std::chrono::milliseconds(200);
  // The base names localhost, so the address comes from the stub lookup.
  const std::string base = fmt::format("https://localhost:{}", port);
  // A lookup longer than the deadline leaves no time for the exchange.
  const auto slow =
      ApiClient::create(base, settings, lookup_taking(std::chrono::milliseconds(400)));
  auto signup = slow.signup("d@pomu.test", "password1");
  ASSERT_FALSE(signup);
  EXPECT_EQ(signup.error().message(), kNetworkText);
  auto leave = slow.leave("token");
  ASSERT_FALSE(leave);
  EXPECT_NE(leave.error().chain().find("timed out"), std::string::npos) << leave.error().chain();
  EXPECT_TRUE(backend_->requests_to("/api/signup").empty());
  // The same lookup without delay reaches the backend through that address.
  settings.request_deadline = backend_->settings().request_deadline;
  const auto quick = ApiClient::create(base, settings, lookup_taking({}));
  EXPECT_TRUE(quick.signup("d@pomu.test", "password1"));
}

TEST_F(ApiTest, UpdateManifestIsReadOrRefused) {
  backend_->control("/control/config",
                    R"({"manifest":{"version":"0.2.0","url":"https://pomu.test/pomu-0.2.0.deb"}})");
  // The manifest comes from settings.update_manifest, which here is the backend's /version.json.
  auto info = fetch_update_manifest(backend_->settings());
  ASSERT_TRUE(info) << fmt::format("{:#}", info.error());
  EXPECT_EQ(info->version, "0.2.0");
  EXPECT_EQ(info->url, "https://pomu.test/pomu-0.2.0.deb");
  EXPECT_EQ(backend_->requests().back().find("path")->as_string(), "/version.json");

  // These configurations give no manifest, a manifest without a url, and a numeric version. Each
  // must make the fetch fail.
  for (std::string_view config : {R"({"manifest":null})", R"({"manifest":{"version":"0.2.0"}})",
                                  R"({"manifest":{"version":2,"url":"https://x/"}})"}) {
    backend_->control("/control/config", std::string(config));
    EXPECT_FALSE(fetch_update_manifest(backend_->settings())) << config;
  }
  // Without the backend's CA, the certificate check refuses a manifest that would otherwise be
  // read.
  Settings untrusted = backend_->settings();
  untrusted.ca_file.reset();
  backend_->control("/control/config", R"({"manifest":{"version":"0.2.0","url":"https://x/"}})");
  EXPECT_FALSE(fetch_update_manifest(untrusted));
}

}  // namespace
}  // namespace pomu::service
