/*
 * Wraps libsodium for X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305 with detached tags, random
 * numbers, wiping and constant-time comparison. Each entry point that uses libsodium state goes
 * through crypto_init() first, which runs sodium_init once per process. The sealing functions
 * write ciphertext then tag into one output span, and the opening functions expect that same
 * layout, rejecting inputs shorter than a tag.
 */
#include "wireguard/crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace pomu::wg {
namespace {

// Builds the 96-bit IETF nonce: four zero bytes, then the counter little-endian; counter 1 gives
// 00 00 00 00 01 00 00 00 00 00 00 00.
void nonce_of(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
}

}  // namespace

void crypto_init() {
  // The lambda runs once; C++ makes concurrent first calls wait for it.
  static const bool ready = [] {
    // sodium_init only fails when no entropy source exists; nothing here can work then.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

// Initialization must precede the randombytes calls.
void random_bytes(std::span<std::uint8_t> out) {
  crypto_init();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_u32() {
  crypto_init();
  return randombytes_random();
}

std::uint32_t random_uniform(std::uint32_t bound) {
  crypto_init();
  return randombytes_uniform(bound);
}

bool dh(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> private_key,
        std::span<const std::uint8_t, 32> public_key) {
  crypto_init();
  // libsodium reports an all-zero shared secret as failure; the output is wiped so no partial
  // result is used.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

void dh_public(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> private_key) {
  crypto_init();
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
}

void aead_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
               std::uint64_t counter, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad) {
  std::uint8_t nonce[12];
  nonce_of(nonce, counter);
  // Detached mode: ciphertext fills the first plain.size() bytes of out and the tag follows
  // directly.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr,
                                                     plain.data(), plain.size(), ad.data(),
                                                     ad.size(), nullptr, nonce, key.data());
}

bool aead_open(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
               std::uint64_t counter, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> ad) {
  // Rejected early so the length subtraction cannot wrap.
  if (sealed.size() < kAeadTagSize) return false;
  std::uint8_t nonce[12];
  nonce_of(nonce, counter);
  const std::size_t n = sealed.size() - kAeadTagSize;
  // The tag is the last 16 bytes of sealed; everything before is ciphertext.
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n,
                                                            sealed.data() + n, ad.data(), ad.size(),
                                                            nonce, key.data()) == 0;
}

void xaead_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  // Same layout as aead_seal, with a caller-supplied 24-byte nonce instead of a counter.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      out.data(), out.data() + plain.size(), nullptr, plain.data(), plain.size(), ad.data(),
      ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  if (sealed.size() < kAeadTagSize) return false;
  const std::size_t n = sealed.size() - kAeadTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             out.data(), nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(),
             nonce.data(), key.data()) == 0;
}

// sodium_memzero is not optimized away like a plain memset on dying memory.
void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Differing sizes return false without comparing; equal sizes are compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pomu::wg
