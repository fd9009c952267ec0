#pragma once

// WireGuard keys: 32-byte Curve25519 keys, their Base64 form (as wg(8) writes them), key
// generation and the public key of a private key. Secrets live in `SecretKey`, which wipes
// its bytes when it is dropped or overwritten.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pomu::wg {

inline constexpr std::size_t kKeySize = 32;

using PublicKey = std::array<std::uint8_t, kKeySize>;

// A 32-byte secret (static private key, preshared key). Wiped on destruction and before
// being overwritten; never formatted or logged.
class SecretKey {
 public:
  SecretKey();  // all zero
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeySize> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Constant-time comparison.
  bool equals(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// A fresh Curve25519 private key from the operating system's secure generator (clamped, as
// `wg genkey` writes it).
SecretKey generate_private_key();

// A fresh random preshared key.
SecretKey generate_preshared_key();

// The public key of a private key (X25519 with the base point).
PublicKey public_key(const SecretKey& private_key);

// Base64 (standard alphabet, with padding: 44 characters) of a 32-byte key. Surrounding
// white space (a trailing newline from a key file) is ignored by the decoders.
std::string encode_key(std::span<const std::uint8_t, kKeySize> key);
Result<PublicKey> decode_public_key(std::string_view base64);
Result<SecretKey> decode_secret_key(std::string_view base64);

}  // namespace pomu::wg
