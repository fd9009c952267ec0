/*
 * Lower-cases UTF-8 text by decoding one code point at a time, mapping it, and re-encoding the
 * result into the output. Bytes that do not start valid UTF-8 are copied as they are. Most code
 * points go through lower_simple, which binary-searches sorted runs of evenly spaced code points
 * that share one offset. U+0130 expands to two code points, and capital sigma takes its final or
 * small form depending on what is around it; is_final_sigma finds that out by walking back with
 * decode_before and forward with decode.
 */
#include "engine/unicode_lower.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pomu::engine {
namespace {

// Covers `count` code points starting at `first`, one every `stride`, each lowered by adding
// `delta`. The runs are searched by `first`, so they must be sorted by it and must not overlap.
struct LowerRun {
  char32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "engine/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;

// The ranges must be sorted and disjoint: upper_bound finds the first range starting after c, so
// only the range just before it can hold c.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::span<const LowerRun> runs(kLowerRuns);
  auto it = std::upper_bound(runs.begin(), runs.end(), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == runs.begin()) return c;
  const LowerRun& run = *std::prev(it);
  const char32_t offset = c - run.first;
  // For example, with first 0x100, stride 2 and count 3 the run covers 0x100, 0x102 and 0x104.
  // 0x101 has offset 1, which is not a multiple of the stride, so it comes back unchanged.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// One decoded code point; `size` 0 marks a byte that does not start valid UTF-8.
struct Decoded {
  char32_t c = 0;
  std::size_t size = 0;
};

Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (0xC0 0x80 gives 0, below min 0x80), values past 0x10FFFF, and
  // surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return {};
  return {c, n};
}

// Code point ending at byte `end` (exclusive), walking back over continuation bytes.
Decoded decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  Decoded d = decode(s, start);
  // The decoded length must reach exactly to `end`; otherwise the bytes before `end` are not one
  // whole code point.
  if (d.size != end - start) return {};
  return d;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// Final_Sigma: a cased letter comes before (skipping case-ignorable ones) and none after.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t size) {
  bool cased_before = false;
  for (std::size_t end = at; end > 0;) {
    const Decoded d = decode_before(s, end);
    // An invalid sequence ends the look-back and counts as no cased letter before.
    if (d.size == 0) break;
    if (!is_case_ignorable(d.c)) {
      cased_before = is_cased(d.c);
      break;
    }
    end -= d.size;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + size; i < s.size();) {
    const Decoded d = decode(s, i);
    // An invalid byte after the sigma counts as no cased letter following, so the sigma is final.
    if (d.size == 0) return true;
    if (!is_case_ignorable(d.c)) return !is_cased(d.c);
    i += d.size;
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.size == 0) {
      // Only one byte is copied, so the next byte still gets its own chance to start a valid code
      // point.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (d.c == kCapitalIWithDot) {
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (d.c == kCapitalSigma) {
      append_utf8(out, is_final_sigma(text, i, d.size) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, lower_simple(d.c));
    }
    i += d.size;
  }
  return out;
}

}  // namespace pomu::engine
