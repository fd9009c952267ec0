/*
 * Computes and checks the two handshake MACs and builds and reads cookie replies. CookieChecker is
 * the receiving side: mac1 keyed from our public key, mac2 keyed from a cookie it derives from the
 * sender's address and a secret that rotates after kCookieRefreshTime. CookieJar is the sending
 * side: it writes both MACs, remembers the last mac1 and sender index, and accepts a cookie reply
 * only when it matches them.
 */
#include "wireguard/cookie.h"

#include "wireguard/wire_format.h"

namespace pomu::wg {
namespace {

// Reinterprets a label's characters as bytes for hashing.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Both keys are HASH(label || public key), so the peer can derive them from our public key alone.
CookieChecker::CookieChecker(const PublicKey& our_public)
    : mac1_key_(hash(bytes_of(kLabelMac1), our_public)),
      encryption_key_(hash(bytes_of(kLabelCookie), our_public)) {}

CookieChecker::~CookieChecker() { wipe(secret_); }

// The message must be at least 32 bytes; mac1 covers everything before itself.
bool CookieChecker::check_mac1(std::span<const std::uint8_t> message) const {
  const std::size_t at = message.size() - 32;
  const Mac expected = mac(mac1_key_, message.first(at));
  return equal(expected, message.subspan(at, 16));
}

// The secret is created on first use and replaced once it is kCookieRefreshTime old; the cookie is
// MAC(secret, source).
Mac CookieChecker::cookie_for(std::span<const std::uint8_t> source, std::chrono::nanoseconds now) {
  if (!have_secret_ || now - secret_born_ >= kCookieRefreshTime) {
    random_bytes(secret_);
    secret_born_ = now;
    have_secret_ = true;
  }
  return mac(secret_, source);
}

bool CookieChecker::check_mac2(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, std::chrono::nanoseconds now) {
  Mac cookie = cookie_for(source, now);
  // mac2 covers everything before it, mac1 included.
  const std::size_t at = message.size() - 16;
  const Mac expected = mac(cookie, message.first(at));
  wipe(cookie);
  return equal(expected, message.subspan(at, 16));
}

void CookieChecker::make_reply(std::span<std::uint8_t> out, std::span<const std::uint8_t> message,
                               std::uint32_t receiver, std::span<const std::uint8_t> source,
                               std::chrono::nanoseconds now) {
  Mac cookie = cookie_for(source, now);
  store_header(out.data(), MessageType::kCookieReply);
  store_le32(out.data() + cookie_reply::kReceiver, receiver);
  // A fresh random 24-byte nonce is written into the reply itself, where the receiver reads it
  // back.
  auto nonce = out.subspan<cookie_reply::kNonce, kXNonceSize>();
  random_bytes(nonce);
  // Bound to the mac1 of the message it answers, so only its sender can use it.
  const auto mac1 = message.subspan(message.size() - 32, 16);
  // The 16-byte cookie plus the 16-byte tag fill 32 bytes.
  xaead_seal(out.subspan(cookie_reply::kCookie, 32), encryption_key_, nonce, cookie, mac1);
  wipe(cookie);
}

CookieJar::CookieJar(const PublicKey& peer_public)
    : mac1_key_(hash(bytes_of(kLabelMac1), peer_public)),
      decryption_key_(hash(bytes_of(kLabelCookie), peer_public)) {}

CookieJar::~CookieJar() { wipe(cookie_); }

void CookieJar::add_macs(std::span<std::uint8_t> message, std::uint32_t sender,
                         std::chrono::nanoseconds now) {
  const std::size_t mac1_at = message.size() - 32;
  const std::size_t mac2_at = message.size() - 16;
  // Kept so that a cookie reply can be authenticated against it in consume_reply.
  last_mac1_ = mac(mac1_key_, message.first(mac1_at));
  std::copy(last_mac1_.begin(), last_mac1_.end(), message.begin() + mac1_at);
  last_sender_ = sender;
  have_last_mac1_ = true;
  // A cookie older than kCookieRefreshTime, or none, leaves mac2 as zeros.
  if (have_cookie_ && now - cookie_born_ < kCookieRefreshTime) {
    const Mac mac2 = mac(cookie_, message.first(mac2_at));
    std::copy(mac2.begin(), mac2.end(), message.begin() + mac2_at);
  } else {
    std::fill(message.begin() + mac2_at, message.end(), 0);
  }
}

bool CookieJar::consume_reply(std::span<const std::uint8_t> reply, std::chrono::nanoseconds now) {
  // A reply must name the sender index of our last macked message.
  if (!have_last_mac1_ || load_le32(reply.data() + cookie_reply::kReceiver) != last_sender_) {
    return false;
  }
  const auto nonce = reply.subspan<cookie_reply::kNonce, kXNonceSize>();
  Mac cookie;
  if (!xaead_open(cookie, decryption_key_, nonce, reply.subspan(cookie_reply::kCookie, 32),
                  last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  wipe(cookie);
  cookie_born_ = now;
  have_cookie_ = true;
  // One reply per message: a second one for the same mac1 is a replay.
  have_last_mac1_ = false;
  return true;
}

}  // namespace pomu::wg
