#pragma once

// Big-endian fields and the Internet checksum's one's-complement sum, for code that reads
// and writes packet headers in place; and a plain structure seen as its bytes, as a device
// control call takes it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace pomu::bytes {

// The bytes of a plain structure, to send or to fill in place.
template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}
template <class T>
std::span<std::uint8_t> writable_bytes_of(T& value) {
  return {reinterpret_cast<std::uint8_t*>(&value), sizeof value};
}

inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

inline void store_be16(std::uint8_t* p, std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  std::memcpy(p, &value, sizeof value);
}

inline void store_be32(std::uint8_t* p, std::uint32_t value) {
  store_be16(p, static_cast<std::uint16_t>(value >> 16));
  store_be16(p + 2, static_cast<std::uint16_t>(value));
}

// A one's-complement sum of 16-bit words, carried into 16 bits.
inline std::uint16_t fold(std::uint64_t sum) {
  sum = (sum & 0xFFFF'FFFF) + (sum >> 32);
  sum = (sum & 0xFFFF'FFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

namespace detail {
template <class Word>
std::uint64_t load_native(const std::uint8_t* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
}  // namespace detail

// One's-complement sum of `n` bytes read as big-endian 16-bit words, a last odd byte being
// the high byte of a word; `p` must begin on a word boundary of the checksummed data.
// The one's-complement sum does not depend on byte order (RFC 1071), so it adds
// machine-order 32-bit words into two 64-bit accumulators (no carry to propagate until
// 2^32 words, far beyond a 64 KiB packet; two chains run in parallel) and swaps the folded
// result once.
inline std::uint16_t ones_sum(const std::uint8_t* p, std::size_t n) {
  using detail::load_native;
  std::uint64_t a = 0, b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    a += load_native<std::uint32_t>(p);
    b += load_native<std::uint32_t>(p + 4);
    a += load_native<std::uint32_t>(p + 8);
    b += load_native<std::uint32_t>(p + 12);
  }
  for (; n >= 4; p += 4, n -= 4) a += load_native<std::uint32_t>(p);
  if (n >= 2) {
    b += load_native<std::uint16_t>(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    b += load_native<std::uint16_t>(last);
  }
  const std::uint16_t folded = fold(a + b);
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(folded);
  return folded;
}

// The Internet checksum of `n` bytes (a header whose checksum field is zero).
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint16_t>(~ones_sum(p, n));
}

}  // namespace pomu::bytes
