// Status records: exact forms of the state snapshot, session figures and history samples.

#include "records/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "records/pipe_messages.h"

namespace pomu::records {
namespace {

// Checks the exact JSON text of the status records, and that reading them back enforces each
// field's kind. full_session and full_state fill every field, including the largest 64-bit and
// 32-bit unsigned counts and non-ASCII text, so a round trip can compare whole records. edited
// parses an encoded record into the generic tree, removes or replaces one top-level member, and
// writes the tree again. That lets one valid text drive many single-key cases. The writing cases
// show every declared key present, with empty optionals written as null.
SessionStatus full_session() {
  SessionStatus s;
  s.game_id = "maplestory-classic-world";
  s.state = SessionState::Connected;
  s.started_ms = 1765700000000;
  s.node_ping = 41.5f;
  s.game_ping = 0.1f;
  s.loss = 1.25f;
  s.jitter = 3.0f;
  s.rx_bps = 123456.75;
  s.tx_bps = 0.1;
  s.rx_total = 18446744073709551615u;
  s.tx_total = 42;
  s.since_handshake_s = 17;
  s.assist_active = true;
  s.processes = {{"MapleStory.exe", 4294967295u, 10, 20}, {"nexon_launcher.exe", 1, 0, 0}};
  s.flows = {{"MapleStory.exe", "UDP", "203.0.113.9:8585", 38.25f, 1, 2},
             {"MapleStory.exe", "TCP", "[2001:db8::1]:443", std::nullopt, 3, 4}};
  s.unidentified = 2;
  s.adapter_name = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  return s;
}

AppState full_state() {
  AppState a;
  // DeviceInfo and DriverInfo are built positionally, so these values follow their field order:
  // name, email, address, node, then installed, version.
  a.device = DeviceInfo{"PC", "a@b.c", "10.7.0.2", "node.example:51820"};
  a.driver = DriverInfo{true, "3.4.8"};
  a.driver_installing = true;
  GameInfo g;
  g.id = "maplestory-classic-world";
  g.name = "Global MapleStory Classic World";
  g.publisher = "NEXON";
  g.region_label = "미국 서버";
  g.launcher = "nxl://";
  g.installed = true;
  g.exe_path = "C:\\Nexon\\Library\\maplestorycw\\appdata\\MapleStory.exe";
  g.install_hint = "C:\\Nexon\\Library\\maplestorycw";
  // The second game sets only id and name, so default values also pass through the round trip.
  a.games = {g, GameInfo{.id = "other", .name = "Other"}};
  a.session = full_session();
  a.warnings = {"FC 온라인"};
  a.last_error = "다시 시도해 주세요.";
  a.service_version = "0.1.0";
  a.link_assist = true;
  a.update = UpdateInfo{"0.2.0", "https://example.com/download"};
  return a;
}

// The encoded record with one member removed or replaced, for reading tests.
std::string edited(const std::string& text, std::string_view key,
                   std::optional<std::string> replacement) {
  // Only top-level members are searched, and the first member with a matching key is the one
  // edited.
  auto tree = parse_json(text);
  EXPECT_TRUE(tree);
  auto& members = tree->as_object();
  auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.key == key; });
  EXPECT_NE(it, members.end()) << key;
  if (replacement) {
    // The replacement is parsed as JSON, so a string replacement must include its own quotes.
    it->value = *parse_json(*replacement);
  } else {
    members.erase(it);
  }
  JsonWriter writer;
  writer.value(*tree);
  return writer.take();
}

// Even an empty snapshot writes all ten keys. Absent optionals become null, empty lists become [],
// and driver is an object whose version is null.
TEST(StatusWriting, EmptySnapshotWritesAllTenKeysInOrder) {
  AppState a;
  a.service_version = "0.1.0";
  EXPECT_EQ(encode_json(a),
            R"({"device":null,"driver":{"installed":false,"version":null},)"
            R"("driverInstalling":false,"games":[],"session":null,"warnings":[],)"
            R"("lastError":null,"serviceVersion":"0.1.0","linkAssist":false,"update":null})");
}

TEST(StatusWriting, ExactForms) {
  struct Case {
    std::string written;
    std::string expected;
  };
  Sample no_ping{1000, std::nullopt, 0.1f, 0.1f, 2.0f, 8000.0, 0.5};
  SessionStatus idle;
  idle.game_id = "g";
  idle.state = SessionState::Reconnecting;
  idle.adapter_name = "{A}";
  // These cases pin each record's key order. GameInfo shows the split between publisher and
  // regionLabel, written as empty strings, and launcher, exePath, installHint and image, written
  // as null.
  const Case cases[] = {
      {encode_json(no_ping),
       R"({"tMs":1000,"nodePing":null,"gamePing":0.1,"loss":0.1,"jitter":2.0,"rxBps":8000.0,"txBps":0.5})"},
      {encode_json(idle),
       R"({"gameId":"g","state":"reconnecting","startedMs":0,"nodePing":null,"gamePing":null,)"
       R"("loss":0.0,"jitter":0.0,"rxBps":0.0,"txBps":0.0,"rxTotal":0,"txTotal":0,)"
       R"("sinceHandshakeS":null,"assistActive":false,"processes":[],"flows":[],)"
       R"("unidentified":0,"adapterName":"{A}"})"},
      {encode_json(ProcessStat{"a.exe", 3, 18446744073709551615u, 0}),
       R"({"name":"a.exe","connections":3,"txBytes":18446744073709551615,"rxBytes":0})"},
      {encode_json(FlowStat{"a.exe", "UDP", "1.2.3.4:5", 12.5f, 1, 2}),
       R"({"process":"a.exe","protocol":"UDP","remote":"1.2.3.4:5","rttMs":12.5,"txBytes":1,"rxBytes":2})"},
      {encode_json(GameInfo{.id = "g", .name = "G"}),
       R"({"id":"g","name":"G","publisher":"","regionLabel":"","launcher":null,"installed":false,)"
       R"("exePath":null,"running":false,"installHint":null,"image":null})"},
      {encode_json(DeviceInfo{"PC", "a@b.c", "10.7.0.2", "n:1"}),
       R"({"name":"PC","email":"a@b.c","address":"10.7.0.2","node":"n:1"})"},
      {encode_json(UpdateInfo{"0.2.0", "https://x/"}), R"({"version":"0.2.0","url":"https://x/"})"},
      // Non-finite floats become null, in optional and required keys alike.
      {encode_json(Sample{1, std::numeric_limits<float>::quiet_NaN(), std::nullopt,
                          std::numeric_limits<float>::infinity(), 0, 0, 0}),
       R"({"tMs":1,"nodePing":null,"gamePing":null,"loss":null,"jitter":0.0,"rxBps":0.0,"txBps":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(StatusReading, FullSnapshotRoundTrips) {
  AppState a = full_state();
  // Compact and pretty texts must both read back to an equal state.
  for (JsonForm form : {JsonForm::Compact, JsonForm::Pretty}) {
    Response r = response::State{a};
    auto back = decode_response(encode_response(r, form));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
  }
  // 1e300 fits the double rxBps but not a float, and the 1e-7 jitter must survive float
  // formatting. 0.1f must read back exactly, and an empty gamePing must stay empty.
  auto samples = decode_response(encode_response(response::History{
      {Sample{1, 0.1f, std::nullopt, 100.0f, 1e-7f, 1e300, 0}, Sample{2, {}, 5.5f, 0, 0, 0, 1}}}));
  ASSERT_TRUE(samples);
  const auto& history = std::get<response::History>(*samples);
  EXPECT_EQ(history.samples[0].node_ping, 0.1f);
  EXPECT_FALSE(history.samples[0].game_ping.has_value());
}

TEST(StatusReading, SnapshotKeys) {
  const std::string full = encode_json(full_state());
  struct Case {
    std::string_view key;
    std::optional<std::string> replacement;  // nullopt: the key is missing
    bool accepted;
  };
  // device, session, lastError and update may be absent; the other six keys must be present.
  // device accepts null, but games does not. driver needs installed but not version, and update
  // needs url.
  const Case cases[] = {
      {"linkAssist", std::nullopt, false},
      {"warnings", std::nullopt, false},
      {"games", std::nullopt, false},
      {"driver", std::nullopt, false},
      {"driverInstalling", std::nullopt, false},
      {"serviceVersion", std::nullopt, false},
      {"device", std::nullopt, true},
      {"session", std::nullopt, true},
      {"lastError", std::nullopt, true},
      {"update", std::nullopt, true},
      {"device", "null", true},
      {"games", "null", false},
      {"warnings", R"(["a",1])", false},
      {"driver", R"({"installed":true})", true},
      {"driver", R"({"version":"1.2.3"})", false},
      {"linkAssist", "0", false},
      {"update", R"({"version":"1"})", false},
  };
  for (const auto& c : cases) {
    std::string text = edited(full, c.key, c.replacement);
    auto got = decode_json<AppState>(text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.key << "=" << c.replacement.value_or("(missing)")
                                           << " -> " << (got ? "accepted" : got.error().message);
    // An accepted removal must equal the full state with only that one field reset, so no other
    // field is disturbed.
    if (got && !c.replacement) {
      AppState expected = full_state();
      if (c.key == "device") expected.device.reset();
      if (c.key == "session") expected.session.reset();
      if (c.key == "lastError") expected.last_error.reset();
      if (c.key == "update") expected.update.reset();
      EXPECT_EQ(*got, expected) << c.key;
    }
  }
}

TEST(StatusReading, SessionFieldTypes) {
  const std::string full = encode_json(full_session());
  struct Case {
    std::string_view key;
    std::optional<std::string> replacement;
    bool accepted;
  };
  // Float fields must fit single precision after rounding. 3.40282356e38 rounds to the largest
  // float, 3.4028236e38 and 1e39 do not fit, and 1e-50 underflows and is accepted. The double
  // rxBps takes 1e39. Integers refuse fractions, exponents, negatives other than -0 and values
  // beyond their width. state accepts only known lowercase names.
  const Case cases[] = {
      {"loss", "null", false},
      {"loss", "3", true},
      {"loss", "-0", true},
      {"loss", "1e39", false},          // beyond single precision
      {"loss", "3.40282356e38", true},  // rounds down to the largest float
      {"loss", "3.4028236e38", false},
      {"loss", "1e-50", true},
      {"rxBps", "1e39", true},
      {"rxBps", "\"1\"", false},
      {"nodePing", "null", true},
      {"nodePing", std::nullopt, true},
      {"sinceHandshakeS", "null", true},
      {"sinceHandshakeS", "1.0", false},
      {"state", R"("connecting")", true},
      {"state", R"("Connected")", false},
      {"state", R"("idle")", false},
      {"state", "0", false},
      {"rxTotal", "18446744073709551615", true},
      {"rxTotal", "18446744073709551616", false},
      {"rxTotal", "-1", false},
      {"rxTotal", "-0", true},
      {"rxTotal", "1e2", false},
      {"assistActive", "\"true\"", false},
      {"processes", R"([{"name":"a","connections":4294967295,"txBytes":0,"rxBytes":0}])", true},
      {"processes", R"([{"name":"a","connections":4294967296,"txBytes":0,"rxBytes":0}])", false},
      {"processes", R"([{"name":"a","connections":-1,"txBytes":0,"rxBytes":0}])", false},
      {"processes", R"([{"name":"a","connections":1.5,"txBytes":0,"rxBytes":0}])", false},
      {"processes", R"([{"name":"a","connections":"4","txBytes":0,"rxBytes":0}])", false},
      {"processes", R"([{"name":"a","connections":1,"txBytes":0}])", false},
      {"processes", R"({})", false},
      {"flows", R"([{"process":"a","protocol":"TCP","remote":"r","txBytes":0,"rxBytes":0}])", true},
      {"flows",
       R"([{"process":"a","protocol":"TCP","remote":"r","rttMs":"1","txBytes":0,"rxBytes":0}])",
       false},
      {"adapterName", "{}", false},
  };
  for (const auto& c : cases) {
    std::string text = edited(full, c.key, c.replacement);
    auto got = decode_json<SessionStatus>(text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.key << "=" << c.replacement.value_or("(missing)")
                                           << " -> " << (got ? "accepted" : got.error().message);
  }
}

TEST(StatusReading, ValuesReadAsTheirFields) {
  // An integer text reads into a float field as the same value.
  auto loss = decode_json<SessionStatus>(edited(encode_json(full_session()), "loss", "3"));
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->loss, 3.0f);

  std::string with_extra = encode_json(full_session());
  // Inserting before the closing brace adds an unknown member, which the reader must skip, leaving
  // a record equal to the original.
  with_extra.insert(with_extra.size() - 1, R"(,"future":{"x":[1,2]})");
  auto extra = decode_json<SessionStatus>(with_extra);
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, full_session());

  // gamePing is absent and nodePing is null here, and both read as empty.
  auto null_ping =
      decode_json<Sample>(R"({"tMs":5,"nodePing":null,"loss":0,"jitter":0,"rxBps":0,"txBps":0})");
  ASSERT_TRUE(null_ping);
  EXPECT_FALSE(null_ping->node_ping.has_value());
  EXPECT_FALSE(null_ping->game_ping.has_value());

  // Unknown notes and trailing whitespace are ignored.
  auto update = decode_json<UpdateInfo>(
      "{\n  \"version\": \"0.2.0\",\n  \"url\": \"https://example.com/\",\n  \"notes\": []\n}\n");
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (UpdateInfo{"0.2.0", "https://example.com/"}));
}

TEST(StatusReading, NumberTextsFollowJsonGrammar) {
  struct Case {
    std::string rx_bps;
    std::optional<double> expected;  // nullopt: refused
  };
  // The reader follows the JSON number grammar. Leading zeros, a bare dot, a plus sign, hex, NaN
  // and Infinity are refused. An exponent that underflows reads as 0, while one that overflows a
  // double is refused.
  const Case cases[] = {
      {"-1.5E+3", -1500.0},   {"1e-400", 0.0},         {"0.5e1", 5.0},
      {"01", std::nullopt},   {"1.", std::nullopt},    {".5", std::nullopt},
      {"+1", std::nullopt},   {"1e400", std::nullopt}, {"-", std::nullopt},
      {"0x10", std::nullopt}, {"NaN", std::nullopt},   {"Infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only rxBps varies. The other required sample fields are fixed, and the optional ping fields
    // are left out.
    std::string text = R"({"tMs":1,"loss":0,"jitter":0,"txBps":0,"rxBps":)" + c.rx_bps + "}";
    auto got = decode_json<Sample>(text);
    EXPECT_EQ(got.has_value(), c.expected.has_value())
        << c.rx_bps << " -> " << (got ? "accepted" : got.error().message);
    if (got && c.expected) {
      EXPECT_EQ(got->rx_bps, *c.expected) << c.rx_bps;
    }
  }
}

TEST(StatusReading, NonFiniteRequiredFloatMakesTheReplyUnreadable) {
  // Producers keep these finite: the writer cannot, and the reader refuses the null.
  Sample s{1, std::nullopt, std::nullopt, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  // The NaN loss is written as null, which a required float refuses.
  EXPECT_FALSE(decode_json<Sample>(encode_json(s)));
  s.loss = 0;
  s.node_ping = std::numeric_limits<float>::infinity();
  // Infinity in the optional nodePing reads back as empty rather than as an error.
  auto back = decode_json<Sample>(encode_json(s));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->node_ping.has_value());
}

}  // namespace
}  // namespace pomu::records
