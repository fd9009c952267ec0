#pragma once

// Wire formats of the four WireGuard messages and the protocol's constants. All integers
// on the wire are little-endian; every message starts with a type byte and three zero bytes.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pomu::wg {

enum class MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

// Handshake initiation: type, reserved[3], sender, ephemeral[32], static[32+16],
// timestamp[12+16], mac1[16], mac2[16].
namespace initiation {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kEphemeral = 8;
inline constexpr std::size_t kStatic = 40;
inline constexpr std::size_t kTimestamp = 88;
inline constexpr std::size_t kMac1 = 116;
inline constexpr std::size_t kMac2 = 132;
inline constexpr std::size_t kSize = 148;
}  // namespace initiation

// Handshake response: type, reserved[3], sender, receiver, ephemeral[32], empty[0+16],
// mac1[16], mac2[16].
namespace response {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kReceiver = 8;
inline constexpr std::size_t kEphemeral = 12;
inline constexpr std::size_t kEmpty = 44;
inline constexpr std::size_t kMac1 = 60;
inline constexpr std::size_t kMac2 = 76;
inline constexpr std::size_t kSize = 92;
}  // namespace response

// Cookie reply: type, reserved[3], receiver, nonce[24], cookie[16+16].
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kNonce = 8;
inline constexpr std::size_t kCookie = 32;
inline constexpr std::size_t kSize = 64;
}  // namespace cookie_reply

// Transport data: type, reserved[3], receiver, counter[8], packet[n+16].
namespace transport {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kCounter = 8;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMinSize = kHeaderSize + 16;
}  // namespace transport

inline constexpr std::size_t kTimestampSize = 12;  // TAI64N
inline constexpr std::size_t kPaddingMultiple = 16;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kRejectAfterTime = std::chrono::seconds(180);
inline constexpr std::chrono::nanoseconds kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr std::chrono::nanoseconds kRekeyTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kRekeyTimeoutJitterMax = std::chrono::milliseconds(334);
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kCookieRefreshTime = std::chrono::seconds(120);
// Initiations from the peer faster than this are dropped (a replayed-but-newer flood).
inline constexpr std::chrono::nanoseconds kHandshakeInitiationRate = std::chrono::milliseconds(20);

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_header(std::uint8_t* p, MessageType type) {
  p[0] = std::uint8_t(type);
  p[1] = p[2] = p[3] = 0;
}

}  // namespace pomu::wg
