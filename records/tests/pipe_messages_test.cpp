// Pipe messages: requests and responses, read by the JSON rules every record shares.

#include "records/pipe_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomu::records {
namespace {

using namespace std::string_literals;

// Checks decode_request and decode_response against the pipe message rules, and the exact texts
// that encode_request and encode_response write. A message is an object whose cmd member
// (requests) or kind member (responses) picks a variant. That variant's declared fields are then
// read by the shared JSON record rules, and other members are skipped. Refusals carry a message, a
// line and a column. show prints either the re-encoded message or that error, and nested_arrays
// builds deep input for the nesting limit.
constexpr const char* kGame = "maplestory-classic-world";

// A failure report re-encodes an accepted message instead of echoing the input, so a mismatch
// shows how the reader understood it.
std::string show(const Decoded<Request>& r) {
  return r ? encode_request(*r) : fmt::format("refused: {}", r.error());
}
std::string show(const Decoded<Response>& r) {
  return r ? encode_response(*r) : fmt::format("refused: {}", r.error());
}

// Builds levels opening brackets followed by as many closing ones. Inside the outer object, 126
// arrays reach the 127 levels the reader accepts, and 127 arrays reach 128 and are refused.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(RequestReading, AcceptsByTheRules) {
  struct Case {
    std::string input;
    Request expected;
  };
  // The tag may come anywhere, and undeclared keys are skipped whatever they hold. A variant
  // ignores keys it does not declare, so stop ignores its game member. An empty game string is
  // still accepted.
  const Case cases[] = {
      {R"({"game":"maplestory-classic-world","cmd":"start"})", request::Start{kGame}},
      {R"({"cmd":"stop","game":"maplestory-classic-world"})", request::Stop{}},
      {R"({"cmd":"start","game":"maplestory-classic-world","notes":[1,{"image":null}]})",
       request::Start{kGame}},
      {R"({"cmd":"start","game":""})", request::Start{""}},
      {R"({"cmd":"setLinkAssist","enabled":false})", request::SetLinkAssist{false}},
      {R"({"name":"PC","password":"pw","cmd":"login","email":"a@b.c"})",
       request::Login{"a@b.c", "pw", "PC"}},
      {R"({"cmd":"setGamePath","path":"C:\\Games\\M","game":"g"})",
       request::SetGamePath{"g", "C:\\Games\\M"}},
      // Undeclared keys are skipped, also when they repeat.
      {R"({"cmd":"state","x":1,"x":{"y":[true]}})", request::State{}},
      // JSON whitespace around the value.
      {"{\"cmd\":\"state\"}\n", request::State{}},
      {" \t\r\n{\"cmd\":\"history\"} \t \n", request::History{}},
      // Escapes decode to UTF-8; raw UTF-8 passes.
      {R"({"cmd":"start","game":"\u00e9\ud83d\ude00\/\"게임"})",
       request::Start{"\xC3\xA9\xF0\x9F\x98\x80/\"게임"}},
      // 127 levels: the outer object and 126 arrays.
      {R"({"cmd":"forget","deep":)" + nested_arrays(126) + "}", request::Forget{}},
  };
  // ASSERT ends the test at the first refusal, before *got is read.
  for (const auto& c : cases) {
    auto got = decode_request(c.input);
    ASSERT_TRUE(got) << c.input << " -> " << show(got);
    EXPECT_EQ(*got, c.expected) << c.input << " -> " << show(got);
  }
}

TEST(RequestReading, RefusesWhole) {
  struct Case {
    std::string input;
    std::string message_part;  // part of the reader's message naming the problem
  };
  // A declared field may appear only once, the tag included, even when both copies agree, and
  // variant names are case-sensitive. The value must be one object with only JSON whitespace
  // around it. Strings must be valid UTF-8, with no raw control characters and no lone surrogate
  // escapes.
  const Case cases[] = {
      {R"({"cmd":"start"})", "missing field `game`"},
      {R"({"cmd":"start","game":null})", "null"},
      {R"({"cmd":"start","game":7})", "expected a string"},
      {R"({"cmd":"start","game":"m","game":"m"})", "duplicate field `game`"},
      {R"({"cmd":"state","cmd":"state"})", "duplicate field `cmd`"},
      {R"({"cmd":"stop","cmd":"state"})", "duplicate field `cmd`"},
      {R"({"cmd":"Start","game":"m"})", "unknown variant `Start`"},
      {R"({"cmd":"connect"})", "unknown variant `connect`"},
      {R"({"cmd":1})", "invalid type: integer"},
      {R"({"cmd":null})", "invalid type: null"},
      {R"({})", "missing field `cmd`"},
      {R"({"cmd":"setLinkAssist","enabled":"true"})", "expected a boolean"},
      {R"({"cmd":"setLinkAssist","enabled":1})", "expected a boolean"},
      {R"("state")", "expected an object"},
      {R"([])", "expected an object"},
      {R"(null)", "expected an object"},
      {R"({"cmd":"state"}{"cmd":"state"})", "syntax error"},
      {R"({"cmd":"state"},)", "syntax error"},
      {"{\"cmd\":\"state\"}\f", "syntax error"},
      {"\v{\"cmd\":\"state\"}", "syntax error"},
      {"\xC2\xA0{\"cmd\":\"state\"}", "syntax error"},  // no-break space
      {"\xEF\xBB\xBF{\"cmd\":\"state\"}", "byte-order mark"},
      {"{\"cmd\":\"state\"}\0"s, "syntax error"},
      {R"({"cmd":"state"} // note)", "syntax error"},
      {"", "syntax error"},
      {" \n", "syntax error"},
      {"{\"cmd\":\"start\",\"game\":\"\xFF\"}", "UTF-8"},
      {"{\"cmd\":\"start\",\"game\":\"\xC0\xAF\"}", "UTF-8"},          // overlong
      {"{\"cmd\":\"start\",\"game\":\"\xED\xA0\x80\"}", "UTF-8"},      // surrogate
      {R"({"cmd":"start","game":"\ud800"})", "surrogate"},             // lone surrogate escape
      {"{\"cmd\":\"start\",\"game\":\"a\nb\"}", "control character"},  // raw line feed
      {R"({"cmd":"forget","deep":)" + nested_arrays(127) + "}", "recursion limit"},
      {R"({"cmd":"forget","deep":)" + nested_arrays(100000) + "}", "recursion limit"},
      {R"({"cmd":"state",})", "syntax error"},
      {R"({'cmd':'state'})", "syntax error"},
  };
  // Only a fragment of the expected message is matched. The input is cut to 80 characters so the
  // very deep cases do not flood the output.
  for (const auto& c : cases) {
    auto got = decode_request(c.input);
    ASSERT_FALSE(got) << c.input.substr(0, 80) << " -> " << show(got);
    EXPECT_NE(got.error().message.find(c.message_part), std::string::npos)
        << c.input.substr(0, 80) << " -> " << got.error().message;
  }
}

// The column counts the characters read on the stopping line. It lands on the last digit of 17
// (column 12), and on the stray x after the two spaces (column 3).
TEST(RequestReading, ErrorCarriesLineAndColumnWhereReadingStopped) {
  auto got = decode_request("{\n  \"cmd\": \"start\",\n  \"game\": 17\n}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line, 3u);
  EXPECT_EQ(got.error().column, 12u);  // just after 17
  // to_error appends the position to the message, and to_result turns the whole Decoded into that
  // same pomu::Error.
  EXPECT_EQ(got.error().to_error().message(),
            "invalid type: integer, expected a string at line 3 column 12");
  pomu::Error expected = got.error().to_error();
  EXPECT_EQ(to_result(std::move(got)).error(), expected);

  auto syntax = decode_request("{\"cmd\":\"state\"}\n  x");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line, 2u);
  EXPECT_EQ(syntax.error().column, 3u);
}

TEST(RequestReading, SyntaxErrorsDoNotQuoteTheInput) {
  // Decode errors are logged; a broken login must not put its password there.
  auto got = decode_request(R"({"cmd":"login","email":"a","password":"hunter2)");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("hunter2"), std::string::npos) << got.error().message;
}

// The byte-vector overload must give the same request as the text overload.
TEST(RequestReading, BytesAndTextReadAlike) {
  std::string text = R"({"cmd":"setLinkAssist","enabled":true})";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto got = decode_request(bytes);
  ASSERT_TRUE(got) << show(got);
  EXPECT_EQ(*got, Request(request::SetLinkAssist{true}));
}

// Writing is compact, with the tag first and then the fields in declared order rather than
// alphabetical order, so login writes email, password, name. Every written text must also decode
// back to the same request.
TEST(RequestWriting, CompactTagFirstFieldsInDeclaredOrder) {
  struct Case {
    Request request;
    std::string expected;
  };
  const Case cases[] = {
      {request::State{}, R"({"cmd":"state"})"},
      {request::History{}, R"({"cmd":"history"})"},
      {request::Signup{"a@b.c", "pw"}, R"({"cmd":"signup","email":"a@b.c","password":"pw"})"},
      {request::Login{"a@b.c", "pw", "PC"},
       R"({"cmd":"login","email":"a@b.c","password":"pw","name":"PC"})"},
      {request::Forget{}, R"({"cmd":"forget"})"},
      {request::InstallDriver{}, R"({"cmd":"installDriver"})"},
      {request::SetGamePath{"g", "C:\\Nexon"},
       R"({"cmd":"setGamePath","game":"g","path":"C:\\Nexon"})"},
      {request::Start{kGame}, R"({"cmd":"start","game":"maplestory-classic-world"})"},
      {request::Stop{}, R"({"cmd":"stop"})"},
      {request::RefreshCatalog{}, R"({"cmd":"refreshCatalog"})"},
      {request::SetLinkAssist{true}, R"({"cmd":"setLinkAssist","enabled":true})"},
  };
  for (const auto& c : cases) {
    std::string text = encode_request(c.request);
    EXPECT_EQ(text, c.expected);
    auto back = decode_request(text);
    ASSERT_TRUE(back) << text << " -> " << show(back);
    EXPECT_EQ(*back, c.request) << text;
  }
}

// Pretty form indents by two spaces and keeps an empty array on one line. Non-ASCII text is
// written raw, while the quote, the backslash and the line feed are escaped. Float fields print
// with a trailing .0, while the tMs integer stays bare.
TEST(ResponseWriting, ExactForms) {
  struct Case {
    Response response;
    JsonForm form;
    std::string expected;
  };
  const Case cases[] = {
      {response::Ok{}, JsonForm::Compact, R"({"kind":"ok"})"},
      {response::Ok{}, JsonForm::Pretty, "{\n  \"kind\": \"ok\"\n}"},
      {response::Pending{}, JsonForm::Compact, R"({"kind":"pending"})"},
      {response::Rejected{}, JsonForm::Compact, R"({"kind":"rejected"})"},
      {response::History{}, JsonForm::Compact, R"({"kind":"history","samples":[]})"},
      {response::History{}, JsonForm::Pretty, "{\n  \"kind\": \"history\",\n  \"samples\": []\n}"},
      {response::Error{"invalid request"}, JsonForm::Compact,
       R"({"kind":"error","message":"invalid request"})"},
      {response::Error{"say \"hi\" \\ 다시\n시도"}, JsonForm::Compact,
       R"({"kind":"error","message":"say \"hi\" \\ 다시\n시도"})"},
      {response::History{{Sample{1700000000000, 12.5f, std::nullopt, 0, 0.25f, 1000, 0}}},
       JsonForm::Pretty,
       "{\n"
       "  \"kind\": \"history\",\n"
       "  \"samples\": [\n"
       "    {\n"
       "      \"tMs\": 1700000000000,\n"
       "      \"nodePing\": 12.5,\n"
       "      \"gamePing\": null,\n"
       "      \"loss\": 0.0,\n"
       "      \"jitter\": 0.25,\n"
       "      \"rxBps\": 1000.0,\n"
       "      \"txBps\": 0.0\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) {
    std::string text = encode_response(c.response, c.form);
    EXPECT_EQ(text, c.expected);
    auto back = decode_response(text);
    ASSERT_TRUE(back) << text << " -> " << show(back);
    EXPECT_EQ(*back, c.response) << text;
  }
}

// Responses follow the request rules for tags: kind may come anywhere and must appear once, in
// exact case. Variants without fields skip every other member, even samples: null under pending.
// error needs its message, and history refuses null samples.
TEST(ResponseReading, TagAnywhereAndFieldlessVariantsIgnoreTheRest) {
  struct Case {
    std::string input;
    std::optional<Response> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"message":"invalid request","kind":"error"})", response::Error{"invalid request"}},
      {R"({"kind":"ok","state":1})", response::Ok{}},
      {R"({"kind":"pending","samples":null})", response::Pending{}},
      {R"({"samples":[],"kind":"history"})", response::History{}},
      {R"({"kind":"error"})", std::nullopt},
      {R"({"kind":"history","samples":null})", std::nullopt},
      {R"({"kind":"Ok"})", std::nullopt},
      {R"({"kind":"ok","kind":"ok"})", std::nullopt},
      {R"({"kind":["ok"]})", std::nullopt},
      {R"({"cmd":"state"})", std::nullopt},
  };
  // A nullopt expectation only checks that the reader refuses; the message text is not checked.
  for (const auto& c : cases) {
    auto got = decode_response(c.input);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.input << " -> " << show(got);
      continue;
    }
    ASSERT_TRUE(got) << c.input << " -> " << show(got);
    EXPECT_EQ(*got, *c.expected) << c.input;
  }
}

}  // namespace
}  // namespace pomu::records
