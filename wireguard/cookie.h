#pragma once

// The cookie mechanism against handshake floods. Every handshake message carries mac1 (keyed
// with the receiver's public key, proves the sender knows it) and mac2 (keyed with a cookie
// the receiver handed out, proves the sender's address). A responder under load answers an
// initiation without a valid mac2 by a cookie reply; the initiator stores the cookie and
// puts mac2 into its next message.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "wireguard/blake2s.h"
#include "wireguard/crypto.h"
#include "wireguard/keys.h"

namespace pomu::wg {

// Checks the macs of messages sent to us and makes cookie replies.
class CookieChecker {
 public:
  explicit CookieChecker(const PublicKey& our_public);
  ~CookieChecker();

  // `message` is a whole handshake message (mac1 and mac2 are its last 32 bytes).
  bool check_mac1(std::span<const std::uint8_t> message) const;
  bool check_mac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                  std::chrono::nanoseconds now);

  // Writes a cookie reply to `message` (whose sender index is `receiver`) into `out`
  // (kSize bytes).
  void make_reply(std::span<std::uint8_t> out, std::span<const std::uint8_t> message,
                  std::uint32_t receiver, std::span<const std::uint8_t> source,
                  std::chrono::nanoseconds now);

 private:
  Mac cookie_for(std::span<const std::uint8_t> source, std::chrono::nanoseconds now);

  Hash mac1_key_;
  Hash encryption_key_;
  std::array<std::uint8_t, 32> secret_{};
  std::chrono::nanoseconds secret_born_{};
  bool have_secret_ = false;
};

// Adds the macs to messages we send and takes in the cookie replies the peer sends us.
class CookieJar {
 public:
  explicit CookieJar(const PublicKey& peer_public);
  ~CookieJar();

  // Fills mac1 and mac2 (zero unless a cookie younger than two minutes is held) of
  // `message`, sent with sender index `sender`.
  void add_macs(std::span<std::uint8_t> message, std::uint32_t sender,
                std::chrono::nanoseconds now);

  // Takes a cookie reply; false when it answers no message of ours or does not decrypt.
  bool consume_reply(std::span<const std::uint8_t> reply, std::chrono::nanoseconds now);

 private:
  Hash mac1_key_;
  Hash decryption_key_;
  Mac cookie_{};
  std::chrono::nanoseconds cookie_born_{};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  std::uint32_t last_sender_ = 0;
  bool have_last_mac1_ = false;
};

}  // namespace pomu::wg
