/*
 * Holds the non-template half of record reading: the first-fault bookkeeping of RecordReader and
 * the message builders that the header's read templates call when a value has the wrong type or an
 * unknown name. Messages name only a value's kind or a shortened, escaped copy of the given text.
 */
#include "records/json.h"

#include <tuple>

namespace pomu::records {

bool RecordReader::fail(const JsonValue& at, std::string message) {
  if (!error_) {
    std::size_t line = 0;
    std::size_t column = 0;
    if (!source_.empty()) std::tie(line, column) = json_position(source_, at.end_offset());
    error_ = DecodeError{std::move(message), line, column};
  }
  return false;
}

namespace json_detail {

std::string describe(const JsonValue& value) {
  // Never the value itself: a wrongly typed password would end up in the log.
  switch (value.type()) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return "boolean";
    case JsonValue::Type::Unsigned:
    case JsonValue::Type::Negative:
      return "integer";
    case JsonValue::Type::Float:
      return "floating point";
    case JsonValue::Type::String:
      return "string";
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  return "value";
}

bool type_error(const JsonValue& value, std::string_view expected, RecordReader& reader) {
  return reader.fail(value,
                     fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string unknown_variant(std::string_view given, std::string_view expected_list) {
  // A given text of 50 bytes shows its first 40, escaped, followed by "...".
  constexpr std::size_t kShown = 40;
  JsonWriter quoted;
  quoted.string(given.substr(0, kShown));
  std::string shown = quoted.take();
  // Drops the first and last byte, the quote marks the writer puts around a string, leaving only
  // the escaped content.
  shown = shown.substr(1, shown.size() - 2);
  if (given.size() > kShown) shown += "...";
  return fmt::format("unknown variant `{}`, expected one of {}", shown, expected_list);
}

}  // namespace json_detail

}  // namespace pomu::records
