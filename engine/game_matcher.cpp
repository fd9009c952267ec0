/*
 * Implements the matcher's UTF-8 text handling: a strict decoder, code-point-wise lower-casing
 * through the run and special tables, Unicode white-space trimming, and path and file-name
 * normalisation. GameMatcher normalises its folders and names once in the constructor, and matches
 * normalises each image path the same way, so every comparison is a byte comparison of normalised
 * forms.
 */
#include "engine/game_matcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/lower_case_table.h"

namespace pomu::engine {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;  // bytes consumed
};

// Decodes one UTF-8 sequence at text[pos]; none for an invalid or truncated sequence
// (overlong forms and surrogates included).
std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  // Callers must pass pos < text.size(); bytes after the first are read only after the length
  // check below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length;
  char32_t code;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // Each lead byte keeps its payload bits, and min is the smallest code point that needs this
    // length, so an overlong form such as C0 80 (decoding to 0) is refused.
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

char32_t simple_lower(char32_t code) {
  const auto* runs = std::begin(unicode::kLowerRuns);
  const auto* end = std::end(unicode::kLowerRuns);
  // upper_bound needs the runs sorted by first; it finds the first run starting after code, so the
  // run before it is the only one that can hold code.
  const auto* run = std::upper_bound(
      runs, end, code, [](char32_t c, const unicode::LowerRun& r) { return c < r.first; });
  if (run == runs) return code;
  --run;
  // A run covers first, first + stride, and so on up to last; for a run with first 0x100 and
  // stride 2, 0x102 is shifted by delta and 0x101 stays as it is.
  if (code > run->last || (code - run->first) % run->stride != 0) return code;
  return static_cast<char32_t>(static_cast<std::int32_t>(code) + run->delta);
}

void append_lower(char32_t code, std::string& out) {
  // Special mappings win over the runs; each holds a fixed array padded with zeros, which are
  // skipped, so one code point can lower to several.
  for (const auto& special : unicode::kSpecialLower) {
    if (special.code == code) {
      for (char32_t c : special.lower) {
        if (c != 0) encode(c, out);
      }
      return;
    }
  }
  encode(simple_lower(code), out);
}

bool is_white_space(char32_t code) {
  for (const auto& range : unicode::kWhiteSpace) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// Length in bytes of the white space that ends `text`.
std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    // Backs up over at most three continuation bytes, the longest tail a four-byte sequence has.
    while (start > 0 && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // Decoding within text.substr(0, end) keeps the sequence from reaching past end; a sequence
    // that ends early, an invalid one or a non-space code point stops the trimming.
    auto decoded = decode(text.substr(0, end), start);
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code)) break;
    end = start;
  }
  return text.size() - end;
}

bool strip_exe(std::string& name) {
  constexpr std::string_view kExe = ".exe";
  // Any name ending in ".exe" has more than 3 bytes, so ".exe" alone becomes the empty name; the
  // test is case-sensitive, which is why callers lower-case first.
  if (name.size() > 3 && name.ends_with(kExe)) {
    name.resize(name.size() - kExe.size());
    return true;
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++pos;
      continue;
    }
    auto decoded = decode(text, pos);
    if (!decoded) {
      // An invalid byte is copied alone and decoding resumes at the next byte, so one stray byte
      // does not swallow the valid text after it.
      out += text[pos++];
      continue;
    }
    append_lower(decoded->code, out);
    pos += decoded->length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode(text, begin);
    if (!decoded || !is_white_space(decoded->code)) break;
    begin += decoded->length;
  }
  // The result is a view into the caller's text and lives only as long as it.
  text.remove_prefix(begin);
  text.remove_suffix(trailing_white_space(text));
  return text;
}

std::string normalize_path(std::string_view text) {
  // Trimming comes before separator removal, so white space after a final separator does not keep
  // it; "C:\Games/" becomes "c:\games".
  std::string_view trimmed = trim_white_space(text);
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) {
    trimmed.remove_suffix(1);
  }
  std::string lowered = to_lower(trimmed);
  std::replace(lowered.begin(), lowered.end(), '/', '\\');
  return lowered;
}

std::string normalize_exe_name(std::string_view text) {
  std::string name = to_lower(trim_white_space(text));
  strip_exe(name);
  return name;
}

GameMatcher::GameMatcher(const std::vector<std::string>& paths,
                         const std::vector<std::string>& names) {
  paths_.reserve(paths.size());
  for (const auto& path : paths) paths_.push_back(normalize_path(path));
  names_.reserve(names.size());
  for (const auto& name : names) names_.push_back(normalize_exe_name(name));
}

bool GameMatcher::matches(std::string_view image_path) const {
  const std::string path = normalize_path(image_path);
  const std::size_t slash = path.rfind('\\');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  strip_exe(file);
  if (std::find(names_.begin(), names_.end(), file) != names_.end()) return true;
  for (const auto& folder : paths_) {
    if (path == folder) return true;
    // The separator check stops a folder matching a sibling sharing its prefix: "c:\games" matches
    // "c:\games\x.exe" but not "c:\gamesx\x.exe".
    if (folder.size() < path.size() && path.starts_with(folder) && path[folder.size()] == '\\') {
      return true;
    }
  }
  return false;
}

}  // namespace pomu::engine
