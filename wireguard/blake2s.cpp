/*
 * Implements BLAKE2s and the WireGuard hash, keyed MAC, HMAC and KDF built on it. Blake2s keeps
 * the chain value h_, a one-block buffer and a byte counter: the constructor folds the parameters
 * into h_ and preloads a key block, update() compresses full blocks lazily, and finish() pads and
 * compresses the last block with the final flag. hash() and mac() wrap a single Blake2s,
 * hmac_into() runs two over ipad/opad blocks, and kdf() chains hmac_into() calls through one
 * buffer. Every working copy of secret state is wiped with sodium_memzero before it goes out of
 * scope.
 */
#include "wireguard/blake2s.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pomu::wg {
namespace {

// The RFC 7693 BLAKE2s initialization vector; it seeds h_ and the lower half of the working vector
// in each compression.
constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word permutations from RFC 7693, one row per round, giving ten rounds per compression.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Reads a little-endian 32-bit word, independent of host byte order.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

// Precondition from the header: out_len 1..32 and key at most 32 bytes, since the key is copied
// into one 64-byte block.
Blake2s::Blake2s(std::size_t out_len, std::span<const std::uint8_t> key)
    : h_(kIv), out_len_(out_len) {
  // Parameter word 0: digest length in the low byte, key length in the next, fanout 1 and depth 1
  // above. Example: key 32, out 32 gives 0x01010000 ^ 0x2000 ^ 0x20 = 0x01012020.
  h_[0] ^= 0x01010000u ^ std::uint32_t(key.size() << 8) ^ std::uint32_t(out_len);
  if (!key.empty()) {
    std::memcpy(block_.data(), key.data(), key.size());
    // The key is padded with zeros (block_ starts zeroed) and counted as a full block, so it is
    // compressed by the first update() that needs room, or by finish() with no data.
    filled_ = kBlake2sBlockSize;
  }
}

Blake2s::~Blake2s() {
  sodium_memzero(h_.data(), sizeof h_);
  sodium_memzero(block_.data(), block_.size());
}

// Mixes the 64 bytes in block_ into h_ using the byte count in counter_; the last flag inverts
// word 14 so that the final block hashes differently from any middle block.
void Blake2s::compress(bool last) {
  std::uint32_t v[16];
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block_.data() + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The 64-bit byte counter is split over words 12 and 13, low half first.
  v[12] ^= std::uint32_t(counter_);
  v[13] ^= std::uint32_t(counter_ >> 32);
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
  };
  // Each round applies G to the four columns and then the four diagonals of the 4x4 state.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // Feed-forward: both halves of the working state are folded into the chain value.
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  sodium_memzero(m, sizeof m);
  sodium_memzero(v, sizeof v);
}

void Blake2s::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // The last block is compressed only by finish(), with the final flag.
    if (filled_ == kBlake2sBlockSize) {
      // The counter counts bytes up to and including the block being compressed. Example: 100
      // bytes unkeyed compress the first block at 64 and the rest in finish() at 100.
      counter_ += kBlake2sBlockSize;
      compress(false);
      filled_ = 0;
    }
    const std::size_t n = std::min(data.size(), kBlake2sBlockSize - filled_);
    std::memcpy(block_.data() + filled_, data.data(), n);
    filled_ += n;
    data = data.subspan(n);
  }
}

// Must be called once; a second call would compress again and change h_. If out is shorter than
// out_len only out.size() bytes are written.
void Blake2s::finish(std::span<std::uint8_t> out) {
  counter_ += filled_;
  // Zero-pads the partial block; with nothing hashed this compresses an all-zero block at counter
  // 0.
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.end(), 0);
  compress(true);
  std::uint8_t bytes[32];
  for (int i = 0; i < 8; ++i) {
    // h_ is serialized little-endian and then truncated to out_len.
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = std::uint8_t(h_[i] >> (8 * j));
  }
  std::memcpy(out.data(), bytes, std::min(out.size(), out_len_));
  sodium_memzero(bytes, sizeof bytes);
}

// HASH(a || b): unkeyed, 32-byte output; feeding both spans into one state avoids building the
// concatenation.
Hash hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Blake2s state;
  state.update(a);
  state.update(b);
  Hash out;
  state.finish(out);
  return out;
}

// Keyed BLAKE2s with a 16-byte output; the key goes through the parameter block, not HMAC.
Mac mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Blake2s state(16, key);
  state.update(data);
  Mac out;
  state.finish(out);
  return out;
}

namespace {

// HMAC written straight into `out`, so that no copy of a secret result is left behind. `out`
// may overlap `data`: the data is read in full before `out` is written.
void hmac_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::span<std::uint8_t, kBlake2sOutSize> out) {
  std::array<std::uint8_t, kBlake2sBlockSize> block{};
  // Keys longer than one block are hashed to 32 bytes and zero-padded; shorter ones are
  // zero-padded directly.
  if (key.size() > kBlake2sBlockSize) {
    Blake2s long_key;
    long_key.update(key);
    long_key.finish(std::span(block).first<kBlake2sOutSize>());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  for (auto& b : block) b ^= 0x36;
  Blake2s inner;
  inner.update(block);
  inner.update(data);
  Hash inner_hash;
  inner.finish(inner_hash);
  // Turns the ipad block into the opad block in place, since (k ^ 0x36) ^ 0x36 ^ 0x5c = k ^ 0x5c.
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  Blake2s outer;
  outer.update(block);
  outer.update(inner_hash);
  // out is written only here, after data was consumed by the inner hash, which is why it may
  // overlap data.
  outer.finish(out);
  sodium_memzero(block.data(), block.size());
  sodium_memzero(inner_hash.data(), inner_hash.size());
}

}  // namespace

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Hash out;
  hmac_into(key, data, out);
  return out;
}

void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
         std::span<Hash* const> outs) {
  // `key` is read only here, before any output is written, so it may be one of them.
  Hash prk;
  // PRK = HMAC(key, input), computed before any output is written.
  hmac_into(key, input, prk);
  // T(i) = HMAC(prk, T(i-1) || i), computed in place over T(i-1).
  std::array<std::uint8_t, kBlake2sOutSize + 1> buffer;
  std::size_t previous_len = 0;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The counter byte follows T(i-1); for i = 0 previous_len is 0, so T1 = HMAC(prk, 0x01), and
    // T2 = HMAC(prk, T1 || 0x02) over 33 bytes.
    buffer[previous_len] = std::uint8_t(i + 1);
    // The result overwrites T(i-1) in the first 32 bytes of buffer, which hmac_into allows because
    // the data is read first.
    hmac_into(prk, std::span(buffer.data(), previous_len + 1),
              std::span(buffer).first<kBlake2sOutSize>());
    previous_len = kBlake2sOutSize;
    // Null entries still advance the chain, so later outputs are unchanged when earlier ones are
    // skipped.
    if (outs[i] != nullptr) std::memcpy(outs[i]->data(), buffer.data(), kBlake2sOutSize);
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(buffer.data(), buffer.size());
}

}  // namespace pomu::wg
