/*
 * Checks Base64 key handling and key generation: a known private key must decode and give its
 * known public key, a public key with a trailing newline still decodes and re-encodes to the same
 * text, every malformed text is refused by both decoders, and generated keys differ and are
 * clamped.
 */
#include "wireguard/keys.h"

#include <gtest/gtest.h>

namespace pomu::wg {
namespace {

// RFC 7748 section 6.1, Alice's keys, in the Base64 form wg(8) uses.
constexpr std::string_view kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(Keys, PublicKeyOfPrivateKey) {
  auto priv = decode_secret_key(kAlicePrivate);
  ASSERT_TRUE(priv);
  EXPECT_EQ(encode_key(public_key(*priv)), kAlicePublic);
}

TEST(Keys, RoundTripAndKeyFileWhitespace) {
  // Key files end with a newline, so decoding must ignore it and encoding must give the text back
  // without it.
  auto key = decode_public_key(std::string(kAlicePublic) + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(encode_key(*key), kAlicePublic);
}

TEST(Keys, RejectsMalformed) {
  const std::string_view cases[] = {
      "",
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo",     // no padding
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm==",    // 31 bytes
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqqb!mo=",    // bad character
      "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",    // URL-safe alphabet
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=AA",  // trailing data
  };
  // Each malformed text must fail as both a public and a secret key.
  for (auto text : cases) {
    EXPECT_FALSE(decode_public_key(text)) << '"' << text << '"';
    EXPECT_FALSE(decode_secret_key(text)) << '"' << text << '"';
  }
}

TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  const SecretKey a = generate_private_key();
  const SecretKey b = generate_private_key();
  EXPECT_FALSE(a.equals(b));
  // Clamping clears the low three bits of byte 0 and, in byte 31, clears the top bit and sets the
  // next one, so masking byte 31 with 0xC0 gives 0x40.
  EXPECT_EQ(a.bytes()[0] & 7, 0);
  EXPECT_EQ(a.bytes()[31] & 0xC0, 0x40);
}

}  // namespace
}  // namespace pomu::wg
