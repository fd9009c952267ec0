#pragma once

// A JSON value tree that keeps every member in text order, and the reader that builds it by
// the reading rules of records/json.h (RFC 8259, no byte-order mark, valid UTF-8, at most
// 127 levels of nesting). Every value knows where it ended in the text, so that errors found
// later, while reading records from the tree, carry a line and column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pomu::records {

// Why a text was refused, and where reading stopped (1-based line; column of the last byte
// read on that line, 0 when none was).
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C"
  pomu::Error to_error() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// For callers that only pass errors on.
template <class T>
pomu::Result<T> to_result(Decoded<T> decoded) {
  if (!decoded) return std::unexpected(decoded.error().to_error());
  return std::move(*decoded);
}

// ---------------------------------------------------------------------------------------------
// Generic value

class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  struct Member;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;

  JsonValue();  // null
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  static JsonValue boolean(bool value);
  static JsonValue unsigned_integer(std::uint64_t value);
  // A negative integer (or -0), as the text gave it.
  static JsonValue negative_integer(std::int64_t value);
  // A number with a fraction or an exponent; `text` is its JSON text, kept so that a
  // single-precision field converts the text once instead of rounding a double again.
  static JsonValue floating(double value, std::string text);
  static JsonValue string(std::string value);
  static JsonValue array(Array items);
  static JsonValue object(Object members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_number() const {
    return type_ == Type::Unsigned || type_ == Type::Negative || type_ == Type::Float;
  }

  // Accessors; each requires the matching type().
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_negative() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Any number at double or single precision; the text of a float is converted at that
  // precision directly. Empty when the value is no number or does not fit (1e39 as f32).
  std::optional<double> to_f64() const;
  std::optional<float> to_f32() const;

  // The first member with this key; null when this is no object or has no such member.
  const JsonValue* find(std::string_view key) const;

  // Byte offset in the parsed text just past this value (0 for values built in code).
  std::size_t end_offset() const { return end_; }
  void set_end_offset(std::size_t offset) { end_ = offset; }

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  // Scalars inline; text (a string, or a float's JSON text) and children in their own
  // members, so the type stays complete-able while Member is still declared only.
  Type type_ = Type::Null;
  std::uint64_t bits_ = 0;  // the bool, integer or double, by type_
  std::string text_;
  Array items_;
  Object members_;
  std::size_t end_ = 0;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Reads one JSON text by the reading rules into a tree. Offsets in the tree refer to `text`.
Decoded<JsonValue> parse_json(std::string_view text);

// Line and column (as in DecodeError) of the byte offset `offset` of `text`.
std::pair<std::size_t, std::size_t> json_position(std::string_view text, std::size_t offset);

}  // namespace pomu::records

template <>
struct fmt::formatter<pomu::records::DecodeError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const pomu::records::DecodeError& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{} at line {} column {}", error.message, error.line,
                          error.column);
  }
};
