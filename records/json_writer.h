#pragma once

// The JSON writer: the exact compact and pretty forms of records/json.h (keys in the order
// they are written, shortest float text at the value's own precision with ".0" on whole
// values, non-finite floats as null, only the minimal escape set).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pomu::records {

class JsonValue;

enum class JsonForm { Compact, Pretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonForm form = JsonForm::Compact) : form_(form) {}

  void begin_object() { open('{', true); }
  void end_object() { close('}'); }
  void begin_array() { open('[', false); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void f32(float value);  // shortest text at single precision
  void f64(double value);
  // Invalid UTF-8 in `value` is written as U+FFFD (one per maximal invalid subpart, see
  // base/utf8.h) so that the output stays readable.
  void string(std::string_view value);
  void value(const JsonValue& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  struct Level {
    bool object;
    std::size_t count;
  };
  void open(char bracket, bool object);
  void close(char bracket);
  void before_value();
  void newline_indent(std::size_t depth);
  void write_string(std::string_view value);

  JsonForm form_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Shortest float texts as the writer puts them (exposed for tests and other writers).
std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace pomu::records
