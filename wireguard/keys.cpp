/*
 * Generates, copies, wipes and converts Curve25519 keys. SecretKey wipes its bytes on destruction
 * and before reassignment, and copies compare in constant time. Keys travel as padded standard
 * Base64: encode_key writes it, and the decoders accept exactly 44 characters after trimming
 * whitespace, wiping the output on any failure.
 */
#include "wireguard/keys.h"

#include <sodium.h>

#include <cstring>

#include "wireguard/crypto.h"

namespace pomu::wg {
namespace {

// Returns an empty view when s is all whitespace.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Decodes exactly 32 bytes of standard Base64 with padding.
bool decode(std::string_view text, std::span<std::uint8_t, kKeySize> out) {
  text = trim(text);
  // 32 bytes in padded Base64 are 11 groups of 4 characters, 44 in all.
  if (text.size() != 44) return false;
  crypto_init();
  std::size_t len = 0;
  const char* end = nullptr;
  // All of the text must be consumed and exactly 32 bytes produced, so trailing garbage or short
  // input fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != kKeySize || end != text.data() + text.size()) {
    wipe(out);
    return false;
  }
  return true;
}

}  // namespace

SecretKey::SecretKey() : bytes_{} {}
SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kKeySize);
}
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
// Old bytes are wiped before being overwritten; self-assignment is skipped.
SecretKey& SecretKey::operator=(const SecretKey& other) {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}
SecretKey::~SecretKey() { wipe(bytes_); }

bool SecretKey::equals(const SecretKey& other) const { return equal(bytes_, other.bytes_); }

SecretKey generate_private_key() {
  SecretKey key;
  random_bytes(key.mutable_bytes());
  auto b = key.mutable_bytes();
  // X25519 clamping: clears the low three bits, clears the top bit and sets bit 254.
  b[0] &= 248;
  b[31] = std::uint8_t((b[31] & 127) | 64);
  return key;
}

// A preshared key is used as symmetric key material, so it stays unclamped.
SecretKey generate_preshared_key() {
  SecretKey key;
  random_bytes(key.mutable_bytes());
  return key;
}

PublicKey public_key(const SecretKey& private_key) {
  PublicKey out;
  dh_public(out, private_key.bytes());
  return out;
}

std::string encode_key(std::span<const std::uint8_t, kKeySize> key) {
  crypto_init();
  // The buffer size includes the terminating NUL that sodium_bin2base64 writes.
  char text[sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(text);
  sodium_memzero(text, sizeof text);
  return out;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  PublicKey key;
  if (!decode(base64, key)) return fail("invalid key: expected 32 bytes in Base64");
  return key;
}

Result<SecretKey> decode_secret_key(std::string_view base64) {
  SecretKey key;
  if (!decode(base64, key.mutable_bytes())) return fail("invalid key: expected 32 bytes in Base64");
  return key;
}

}  // namespace pomu::wg
