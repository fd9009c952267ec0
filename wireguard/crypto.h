#pragma once

// Thin wrappers over libsodium for the primitives of the protocol: X25519,
// ChaCha20-Poly1305 (IETF, 96-bit nonce = 32 zero bits || 64-bit little-endian counter),
// XChaCha20-Poly1305 for cookies, and secure random bytes.

#include <array>
#include <cstdint>
#include <span>

namespace pomu::wg {

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

// Makes sure libsodium is initialised; cheap after the first call.
void crypto_init();

void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
// Uniform in [0, bound).
std::uint32_t random_uniform(std::uint32_t bound);

// X25519. False when the result is all zero (a low-order point).
bool dh(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> private_key,
        std::span<const std::uint8_t, 32> public_key);
void dh_public(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> private_key);

// out = ciphertext || tag; out.size() == plain.size() + 16. `out` may alias `plain` exactly.
void aead_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
               std::uint64_t counter, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad);
// out.size() == sealed.size() - 16; false when authentication fails (out is then wiped).
bool aead_open(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
               std::uint64_t counter, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> ad);

void xaead_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
bool xaead_open(std::span<std::uint8_t> out, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, kXNonceSize> nonce,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);

// Wipes memory in a way the compiler cannot remove.
void wipe(std::span<std::uint8_t> bytes);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(std::span<std::uint8_t>(a));
}

// Constant-time equality of two equally long byte strings.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace pomu::wg
