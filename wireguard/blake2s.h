#pragma once

// BLAKE2s (RFC 7693) and the constructions WireGuard builds from it: HASH, keyed MAC
// (16 bytes), HMAC-BLAKE2s and the HKDF-style KDF of the Noise framework.

#include <array>
#include <cstdint>
#include <span>

namespace pomu::wg {

inline constexpr std::size_t kBlake2sOutSize = 32;
inline constexpr std::size_t kBlake2sBlockSize = 64;

class Blake2s {
 public:
  // out_len 1..32, key at most 32 bytes (empty: unkeyed).
  explicit Blake2s(std::size_t out_len = kBlake2sOutSize, std::span<const std::uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Writes out_len bytes.
  void finish(std::span<std::uint8_t> out);

 private:
  void compress(bool last);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, kBlake2sBlockSize> block_{};
  std::uint64_t counter_ = 0;
  std::size_t filled_ = 0;
  std::size_t out_len_;
};

using Hash = std::array<std::uint8_t, kBlake2sOutSize>;
using Mac = std::array<std::uint8_t, 16>;

// HASH(a || b)
Hash hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC(key, data) with BLAKE2s (RFC 2104, 64-byte blocks).
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// KDF_n(key, input): the first n outputs of HKDF with HMAC-BLAKE2s. Each `out` entry that
// is non-null receives one 32-byte output; `outs.size()` is n (1..3). `key` may be one of
// the outputs (C := KDF(C, input)), so callers need no copy of it.
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
         std::span<Hash* const> outs);

}  // namespace pomu::wg
