// Known-answer tests of the primitives: BLAKE2s (RFC 7693), HMAC/KDF on BLAKE2s (values from
// Python's independent hashlib/hmac), X25519 (RFC 7748), ChaCha20-Poly1305 (RFC 8439) and
// XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha).

#include "wireguard/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/blake2s.h"

namespace pomu::wg {
namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped, and std::stoi throws on text
// that is not hex.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case, two digits per byte, in the same form as the expected strings.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Views the characters as bytes, without a terminator.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Blake2s, Rfc7693Abc) {
  // The BLAKE2s-256 digest of "abc" given in RFC 7693.
  EXPECT_EQ(to_hex(hash(text("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// RFC 7693 appendix E: a hash over keyed and unkeyed hashes of many lengths and output
// sizes, crossing block boundaries (0, 3, 64, 65, 255, 1024 bytes).
TEST(Blake2s, Rfc7693SelfTest) {
  // The appendix's input generator: a Fibonacci-like sequence seeded by the length, keeping the
  // top byte of each 32-bit sum.
  auto sequence = [](std::size_t len, std::uint32_t seed) {
    std::vector<std::uint8_t> out(len);
    std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (auto& byte : out) {
      const std::uint32_t t = a + b;
      a = b;
      b = t;
      byte = std::uint8_t(t >> 24);
    }
    return out;
  };
  // Default 32-byte output, hashed over 4 output sizes × 6 input lengths × 2 (plain and keyed) =
  // 48 digests.
  Blake2s grand;
  for (std::size_t out_len : {16, 20, 28, 32}) {
    for (std::size_t in_len : {0, 3, 64, 65, 255, 1024}) {
      const auto input = sequence(in_len, std::uint32_t(in_len));
      // Large enough for the largest output size; only the first out_len bytes are written and
      // hashed.
      std::uint8_t md[32];
      Blake2s plain(out_len);
      plain.update(input);
      plain.finish(std::span(md, out_len));
      grand.update(std::span(md, out_len));
      const auto key = sequence(out_len, std::uint32_t(out_len));
      // The key is out_len bytes long, produced by the same generator seeded with out_len.
      Blake2s keyed(out_len, key);
      keyed.update(input);
      keyed.finish(std::span(md, out_len));
      grand.update(std::span(md, out_len));
    }
  }
  Hash result;
  grand.finish(result);
  EXPECT_EQ(to_hex(result), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, IncrementalUpdatesMatchOneShot) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  const Hash one_shot = hash(data);
  // Splits at 1 byte, just before, at and just after the 64-byte block size, at two blocks and at
  // the last byte; each must match the one-shot digest.
  for (std::size_t split : {1, 63, 64, 65, 128, 299}) {
    Blake2s state;
    state.update(std::span(data).first(split));
    state.update(std::span(data).subspan(split));
    Hash h;
    state.finish(h);
    EXPECT_EQ(h, one_shot) << "split at " << split;
  }
}

TEST(Blake2s, KeyedMac16) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
  // A 32-byte key gives a 16-byte tag here, 32 hex digits.
  EXPECT_EQ(to_hex(mac(key, text("abc"))), "61ba5f165c194692e09d12520cc4c74a");
}

TEST(Blake2s, Hmac) {
  EXPECT_EQ(to_hex(hmac(text("key"), text("The quick brown fox jumps over the lazy dog"))),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

// KDF with three outputs, each 32 bytes, checked against independently computed values.
TEST(Blake2s, Kdf3) {
  const std::vector<std::uint8_t> key(32, 1);
  Hash t1, t2, t3;
  Hash* outs[] = {&t1, &t2, &t3};
  kdf(key, text("input"), outs);
  EXPECT_EQ(to_hex(t1), "17cdf2d7371de9035d081b63b5d0993c1ce87d38abb21913f3bc825920f88124");
  EXPECT_EQ(to_hex(t2), "437f52b1d367f50760b57edc19f21fba061fe48eedb600857a555bb169e767be");
  EXPECT_EQ(to_hex(t3), "74c97525c9c2f75b71987b2c664078b3d3d361d21bf460a9de63ac1b9072d624");

  // The chaining key is both key and first output of the handshake's KDF calls.
  Hash chain;
  // The same key now sits in chain, which is also the first output, as in SymmetricState::mix_key.
  std::copy(key.begin(), key.end(), chain.begin());
  Hash* in_place[] = {&chain, &t2, &t3};
  kdf(chain, text("input"), in_place);
  // Matching the earlier t1 shows that kdf reads its key fully before writing to the first output.
  EXPECT_EQ(to_hex(chain), "17cdf2d7371de9035d081b63b5d0993c1ce87d38abb21913f3bc825920f88124");
  EXPECT_EQ(to_hex(t3), "74c97525c9c2f75b71987b2c664078b3d3d361d21bf460a9de63ac1b9072d624");
}

// A key longer than the 64-byte block is hashed down before use, so this takes a different path
// from the short-key test above.
TEST(Blake2s, HmacWithKeyLongerThanABlock) {
  // Python: hmac.new(bytes(range(100)), b"abc", hashlib.blake2s).hexdigest()
  std::vector<std::uint8_t> key(100);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
  EXPECT_EQ(to_hex(hmac(key, text("abc"))),
            "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656");
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* expected;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    const auto scalar = hex(c.scalar);
    const auto point = hex(c.point);
    std::array<std::uint8_t, 32> out;
    // dh must report success for these, since their secrets are not zero.
    ASSERT_TRUE(dh(out, std::span<const std::uint8_t, 32>(scalar.data(), 32),
                   std::span<const std::uint8_t, 32>(point.data(), 32)))
        << c.scalar;
    EXPECT_EQ(to_hex(out), c.expected) << c.scalar;
  }
  // Bob's private key from section 6.1; its public key must equal the point used in the second
  // case above.
  const auto bob_private = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> bob_public;
  dh_public(bob_public, std::span<const std::uint8_t, 32>(bob_private.data(), 32));
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// Every point of small order (and their non-canonical encodings) gives the all-zero secret,
// which must be refused: a peer sending one would otherwise fix the shared key.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(X25519, LowOrderPointsGiveNoSecret) {
  std::array<std::uint8_t, 32> priv;
  // A random scalar, so the result rests on the point alone.
  random_bytes(priv);
  for (const char* point : kLowOrderPoints) {
    const auto p = hex(point);
    std::array<std::uint8_t, 32> out;
    // Pre-filled with 0xAA, so the all-zero check below shows that dh writes zeros even when it
    // refuses.
    out.fill(0xAA);
    EXPECT_FALSE(dh(out, priv, std::span<const std::uint8_t, 32>(p.data(), 32))) << point;
    EXPECT_EQ(to_hex(out), std::string(64, '0')) << point;
  }
}

// RFC 8439 appendix A.5: its nonce is 32 zero bits then 01..08, which is exactly our
// layout with the little-endian counter 0x0807060504030201.
TEST(ChaCha20Poly1305, Rfc8439AppendixA5) {
  const auto key = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  const auto ad = hex("f33388860000000000004e91");
  const auto sealed =
      hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e"
          "382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd"
          "60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c76"
          "7b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a"
          "0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
          "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b0270"
          "9beead9d67890cbb22392336fea1851f38");
  const std::uint64_t counter = 0x0807060504030201;
  std::span<const std::uint8_t, 32> k(key.data(), 32);
  // The plaintext is the sealed length minus the 16-byte Poly1305 tag.
  std::vector<std::uint8_t> plain(sealed.size() - 16);
  ASSERT_TRUE(aead_open(plain, k, counter, sealed, ad));
  // The RFC's plaintext starts with these 15 bytes.
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 15), "Internet-Drafts");

  std::vector<std::uint8_t> again(sealed.size());
  // Sealing is deterministic for a given key and counter, so resealing must reproduce the vector
  // byte for byte.
  aead_seal(again, k, counter, plain, ad);
  EXPECT_EQ(again, sealed);

  auto tampered = sealed;
  // Flipping one ciphertext bit must break the tag.
  tampered[10] ^= 1;
  EXPECT_FALSE(aead_open(plain, k, counter, tampered, ad));
  // A different counter means a different nonce, so the same bytes must also fail.
  EXPECT_FALSE(aead_open(plain, k, counter + 1, sealed, ad));
}

TEST(XChaCha20Poly1305, DraftVector) {
  std::vector<std::uint8_t> key(32), nonce(24);
  // The key bytes 0x80..0x9f and the nonce bytes 0x40..0x57 of the draft's example.
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(0x80 + i);
  for (int i = 0; i < 24; ++i) nonce[i] = std::uint8_t(0x40 + i);
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // The ciphertext is as long as the plaintext, plus a 16-byte tag.
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  std::span<const std::uint8_t, 32> k(key.data(), 32);
  std::span<const std::uint8_t, 24> n(nonce.data(), 24);
  xaead_seal(sealed, k, n, plain, ad);
  EXPECT_EQ(to_hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
            "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
            "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf"
            "49");
  std::vector<std::uint8_t> opened(plain.size());
  // Opening the vector must give back the original text.
  ASSERT_TRUE(xaead_open(opened, k, n, sealed, ad));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin()));
}

}  // namespace
}  // namespace pomu::wg
