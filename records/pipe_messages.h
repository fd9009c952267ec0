/*
 * Defines the pipe's two message types as variants of small structs, plus the declarations that
 * tie each alternative to a tag name and each field to a JSON key. encode_request and
 * encode_response write one object whose "cmd" or "kind" key holds the alternative's name. The
 * decoders read such a text back into the matching alternative. The field lists of response::State
 * and response::History reach into AppState and Sample, so a state reply carries the whole
 * snapshot.
 */
#pragma once

// The two messages of the pipe: one Request from the client, one Response from the service,
// each a JSON object tagged by "cmd" or "kind" with the variant's fields beside the tag.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/json.h"
#include "records/status.h"

namespace pomu::records {

namespace request {
// Has no fields, so it is written as its tag alone: {"cmd":"state"}.
struct State {
  friend bool operator==(const State&, const State&) = default;
};
struct History {
  friend bool operator==(const History&, const History&) = default;
};
struct Signup {
  std::string email;
  std::string password;
  friend bool operator==(const Signup&, const Signup&) = default;
};
// Has the same two keys as Signup plus "name", and all three are declared required below.
struct Login {
  std::string email;
  std::string password;
  std::string name;  // the name the device is enrolled under
  friend bool operator==(const Login&, const Login&) = default;
};
struct Forget {
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct InstallDriver {
  friend bool operator==(const InstallDriver&, const InstallDriver&) = default;
};
struct SetGamePath {
  std::string game;
  std::string path;
  friend bool operator==(const SetGamePath&, const SetGamePath&) = default;
};
struct Start {
  std::string game;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct RefreshCatalog {
  friend bool operator==(const RefreshCatalog&, const RefreshCatalog&) = default;
};
// Its flag goes under "enabled": {"cmd":"setLinkAssist","enabled":true}.
struct SetLinkAssist {
  bool enabled = false;
  friend bool operator==(const SetLinkAssist&, const SetLinkAssist&) = default;
};
}  // namespace request

using Request =
    std::variant<request::State, request::History, request::Signup, request::Login, request::Forget,
                 request::InstallDriver, request::SetGamePath, request::Start, request::Stop,
                 request::RefreshCatalog, request::SetLinkAssist>;

namespace response {
// The tag key is "kind", so this "state" field does not clash with the tag value "state":
// {"kind":"state","state":{...}}.
struct State {
  AppState state;
  friend bool operator==(const State&, const State&) = default;
};
// The reply that can grow largest; encode_response reserves about 160 bytes per sample before
// writing it.
struct History {
  std::vector<Sample> samples;  // oldest first
  friend bool operator==(const History&, const History&) = default;
};
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Rejected {
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
// Written as {"kind":"error","message":"..."}.
struct Error {
  std::string message;  // a text for the user
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace response

using Response = std::variant<response::State, response::History, response::Ok, response::Pending,
                              response::Rejected, response::Error>;

// Compact, tag first, fields in declared order. Never fails.
std::string encode_request(const Request& request);
// One JSON value, optionally surrounded by JSON whitespace; anything else is refused whole.
Decoded<Request> decode_request(std::string_view text);
Decoded<Request> decode_request(std::span<const std::uint8_t> bytes);

// Compact for the pipe and the web page, pretty for the command-line printout.
std::string encode_response(const Response& response, JsonForm form = JsonForm::Compact);
// Accepts the same shapes as decode_request and yields one of the six Response alternatives.
Decoded<Response> decode_response(std::string_view text);
Decoded<Response> decode_response(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// JSON declarations

template <>
struct JsonUnion<Request> {
  static constexpr std::string_view tag = "cmd";
  // Eleven names, one per Request alternative and in the same order. A new command needs an entry
  // in both lists and its own JsonRecord.
  static constexpr std::array<std::string_view, 11> names = {
      "state",       "history", "signup", "login",          "forget",       "installDriver",
      "setGamePath", "start",   "stop",   "refreshCatalog", "setLinkAssist"};
};

// Commands without fields declare none, so each encodes as its tag alone.
template <>
struct JsonRecord<request::State> : JsonNoFields {};
template <>
struct JsonRecord<request::History> : JsonNoFields {};
template <>
struct JsonRecord<request::Forget> : JsonNoFields {};
template <>
struct JsonRecord<request::InstallDriver> : JsonNoFields {};
template <>
struct JsonRecord<request::Stop> : JsonNoFields {};
template <>
struct JsonRecord<request::RefreshCatalog> : JsonNoFields {};

template <>
struct JsonRecord<request::Signup> {
  // The declared order is the written order: {"cmd":"signup","email":"...","password":"..."}.
  static constexpr auto fields = std::tuple{required("email", &request::Signup::email),
                                            required("password", &request::Signup::password)};
};
template <>
struct JsonRecord<request::Login> {
  static constexpr auto fields = std::tuple{required("email", &request::Login::email),
                                            required("password", &request::Login::password),
                                            required("name", &request::Login::name)};
};
template <>
struct JsonRecord<request::SetGamePath> {
  // Names a game and a path for it, both required.
  static constexpr auto fields = std::tuple{required("game", &request::SetGamePath::game),
                                            required("path", &request::SetGamePath::path)};
};
template <>
struct JsonRecord<request::Start> {
  static constexpr auto fields = std::tuple{required("game", &request::Start::game)};
};
template <>
struct JsonRecord<request::SetLinkAssist> {
  static constexpr auto fields = std::tuple{required("enabled", &request::SetLinkAssist::enabled)};
};

template <>
struct JsonUnion<Response> {
  static constexpr std::string_view tag = "kind";
  // Six names, one per Response alternative and in the same order.
  static constexpr std::array<std::string_view, 6> names = {"state",   "history",  "ok",
                                                            "pending", "rejected", "error"};
};

template <>
struct JsonRecord<response::State> {
  static constexpr auto fields = std::tuple{required("state", &response::State::state)};
};
template <>
struct JsonRecord<response::History> {
  static constexpr auto fields = std::tuple{required("samples", &response::History::samples)};
};
// Ok, Pending and Rejected carry only their tag, e.g. {"kind":"pending"}.
template <>
struct JsonRecord<response::Ok> : JsonNoFields {};
template <>
struct JsonRecord<response::Pending> : JsonNoFields {};
template <>
struct JsonRecord<response::Rejected> : JsonNoFields {};
template <>
struct JsonRecord<response::Error> {
  static constexpr auto fields = std::tuple{required("message", &response::Error::message)};
};

}  // namespace pomu::records
