/*
 * Builds and reads the JsonValue tree. parse_json first refuses a byte-order mark and NUL bytes,
 * then drives nlohmann's SAX parser through TrackedIterator. Each increment of that iterator
 * publishes the read position into TreeBuilder, which turns every event into a JsonValue stamped
 * with its end offset and places it under the innermost open container. Only the first fault is
 * kept, with a line and column from json_position. Typed accessors throw std::logic_error on a
 * mismatch, and the float conversions return nullopt for non-finite results.
 */
#include "records/json_value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace pomu::records {

pomu::Error DecodeError::to_error() const { return pomu::Error(fmt::format("{}", *this)); }

namespace {

// A JSON number text in the C locale's form: the reader may hand it over with the current
// locale's decimal point.
std::string_view number_text(const std::string& text, std::string& scratch) {
  // Fast path: a text holding only C-locale number characters is returned as it is. Otherwise
  // every other byte is taken for the locale's decimal point and becomes '.', so "1,5e3" is read
  // as "1.5e3".
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E' || c == '.';
      })) {
    return text;
  }
  scratch = text;
  for (char& c : scratch) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
  }
  return scratch;
}

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// bits_ carries every scalar payload: a bool as 0 or 1, an unsigned integer as is, and a negative
// integer or a double through bit_cast.
JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.type_ = Type::Bool;
  v.bits_ = value ? 1 : 0;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t value) {
  JsonValue v;
  v.type_ = Type::Unsigned;
  v.bits_ = value;
  return v;
}

JsonValue JsonValue::negative_integer(std::int64_t value) {
  JsonValue v;
  v.type_ = Type::Negative;
  v.bits_ = std::bit_cast<std::uint64_t>(value);
  return v;
}

// Keeps the number's text next to the double so that to_f32 can parse a float straight from the
// text instead of rounding twice through the double.
JsonValue JsonValue::floating(double value, std::string text) {
  JsonValue v;
  v.type_ = Type::Float;
  v.bits_ = std::bit_cast<std::uint64_t>(value);
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.type_ = Type::String;
  v.text_ = std::move(value);
  return v;
}

JsonValue JsonValue::array(Array items) {
  JsonValue v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

// Accessors check the type even in release builds: reading a wrong member would silently
// give a wrong value.
namespace {
// Throws instead of asserting, so a mismatch stops the caller in every build.
void require(bool ok) {
  if (!ok) throw std::logic_error("JsonValue accessed as the wrong type");
}
}  // namespace

bool JsonValue::as_bool() const {
  require(type_ == Type::Bool);
  return bits_ != 0;
}
std::uint64_t JsonValue::as_unsigned() const {
  require(type_ == Type::Unsigned);
  return bits_;
}
std::int64_t JsonValue::as_negative() const {
  require(type_ == Type::Negative);
  return std::bit_cast<std::int64_t>(bits_);
}
const std::string& JsonValue::as_string() const {
  require(type_ == Type::String);
  return text_;
}
std::string& JsonValue::as_string() {
  require(type_ == Type::String);
  return text_;
}
const JsonValue::Array& JsonValue::as_array() const {
  require(type_ == Type::Array);
  return items_;
}
JsonValue::Array& JsonValue::as_array() {
  require(type_ == Type::Array);
  return items_;
}
const JsonValue::Object& JsonValue::as_object() const {
  require(type_ == Type::Object);
  return members_;
}
JsonValue::Object& JsonValue::as_object() {
  require(type_ == Type::Object);
  return members_;
}

// Non-finite values give nullopt, which read_value reports as "number out of range". Integers
// above 2^53 round to the nearest double.
std::optional<double> JsonValue::to_f64() const {
  switch (type_) {
    case Type::Unsigned:
      return static_cast<double>(as_unsigned());
    case Type::Negative:
      // -0 keeps its sign as it would as a float text.
      return as_negative() == 0 ? -0.0 : static_cast<double>(as_negative());
    case Type::Float: {
      double value = std::bit_cast<double>(bits_);
      if (!std::isfinite(value)) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

std::optional<float> JsonValue::to_f32() const {
  switch (type_) {
    case Type::Unsigned:
      return static_cast<float>(as_unsigned());
    case Type::Negative:
      return as_negative() == 0 ? -0.0f : static_cast<float>(as_negative());
    case Type::Float: {
      std::string scratch;
      // For example "1e-50" fails from_chars as out of range, and narrowing its double gives 0.0f,
      // which is accepted. "1e39" narrows to infinity and is refused.
      std::string_view text = number_text(text_, scratch);
      float value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) return value;
      // libstdc++ calls both underflow and a value just above the largest float (which still
      // rounds to it) out of range; the double decides.
      float narrowed = static_cast<float>(std::bit_cast<double>(bits_));
      if (!std::isfinite(narrowed)) return std::nullopt;
      return narrowed;
    }
    default:
      return std::nullopt;
  }
}

// Returns the first member with the key when keys repeat, and nullptr for any non-object.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const auto& member : members_) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Floats compare as doubles, so 0.0 equals -0.0 and a float's text is ignored. Objects compare
// member by member in text order, repeats included. End offsets take no part.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonValue::Type::Null:
      return true;
    case JsonValue::Type::Bool:
    case JsonValue::Type::Unsigned:
    case JsonValue::Type::Negative:
      return a.bits_ == b.bits_;
    case JsonValue::Type::Float:
      return std::bit_cast<double>(a.bits_) == std::bit_cast<double>(b.bits_);
    case JsonValue::Type::String:
      return a.text_ == b.text_;
    case JsonValue::Type::Array:
      return a.items_ == b.items_;
    case JsonValue::Type::Object:
      return a.members_ == b.members_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// open refuses a container once 127 are already open, so at most 127 levels nest.
constexpr std::size_t kMaxDepth = 127;

// Input iterator over the text that publishes how far the reader has read, so that every
// value in the tree knows where it ended.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Begin and end iterators share one progress pointer. Equality compares only positions, so the
  // end iterator never moves it.
  TrackedIterator(const char* p, const char** progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  // Publishes the new position before the reader sees the byte, so progress is always one past the
  // last byte consumed.
  TrackedIterator& operator++() {
    *progress_ = ++p_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** progress_;
};

using nl = nlohmann::json;

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text), progress_(text.data()) {}

  const char** progress() { return &progress_; }

  // For literals and strings the last consumed byte is the value's own final byte, so progress is
  // already its end.
  bool null() { return add(JsonValue(), offset()); }
  bool boolean(bool value) { return add(JsonValue::boolean(value), offset()); }
  // The library sends signed integers only for texts starting with '-'; "-0" arrives here as 0 and
  // becomes a Negative zero.
  bool number_integer(nl::number_integer_t value) {
    return add(JsonValue::negative_integer(value), number_end());
  }
  bool number_unsigned(nl::number_unsigned_t value) {
    return add(JsonValue::unsigned_integer(value), number_end());
  }
  // text is the number as the library read it, kept for to_f32.
  bool number_float(nl::number_float_t value, const nl::string_t& text) {
    return add(JsonValue::floating(value, text), number_end());
  }
  bool string(nl::string_t& value) { return add(JsonValue::string(std::move(value)), offset()); }
  // Returning false stops the parse; parse_json then reports "invalid JSON".
  bool binary(nl::binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) { return open(JsonValue::object({})); }
  // Held until the next value is placed into the open object.
  bool key(nl::string_t& key) {
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array({})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text is "[json.exception.parse_error.101] parse error at line 1, column
    // 2: syntax error ..."; the position is reported separately.
    std::string_view what = e.what();
    if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
      what.remove_prefix(bracket + 2);
    }
    if (what.starts_with("parse error at line")) {
      if (auto colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    }
    std::string message(what);
    // The library quotes what it last read, which may be part of a password.
    if (auto quote = message.find("; last read: '"); quote != std::string::npos) {
      auto after = message.rfind("'; expected ");
      message.erase(quote, after == std::string::npos || after < quote ? std::string::npos
                                                                       : after + 1 - quote);
    }
    fail(std::move(message), position);
    return false;
  }

  // First fault wins, so a later callback cannot overwrite the message that stopped the parse.
  void fail(std::string message, std::size_t offset) {
    if (error_) return;
    auto [line, column] = json_position(text_, offset);
    error_ = DecodeError{std::move(message), line, column};
  }

  std::optional<DecodeError>& error() { return error_; }
  JsonValue& root() { return root_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(progress_ - text_.data()); }

  // The reader looks one byte past a number before it knows the number has ended.
  std::size_t number_end() const {
    // For "[12]" progress sits past ']' at 4, ']' is not part of a number, so the end is 3. For
    // "12" at the end of the text the end stays 2.
    std::size_t end = offset();
    if (end > 0) {
      char last = text_[end - 1];
      bool part = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                  last == '+' || last == '-';
      if (!part) --end;
    }
    return end;
  }

  bool add(JsonValue value, std::size_t end) {
    value.set_end_offset(end);
    place(std::move(value));
    return true;
  }

  // Returns the address of the placed value so open can push it. Values reach an object under the
  // key last given to key().
  JsonValue* place(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.type() == JsonValue::Type::Object) {
      auto& members = parent.as_object();
      members.push_back({std::move(pending_key_), std::move(value)});
      return &members.back().value;
    }
    auto& items = parent.as_array();
    items.push_back(std::move(value));
    return &items.back();
  }

  // A container's parent never grows while the container is open, so the pointers on the
  // stack stay valid.
  bool open(JsonValue container) {
    // The check comes before placing, so a refused container is never added to the tree.
    if (stack_.size() >= kMaxDepth) {
      fail("recursion limit exceeded", offset());
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // Progress is just past the closing bracket, which becomes the container's end.
    stack_.back()->set_end_offset(offset());
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char* progress_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::optional<DecodeError> error_;
};

}  // namespace

std::pair<std::size_t, std::size_t> json_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

Decoded<JsonValue> parse_json(std::string_view text) {
  TreeBuilder builder(text);
  // The library skips a byte-order mark; our texts must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    builder.fail("a byte-order mark is not allowed", 1);
    return std::unexpected(std::move(*builder.error()));
  }
  // The library takes a NUL byte for the end of the input and would accept what follows.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    builder.fail("syntax error: unexpected NUL byte", nul + 1);
    return std::unexpected(std::move(*builder.error()));
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // strict makes anything after the top-level value an error, and ignore_comments=false makes
  // comments syntax errors.
  bool ok = nl::sax_parse(TrackedIterator(begin, builder.progress()),
                          TrackedIterator(end, builder.progress()), &builder,
                          nl::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  // A fault raised by the builder itself, such as the depth limit, also stops the parse, so either
  // sign counts as failure.
  if (!ok || builder.error()) {
    // The library stopped without a reported fault, as when binary() refuses, so the end of the
    // text is named.
    if (!builder.error()) builder.fail("invalid JSON", text.size());
    return std::unexpected(std::move(*builder.error()));
  }
  return std::move(builder.root());
}

}  // namespace pomu::records
