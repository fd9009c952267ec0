#pragma once

// The JSON rules every record of the system follows, in one place.
//
// Reading: `parse_json` turns one JSON text (RFC 8259, only space, tab, line feed and carriage
// return around the value, no byte-order mark, valid UTF-8, at most 127 levels of nesting)
// into a `JsonValue` tree that keeps every member, repeated keys included, in text order.
// Records are then read from the tree by the declarations below: keys in any order, unknown
// keys skipped, a declared key twice refused, strict types and integer widths. A record given
// as a JSON array of its values is not accepted: no writer produces that form.
//
// Writing: `JsonWriter` produces the exact compact and pretty forms: keys in declared order,
// absent optionals as null, shortest float text at the field's own precision with ".0" on
// whole values, non-finite floats as null, and only the minimal escape set.
//
// A record is declared once and gets both directions:
//
//   template <>
//   struct JsonRecord<UpdateInfo> {
//     static constexpr auto fields = std::tuple{
//         required("version", &UpdateInfo::version),
//         optional("notes", &UpdateInfo::notes),      // std::optional member: null when absent
//         defaulted("channel", &UpdateInfo::channel),  // missing reads as the record's default
//     };
//   };
//
//   std::string text = encode_json(info, JsonForm::Pretty);
//   Decoded<UpdateInfo> back = decode_json<UpdateInfo>(text);
//   pomu::Result<UpdateInfo> same = to_result(decode_json<UpdateInfo>(text));
//
// Also built in: bool, unsigned and signed integers (strict widths), float and double,
// std::string, std::optional, std::vector (an array), std::map from text (an object with
// free keys, written in key order) and JsonValue itself (any value, kept as it is).
// Plain enums declare their texts with `JsonEnum`, internally tagged unions (a std::variant of
// records) their tag key and tag values with `JsonUnion`; anything else can specialise
// `JsonCodec` with `write` and `read`.
//
// The value tree and its reader are in records/json_value.h, the writer in
// records/json_writer.h; this header declares records on top of them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/json_value.h"
#include "records/json_writer.h"

namespace pomu::records {

// ---------------------------------------------------------------------------------------------
// Declaring records

enum class FieldRule { Required, Optional, Default };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldRule rule;
};

template <class T>
inline constexpr bool is_std_optional = false;
template <class T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

// Must be present, never null.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, FieldRule::Required};
}
// A std::optional member: missing or null reads as absent, absent is written as null.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  static_assert(is_std_optional<M>, "an optional field needs a std::optional member");
  return {key, member, FieldRule::Optional};
}
// Missing reads as the member's value in a default-constructed record; null is refused.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, FieldRule::Default};
}

// Specialise with `static constexpr auto fields = std::tuple{...};` in declared order.
template <class T>
struct JsonRecord;

// For records without fields (variants of a union that carry only their tag).
struct JsonNoFields {
  static constexpr std::tuple<> fields{};
};

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> names`.
template <class E>
struct JsonEnum;

// For a std::variant of records: `static constexpr std::string_view tag` (the tag key) and
// `static constexpr std::array<std::string_view, N> names` (tag value per alternative).
template <class V>
struct JsonUnion;

// Anything else: `static void write(JsonWriter&, const T&)` and
// `static bool read(const JsonValue&, T&, RecordReader&)`.
template <class T>
struct JsonCodec;

template <class T>
concept JsonRecordType = requires {
  JsonRecord<T>::fields;
};
template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires {
  JsonEnum<T>::names;
};
template <class T>
concept JsonUnionType = requires {
  JsonUnion<T>::tag;
  JsonUnion<T>::names;
};
template <class T>
concept JsonCodecType = requires {
  &JsonCodec<T>::write;
};

// Collects the first fault met while reading records from a tree, with its position.
class RecordReader {
 public:
  explicit RecordReader(std::string_view source = {}) : source_(source) {}

  // Records the fault at the end of `at`; always returns false.
  bool fail(const JsonValue& at, std::string message);
  bool failed() const { return error_.has_value(); }
  DecodeError take_error() { return std::move(*error_); }

 private:
  std::string_view source_;
  std::optional<DecodeError> error_;
};

namespace json_detail {

// The kind of a value for messages ("integer", "string", ...), never the value itself.
std::string describe(const JsonValue& value);
bool type_error(const JsonValue& value, std::string_view expected, RecordReader& reader);
// "unknown variant `x`, expected one of `a`, `b`"; the given text escaped and shortened, since
// messages end up in logs.
std::string unknown_variant(std::string_view given, std::string_view expected_list);

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
inline constexpr bool is_text_map = false;
template <class T>
inline constexpr bool is_text_map<std::map<std::string, T, std::less<>>> = true;
template <class T>
inline constexpr bool is_text_map<std::map<std::string, T>> = true;

// Calls f(field, index) for each declared field in order.
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::get<I>(fields), I), ...); }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace json_detail

template <class T>
void write_value(JsonWriter& writer, const T& value);
template <class T>
bool read_value(const JsonValue& json, T& out, RecordReader& reader);

template <JsonRecordType T>
void write_fields(JsonWriter& writer, const T& record) {
  json_detail::for_each_field(JsonRecord<T>::fields, [&](const auto& field, std::size_t) {
    writer.key(field.key);
    write_value(writer, record.*(field.member));
  });
}

// Reads the declared fields of `out` from the members of `json` (an object), skipping
// undeclared keys.
template <JsonRecordType T>
bool read_fields(const JsonValue& json, T& out, RecordReader& reader) {
  if (json.type() != JsonValue::Type::Object) {
    return json_detail::type_error(json, "an object", reader);
  }
  constexpr auto& fields = JsonRecord<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<bool, count> seen{};
  bool ok = true;
  for (const auto& member : json.as_object()) {
    // Declared keys are distinct, so at most one field takes the member.
    json_detail::for_each_field(fields, [&](const auto& field, std::size_t index) {
      if (!ok || member.key != field.key) return;
      if (seen[index]) {
        ok = reader.fail(member.value, "duplicate field `" + member.key + "`");
      } else if (member.value.is_null() && field.rule != FieldRule::Optional) {
        ok = json_detail::type_error(member.value, "a value for `" + member.key + "`", reader);
      } else {
        seen[index] = true;
        ok = read_value(member.value, out.*(field.member), reader);
      }
    });
    if (!ok) return false;
  }
  json_detail::for_each_field(fields, [&](const auto& field, std::size_t index) {
    if (ok && !seen[index] && field.rule == FieldRule::Required) {
      ok = reader.fail(json, "missing field `" + std::string(field.key) + "`");
    }
  });
  return ok;
}

template <class T>
void write_value(JsonWriter& writer, const T& value) {
  if constexpr (JsonCodecType<T>) {
    JsonCodec<T>::write(writer, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.signed_integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    writer.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.f64(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    writer.value(value);
  } else if constexpr (JsonEnumType<T>) {
    for (const auto& [e, name] : JsonEnum<T>::names) {
      if (e == value) return writer.string(name);
    }
    writer.null();  // not a declared value: cannot happen for a well-formed enum
  } else if constexpr (is_std_optional<T>) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (json_detail::is_text_map<T>) {
    writer.begin_object();
    for (const auto& [key, item] : value) {
      writer.key(key);
      write_value(writer, item);
    }
    writer.end_object();
  } else if constexpr (json_detail::is_vector<T>) {
    writer.begin_array();
    for (const auto& item : value) write_value(writer, item);
    writer.end_array();
  } else if constexpr (JsonUnionType<T>) {
    std::visit(
        [&](const auto& alternative) {
          writer.begin_object();
          writer.key(JsonUnion<T>::tag);
          writer.string(JsonUnion<T>::names[value.index()]);
          write_fields(writer, alternative);
          writer.end_object();
        },
        value);
  } else if constexpr (JsonRecordType<T>) {
    writer.begin_object();
    write_fields(writer, value);
    writer.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

template <class T>
bool read_value(const JsonValue& json, T& out, RecordReader& reader) {
  using Type = JsonValue::Type;
  if constexpr (JsonCodecType<T>) {
    return JsonCodec<T>::read(json, out, reader);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (json.type() != Type::Bool) return json_detail::type_error(json, "a boolean", reader);
    out = json.as_bool();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto expected =
        std::is_unsigned_v<T> ? (sizeof(T) == 4 ? "u32" : "u64") : (sizeof(T) == 4 ? "i32" : "i64");
    if (json.type() == Type::Unsigned &&
        json.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(json.as_unsigned());
      return true;
    }
    // -0 is an integer within every width.
    if (json.type() == Type::Negative &&
        (json.as_negative() == 0 ||
         (std::is_signed_v<T> &&
          json.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())))) {
      out = static_cast<T>(json.as_negative());
      return true;
    }
    if (json.type() == Type::Unsigned || json.type() == Type::Negative) {
      return reader.fail(json,
                         std::string("invalid value: integer out of range, expected ") + expected);
    }
    return json_detail::type_error(json, expected, reader);
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr auto expected = std::is_same_v<T, float> ? "f32" : "f64";
    if (!json.is_number()) return json_detail::type_error(json, expected, reader);
    std::optional<T> number;
    if constexpr (std::is_same_v<T, float>) {
      number = json.to_f32();
    } else {
      number = json.to_f64();
    }
    if (!number) {
      return reader.fail(json, std::string("number out of range, expected ") + expected);
    }
    out = static_cast<T>(*number);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (json.type() != Type::String) return json_detail::type_error(json, "a string", reader);
    out = json.as_string();
    return true;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = json;
    return true;
  } else if constexpr (JsonEnumType<T>) {
    if (json.type() != Type::String) return json_detail::type_error(json, "a string", reader);
    for (const auto& [e, name] : JsonEnum<T>::names) {
      if (name == json.as_string()) {
        out = e;
        return true;
      }
    }
    std::string expected;
    for (const auto& [e, name] : JsonEnum<T>::names) {
      expected += expected.empty() ? "`" : ", `";
      expected += name;
      expected += "`";
    }
    return reader.fail(json, json_detail::unknown_variant(json.as_string(), expected));
  } else if constexpr (is_std_optional<T>) {
    if (json.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_value(json, *out, reader);
  } else if constexpr (json_detail::is_text_map<T>) {
    // A map has no declared keys; like any map reader, a repeated key keeps its last value.
    if (json.type() != Type::Object) return json_detail::type_error(json, "a map", reader);
    out.clear();
    for (const auto& member : json.as_object()) {
      typename T::mapped_type item{};
      if (!read_value(member.value, item, reader)) return false;
      out.insert_or_assign(member.key, std::move(item));
    }
    return true;
  } else if constexpr (json_detail::is_vector<T>) {
    if (json.type() != Type::Array) return json_detail::type_error(json, "a sequence", reader);
    const auto& items = json.as_array();
    out.clear();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!read_value(items[i], out[i], reader)) return false;
    }
    return true;
  } else if constexpr (JsonUnionType<T>) {
    if (json.type() != Type::Object) return json_detail::type_error(json, "an object", reader);
    constexpr std::string_view tag = JsonUnion<T>::tag;
    const JsonValue* tag_value = nullptr;
    for (const auto& member : json.as_object()) {
      if (member.key != tag) continue;
      if (tag_value) return reader.fail(member.value, "duplicate field `" + member.key + "`");
      tag_value = &member.value;
    }
    if (!tag_value) return reader.fail(json, "missing field `" + std::string(tag) + "`");
    if (tag_value->type() != Type::String) {
      return json_detail::type_error(*tag_value, "a variant name", reader);
    }
    constexpr auto& names = JsonUnion<T>::names;
    static_assert(names.size() == std::variant_size_v<T>);
    bool ok = false;
    bool known = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!known && names[I] == tag_value->as_string()
            ? (known = true, ok = read_fields(json, out.template emplace<I>(), reader), 0)
            : 0),
       ...);
    }
    (std::make_index_sequence<std::variant_size_v<T>>{});
    if (known) return ok;
    std::string expected;
    for (auto name : names) {
      expected += expected.empty() ? "`" : ", `";
      expected += name;
      expected += "`";
    }
    return reader.fail(*tag_value, json_detail::unknown_variant(tag_value->as_string(), expected));
  } else if constexpr (JsonRecordType<T>) {
    out = T{};
    return read_fields(json, out, reader);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Whole texts

template <class T>
std::string encode_json(const T& value, JsonForm form = JsonForm::Compact) {
  JsonWriter writer(form);
  write_value(writer, value);
  return writer.take();
}

// Reads a record from an already parsed tree; `source` is the text the tree came from (for
// line and column in errors).
template <class T>
Decoded<T> read_json(const JsonValue& json, std::string_view source = {}) {
  RecordReader reader(source);
  T out{};
  if (!read_value(json, out, reader)) return std::unexpected(reader.take_error());
  return out;
}

template <class T>
Decoded<T> decode_json(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_json<T>(*tree, text);
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace pomu::records
