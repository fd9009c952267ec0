/*
 * Turns values into JSON text. append_float writes a float or double from the shortest digits
 * std::to_chars gives in scientific form. JsonWriter appends to one string and keeps a stack of
 * Levels, one per open array or object, each counting that container's entries. before_value reads
 * the count to place commas and, in the pretty form, newlines with two spaces per level.
 * after_key_ lets the value that follows a key skip that step. Callers must pair every begin with
 * its end and follow each key with one value.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/utf8.h"
#include "records/json_value.h"

namespace pomu::records {

namespace {

// Formats the shortest round-trip digits of a value the way the original float writer does:
// plain notation for decimal exponents from -5 to 16 (whole values with ".0"), otherwise
// d.ddde<exp>.
template <class F>
void append_float(std::string& out, F value) {
  // Non-finite values are written as null; to_chars would spell them without the 'e' that the
  // split below needs.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars refuses a leading '+', so it is stepped over; "1.2345e+03" yields exponent 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // value = 0.d1d2...dn * 10^kk
  int kk = exponent + 1;
  int count = static_cast<int>(n);
  // Worked cases: 1234.5 gives digits 12345 and kk 4, so the second branch writes 1234.5. 100
  // gives digits 1 and kk 3, so the first branch writes 100.0. 0.00012 gives digits 12 and kk -3,
  // so the third branch writes 0.00012. 1e-6 (kk -5) and 1e16 (kk 17) fall to the last branch and
  // are written 1e-6 and 1e16.
  if (count <= kk && kk <= 16) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(kk - count), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, n - static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    // Exponent form has no '+' and no leading zeros: -2.5e-7 comes out as -2.5e-7.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

std::string format_f32(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string format_f64(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value right after a key was already separated by key(), so only the flag is cleared. At the
// top level nothing is added. Inside a container the count rises on each key and each bare value,
// and puts a comma before all but the first.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  if (form_ == JsonForm::Pretty) newline_indent(stack_.size());
}

void JsonWriter::open(char bracket, bool object) {
  before_value();
  out_ += bracket;
  stack_.push_back({object, 0});
}

// Requires an open level. An empty container stays {} or [] even in pretty form. A filled one puts
// its bracket on a new line at the parent's indent, which is the depth after the pop.
void JsonWriter::close(char bracket) {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && form_ == JsonForm::Pretty) newline_indent(stack_.size());
  out_ += bracket;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_ += form_ == JsonForm::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
}

void JsonWriter::f32(float value) {
  before_value();
  append_float(out_, value);
}

void JsonWriter::f64(double value) {
  before_value();
  append_float(out_, value);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  write_string(value);
}

void JsonWriter::write_string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = i;
    while (run < value.size()) {
      unsigned char c = static_cast<unsigned char>(value[run]);
      // Control bytes, quote, backslash and every byte from 0x80 end the run; DEL and '/' are
      // copied as they are.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out_.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) break;
    unsigned char c = static_cast<unsigned char>(value[i]);
    // A valid multi-byte sequence is copied raw, not escaped. An invalid one becomes U+FFFD, and
    // the step's length of bytes is skipped.
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(value.substr(i));
      out_.append(step.valid ? value.substr(i, step.length) : kReplacementCharacter);
      i += step.length;
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
    ++i;
  }
  out_ += '"';
}

void JsonWriter::value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      return null();
    case JsonValue::Type::Bool:
      return boolean(value.as_bool());
    case JsonValue::Type::Unsigned:
      return unsigned_integer(value.as_unsigned());
    case JsonValue::Type::Negative:
      return signed_integer(value.as_negative());
    case JsonValue::Type::Float: {
      // A float built from a non-finite double has no finite reading: null, as for
      // every non-finite number written.
      const auto number = value.to_f64();
      // Written from the double, so a float read from the text 1.50 comes out as 1.5.
      return number ? f64(*number) : null();
    }
    case JsonValue::Type::String:
      return string(value.as_string());
    case JsonValue::Type::Array:
      begin_array();
      for (const auto& item : value.as_array()) this->value(item);
      return end_array();
    case JsonValue::Type::Object:
      begin_object();
      for (const auto& member : value.as_object()) {
        key(member.key);
        this->value(member.value);
      }
      return end_object();
  }
}

}  // namespace pomu::records
