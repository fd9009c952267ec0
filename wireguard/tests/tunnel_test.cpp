// Two of our own sessions talking to each other, driven by a manual clock.

#include "wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wireguard/blake2s.h"
#include "wireguard/replay.h"
#include "wireguard/tunnel_impl.h"
#include "wireguard/wire_format.h"

namespace pomu::wg {

class TunnelTestAccess {
 public:
  static Keypair* current(Tunnel& t) { return t.impl_->current_keypair_for_testing(); }
};

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = TunnelResult::Kind;

Bytes ipv4_packet(std::size_t payload, std::uint8_t tag) {
  Bytes p(20 + payload, tag);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t((20 + payload) >> 8);
  p[3] = std::uint8_t(20 + payload);
  return p;
}

Bytes ipv6_packet(std::size_t payload, std::uint8_t tag) {
  Bytes p(40 + payload, tag);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  return p;
}

Bytes copy(const TunnelResult& r) { return Bytes(r.bytes.begin(), r.bytes.end()); }

std::string describe(const TunnelResult& r) {
  switch (r.kind) {
    case Kind::kDone:
      return "done";
    case Kind::kWriteToNetwork:
      return fmt::format("network({} bytes, type {})", r.bytes.size(),
                         r.bytes.empty() ? 0 : r.bytes[0]);
    case Kind::kWriteToTunnelV4:
      return fmt::format("ipv4({} bytes)", r.bytes.size());
    case Kind::kWriteToTunnelV6:
      return fmt::format("ipv6({} bytes)", r.bytes.size());
    case Kind::kError:
      return fmt::format("error({})", to_string(r.error));
  }
  return "?";
}

bool mac2_is_zero(const Bytes& message) {
  return std::all_of(message.end() - 16, message.end(), [](std::uint8_t b) { return b == 0; });
}

struct Side {
  SecretKey key = generate_private_key();
  std::unique_ptr<Tunnel> tunnel;
  Bytes out = Bytes(kMaxDatagramSize);
  Bytes source;  // the address the other side sees for cookies

  TunnelResult encapsulate(const Bytes& packet) { return tunnel->encapsulate(packet, out); }
  TunnelResult decapsulate(const Bytes& datagram) {
    return tunnel->decapsulate(datagram, out, source);
  }
  TunnelResult timers() { return tunnel->update_timers(out); }
  TunnelResult initiate(bool force = false) {
    return tunnel->format_handshake_initiation(out, force);
  }
};

class TunnelPair : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(std::optional<SecretKey> psk_a = std::nullopt,
            std::optional<SecretKey> psk_b = std::nullopt, std::uint16_t keepalive_b = 0) {
    a.tunnel =
        Tunnel::create(PeerConfig{a.key, public_key(b.key), psk_a, std::nullopt, 0x123456}, clock)
            .value();
    PeerConfig cb{b.key, public_key(a.key), psk_b, keepalive_b, 0xABCDEF};
    cb.under_load = [this] { return b_under_load; };
    b.tunnel = Tunnel::create(std::move(cb), clock).value();
  }

  // A starts, B answers, A confirms with a keepalive. Returns false on any deviation.
  void handshake() {
    auto init = a.initiate(true);
    ASSERT_EQ(init.kind, Kind::kWriteToNetwork) << describe(init);
    auto resp = b.decapsulate(copy(init));
    ASSERT_EQ(resp.kind, Kind::kWriteToNetwork) << describe(resp);
    auto confirm = a.decapsulate(copy(resp));
    ASSERT_EQ(confirm.kind, Kind::kWriteToNetwork) << describe(confirm);
    auto done = b.decapsulate(copy(confirm));
    ASSERT_EQ(done.kind, Kind::kDone) << describe(done);
  }

  // Sends `packet` from one side and expects the other to get it back intact.
  void expect_delivered(Side& from, Side& to, const Bytes& packet) {
    auto sent = from.encapsulate(packet);
    ASSERT_EQ(sent.kind, Kind::kWriteToNetwork) << describe(sent);
    auto got = to.decapsulate(copy(sent));
    ASSERT_EQ(got.kind, Kind::kWriteToTunnelV4) << describe(got);
    EXPECT_EQ(copy(got), packet);
  }

  ManualClock clock;
  Side a;
  Side b;
  bool b_under_load = false;
};

TEST_F(TunnelPair, StartsWithoutSession) {
  EXPECT_FALSE(a.tunnel->time_since_last_handshake());
  EXPECT_FALSE(b.tunnel->time_since_last_handshake());
}

TEST_F(TunnelPair, HandshakeThenDataBothWays) {
  handshake();
  clock.advance(3s);
  EXPECT_EQ(a.tunnel->time_since_last_handshake(), 3s);
  EXPECT_EQ(b.tunnel->time_since_last_handshake(), 3s);
  for (std::size_t size : {0, 1, 15, 16, 17, 100, 1400}) {
    expect_delivered(a, b, ipv4_packet(size, std::uint8_t(size)));
    expect_delivered(b, a, ipv4_packet(size, std::uint8_t(size + 1)));
  }
  auto v6 = b.decapsulate(copy(a.encapsulate(ipv6_packet(33, 9))));
  EXPECT_EQ(v6.kind, Kind::kWriteToTunnelV6);
  EXPECT_EQ(copy(v6), ipv6_packet(33, 9));
}

TEST_F(TunnelPair, PlaintextIsPaddedToSixteenBytes) {
  handshake();
  struct Case {
    std::size_t packet;
    std::size_t datagram;
  };
  const Case cases[] = {
      {20, 16 + 32 + 16}, {32, 16 + 32 + 16}, {33, 16 + 48 + 16}, {1420, 16 + 1424 + 16}};
  for (const auto& c : cases) {
    auto sent = a.encapsulate(ipv4_packet(c.packet - 20, 1));
    EXPECT_EQ(sent.bytes.size(), c.datagram) << "packet of " << c.packet;
  }
}

TEST_F(TunnelPair, PacketsBeforeHandshakeAreQueuedAndDrained) {
  auto first = a.encapsulate(ipv4_packet(10, 0));
  ASSERT_EQ(first.kind, Kind::kWriteToNetwork);
  ASSERT_EQ(first.bytes.size(), initiation::kSize);
  const Bytes init = copy(first);
  for (std::uint8_t i = 1; i < 5; ++i) {
    // Not forced: no second initiation while the first waits for its answer.
    EXPECT_EQ(a.encapsulate(ipv4_packet(10, i)).kind, Kind::kDone);
  }
  auto resp = b.decapsulate(init);
  ASSERT_EQ(resp.kind, Kind::kWriteToNetwork);
  std::vector<Bytes> datagrams;
  for (auto r = a.decapsulate(copy(resp)); r.kind == Kind::kWriteToNetwork; r = a.decapsulate({})) {
    datagrams.push_back(copy(r));
    ASSERT_LT(datagrams.size(), 10u);
  }
  ASSERT_EQ(datagrams.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto got = b.decapsulate(datagrams[i]);
    ASSERT_EQ(got.kind, Kind::kWriteToTunnelV4) << int(i) << ": " << describe(got);
    EXPECT_EQ(copy(got), ipv4_packet(10, i));
  }
}

TEST_F(TunnelPair, ResponderQueueGoesOutOnceConfirmed) {
  const Bytes init = copy(a.initiate());
  const Bytes resp = copy(b.decapsulate(init));
  // B holds only unconfirmed keys: its packet waits. B answered a handshake message just
  // now, so it starts no handshake of its own (at most one per REKEY_TIMEOUT).
  auto held = b.encapsulate(ipv4_packet(5, 7));
  EXPECT_EQ(held.kind, Kind::kDone) << describe(held);
  auto keepalive = a.decapsulate(resp);
  auto flushed = b.decapsulate(copy(keepalive));
  ASSERT_EQ(flushed.kind, Kind::kWriteToNetwork) << describe(flushed);
  auto got = a.decapsulate(copy(flushed));
  ASSERT_EQ(got.kind, Kind::kWriteToTunnelV4) << describe(got);
  EXPECT_EQ(copy(got), ipv4_packet(5, 7));
}

TEST_F(TunnelPair, ReplayedAndReorderedTransport) {
  handshake();
  std::vector<Bytes> sent;
  const std::size_t count = ReplayWindow::kWindowSize + 200;
  for (std::size_t i = 0; i < count; ++i) sent.push_back(copy(a.encapsulate(ipv4_packet(4, 1))));

  // Newest first, then within the window in reverse: all accepted once.
  EXPECT_EQ(b.decapsulate(sent.back()).kind, Kind::kWriteToTunnelV4);
  EXPECT_EQ(b.decapsulate(sent.back()).error, TunnelError::kReplayed);
  for (std::size_t i = count - 2; i > count - 100; --i) {
    ASSERT_EQ(b.decapsulate(sent[i]).kind, Kind::kWriteToTunnelV4) << i;
  }
  EXPECT_EQ(b.decapsulate(sent[count - 50]).error, TunnelError::kReplayed);
  // Behind the window: too old, even though never seen.
  EXPECT_EQ(b.decapsulate(sent[10]).error, TunnelError::kReplayed);
  // The window's far edge is still accepted.
  EXPECT_EQ(b.decapsulate(sent[count - 1 - ReplayWindow::kWindowSize]).kind,
            Kind::kWriteToTunnelV4);
}

TEST_F(TunnelPair, InitiatorRekeysAfterRekeyAfterTime) {
  handshake();
  clock.advance(kRekeyAfterTime - 1s);
  expect_delivered(a, b, ipv4_packet(1, 1));
  EXPECT_EQ(a.timers().kind, Kind::kDone);
  clock.advance(2s);
  expect_delivered(a, b, ipv4_packet(1, 1));
  const Bytes init = copy(a.timers());
  EXPECT_EQ(init.size(), initiation::kSize);

  // An old-key packet in flight still decrypts after the new keys took over.
  const Bytes in_flight = copy(a.encapsulate(ipv4_packet(2, 2)));
  auto resp = b.decapsulate(init);
  auto confirm = a.decapsulate(copy(resp));
  EXPECT_EQ(b.decapsulate(copy(confirm)).kind, Kind::kDone);
  EXPECT_EQ(b.decapsulate(in_flight).kind, Kind::kWriteToTunnelV4);
  EXPECT_EQ(a.tunnel->time_since_last_handshake(), 0s);
  expect_delivered(a, b, ipv4_packet(3, 3));
  expect_delivered(b, a, ipv4_packet(3, 3));
}

TEST_F(TunnelPair, ResponderDoesNotRekeyOnTimeAlone) {
  handshake();
  clock.advance(kRekeyAfterTime + 1s);
  expect_delivered(b, a, ipv4_packet(1, 1));
  EXPECT_EQ(b.timers().kind, Kind::kDone);
}

TEST_F(TunnelPair, InitiatorRekeysOnReceiveNearRejectTime) {
  handshake();
  clock.advance(kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout + 1s);
  expect_delivered(b, a, ipv4_packet(1, 1));
  auto r = a.timers();
  EXPECT_EQ(r.kind, Kind::kWriteToNetwork);
  EXPECT_EQ(r.bytes.size(), initiation::kSize);
}

TEST_F(TunnelPair, KeysRejectedAfterRejectAfterTime) {
  handshake();
  const Bytes old = copy(a.encapsulate(ipv4_packet(1, 1)));
  clock.advance(kRejectAfterTime);
  EXPECT_EQ(b.decapsulate(old).error, TunnelError::kExpired);
  // A must not use them either: the packet waits for a new handshake.
  auto r = a.encapsulate(ipv4_packet(1, 2));
  ASSERT_EQ(r.kind, Kind::kWriteToNetwork);
  EXPECT_EQ(r.bytes.size(), initiation::kSize);
}

TEST_F(TunnelPair, CounterExhaustion) {
  handshake();
  Keypair* keys = TunnelTestAccess::current(*a.tunnel);
  ASSERT_NE(keys, nullptr);

  keys->send_counter = kRekeyAfterMessages;
  // Not within REKEY_TIMEOUT of the handshake that made the keys.
  expect_delivered(a, b, ipv4_packet(1, 1));
  EXPECT_EQ(a.timers().kind, Kind::kDone);
  clock.advance(kRekeyTimeout);
  expect_delivered(a, b, ipv4_packet(1, 1));
  EXPECT_EQ(a.timers().bytes.size(), initiation::kSize) << "rekey after REKEY_AFTER_MESSAGES";

  keys->send_counter = kRejectAfterMessages - 1;
  expect_delivered(a, b, ipv4_packet(1, 1));
  // The last counter is used: the next packet must wait for new keys.
  clock.advance(kRekeyTimeout + 1s);
  auto r = a.encapsulate(ipv4_packet(1, 2));
  EXPECT_EQ(r.bytes.size(), initiation::kSize) << describe(r);
}

TEST_F(TunnelPair, InitiationRetransmittedThenGivenUp) {
  auto first = a.encapsulate(ipv4_packet(1, 1));
  ASSERT_EQ(first.bytes.size(), initiation::kSize);
  clock.advance(kRekeyTimeout - 1ms);
  EXPECT_EQ(a.timers().kind, Kind::kDone);
  clock.advance(kRekeyTimeoutJitterMax + 1ms);
  auto retry = a.timers();
  ASSERT_EQ(retry.bytes.size(), initiation::kSize);
  int retries = 1;
  TunnelResult r;
  for (int ticks = 0; ticks < 2000; ++ticks) {
    clock.advance(100ms);
    r = a.timers();
    if (r.kind == Kind::kError) break;
    if (r.kind == Kind::kWriteToNetwork) ++retries;
  }
  ASSERT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.error, TunnelError::kConnectionExpired);
  EXPECT_GE(retries, 15);
  EXPECT_LE(retries, 18);
  // After giving up, an initiation that is not forced starts the next attempt at once.
  EXPECT_EQ(a.initiate(false).bytes.size(), initiation::kSize);
  // The queued packet was dropped with the attempt: a fresh handshake drains nothing.
  clock.advance(1s);
  handshake();
  EXPECT_EQ(a.decapsulate({}).kind, Kind::kDone);
}

TEST_F(TunnelPair, KeepaliveAfterReceivingWithoutReply) {
  handshake();
  expect_delivered(a, b, ipv4_packet(1, 1));
  clock.advance(kKeepaliveTimeout - 1ms);
  EXPECT_EQ(b.timers().kind, Kind::kDone);
  clock.advance(2ms);
  auto k = b.timers();
  ASSERT_EQ(k.kind, Kind::kWriteToNetwork);
  EXPECT_EQ(k.bytes.size(), transport::kMinSize);
  EXPECT_EQ(a.decapsulate(copy(k)).kind, Kind::kDone);
}

TEST_F(TunnelPair, NewHandshakeWhenSentDataGetsNoAnswer) {
  handshake();
  a.encapsulate(ipv4_packet(1, 1));
  clock.advance(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax);
  EXPECT_EQ(a.timers().bytes.size(), initiation::kSize);
}

TEST_F(TunnelPair, PersistentKeepalive) {
  make(std::nullopt, std::nullopt, 25);
  handshake();
  int keepalives = 0;
  for (int i = 0; i < 600; ++i) {  // a minute
    clock.advance(100ms);
    auto r = b.timers();
    if (r.kind == Kind::kWriteToNetwork) {
      EXPECT_EQ(r.bytes.size(), transport::kMinSize);
      ++keepalives;
    }
  }
  EXPECT_EQ(keepalives, 2);
}

TEST_F(TunnelPair, KeysZeroedAfterThreeRejectTimes) {
  handshake();
  const Bytes old = copy(b.encapsulate(ipv4_packet(1, 1)));
  clock.advance(3 * kRejectAfterTime - 1ms);
  a.timers();
  EXPECT_EQ(a.decapsulate(old).error, TunnelError::kExpired) << "keys still held";
  clock.advance(1ms);
  a.timers();
  EXPECT_FALSE(a.tunnel->time_since_last_handshake());
  EXPECT_EQ(a.decapsulate(old).error, TunnelError::kUnknownIndex) << "keys gone";
}

TEST_F(TunnelPair, CookieReplyUnderLoadThenMac2Accepted) {
  b_under_load = true;
  b.source = {10, 0, 0, 2, 0x1f, 0x90};
  auto init = a.initiate();
  auto cookie = b.decapsulate(copy(init));
  ASSERT_EQ(cookie.kind, Kind::kWriteToNetwork);
  ASSERT_EQ(cookie.bytes.size(), cookie_reply::kSize);
  const Bytes reply = copy(cookie);
  EXPECT_EQ(a.decapsulate(reply).kind, Kind::kDone);
  EXPECT_EQ(a.decapsulate(reply).kind, Kind::kError) << "a cookie reply is used once";

  // The retransmission carries mac2 and gets through although B is still under load.
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto retry = a.timers();
  ASSERT_EQ(retry.bytes.size(), initiation::kSize);
  auto resp = b.decapsulate(copy(retry));
  ASSERT_EQ(resp.kind, Kind::kWriteToNetwork);
  EXPECT_EQ(resp.bytes.size(), response::kSize);
  EXPECT_EQ(b.decapsulate(copy(a.decapsulate(copy(resp)))).kind, Kind::kDone);

  // The cookie is tied to the address: from elsewhere, mac2 is wrong again.
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  b.source = {10, 0, 0, 3, 0x1f, 0x90};
  EXPECT_EQ(b.decapsulate(copy(a.initiate(true))).bytes.size(), cookie_reply::kSize);
}

// A session that guards its handshakes: a flood of initiations that pass mac1 (their
// sender knows B's public key, nothing more) costs a Diffie-Hellman each only until B
// sees the load; after that each gets a cookie reply, the real peer gets through with the
// cookie, and the session carries data all along.
TEST_F(TunnelPair, GuardedSessionAnswersAFloodWithCookiesAndKeepsItsPeer) {
  PeerConfig cb{b.key, public_key(a.key), std::nullopt, std::nullopt, 0xABCDEF};
  cb.guard_handshakes = true;
  b.tunnel = Tunnel::create(std::move(cb), clock).value();
  b.source = {10, 0, 0, 2, 0x1f, 0x90};  // the flood forges the peer's own address
  handshake();

  Side attacker;
  attacker.tunnel =
      Tunnel::create(PeerConfig{attacker.key, public_key(b.key), std::nullopt, std::nullopt, 7},
                     clock)
          .value();
  const Bytes forged = copy(attacker.initiate(true));
  // More of the flood than a peer ever sends in an interval.
  auto flood_on = [&] {
    for (std::uint32_t i = 0; i <= kLoadThreshold; ++i) b.decapsulate(forged);
  };
  clock.advance(2s);  // the handshake's own messages are in an interval of their own
  std::size_t processed = 0;
  std::size_t cookies = 0;
  for (int i = 0; i < 1000; ++i) {  // 20,000 a second for a twentieth of a second
    clock.advance(50us);
    const auto r = b.decapsulate(forged);
    if (r.kind == Kind::kError && r.error == TunnelError::kWrongPeer) ++processed;
    if (r.kind == Kind::kWriteToNetwork && r.bytes.size() == cookie_reply::kSize) ++cookies;
    if (i % 100 == 0) expect_delivered(a, b, ipv4_packet(40, std::uint8_t(i)));
  }
  EXPECT_EQ(processed, kLoadThreshold);
  EXPECT_EQ(cookies, 1000 - kLoadThreshold);
  // Past as many as wireguard-go's handshake queue holds in one interval, the rest are
  // dropped unread: no mac is checked, no cookie made.
  std::size_t unread = 0;
  for (int i = 0; i < 100; ++i) {
    clock.advance(50us);
    if (b.decapsulate(forged).error == TunnelError::kHandshakeFlood) ++unread;
  }
  EXPECT_EQ(unread, 100 - (kMaxHandshakesPerInterval - 1000));

  // The peer's rekey in the next second of the flood: a cookie reply first, then with
  // mac2 it passes.
  clock.advance(1s);
  flood_on();
  const Bytes init = copy(a.initiate(true));
  const Bytes cookie = copy(b.decapsulate(init));
  ASSERT_EQ(cookie.size(), cookie_reply::kSize);
  ASSERT_EQ(a.decapsulate(cookie).kind, Kind::kDone);
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  flood_on();
  const Bytes retry = copy(a.timers());
  ASSERT_EQ(retry.size(), initiation::kSize);
  EXPECT_FALSE(mac2_is_zero(retry));
  const auto resp = b.decapsulate(retry);
  ASSERT_EQ(resp.kind, Kind::kWriteToNetwork) << describe(resp);
  ASSERT_EQ(resp.bytes.size(), response::kSize);
  ASSERT_EQ(a.decapsulate(copy(resp)).kind, Kind::kWriteToNetwork);
  expect_delivered(a, b, ipv4_packet(40, 0xEE));
  expect_delivered(b, a, ipv4_packet(40, 0xEF));

  // Copies of a message with a valid mac2 pass only at the source's rate.
  clock.advance(kRekeyTimeout);
  flood_on();
  std::size_t flood_refusals = 0;
  for (int i = 0; i < 20; ++i) {
    if (b.decapsulate(retry).error == TunnelError::kHandshakeFlood) ++flood_refusals;
  }
  EXPECT_EQ(flood_refusals, 20 - kSourcePacketsBurstable);

  // Once the flood is over, handshakes need no cookie again.
  clock.advance(kUnderLoadAfterTime + kRekeyTimeout);
  const auto calm = b.decapsulate(copy(a.initiate(true)));
  EXPECT_EQ(calm.bytes.size(), response::kSize) << describe(calm);
}

// The responder's cookie secret lives two minutes: a cookie made from an older secret no
// longer opens the door, however fresh the initiator thinks it is.
TEST_F(TunnelPair, CookieSecretRotatesEveryTwoMinutes) {
  b_under_load = true;
  b.source = {10, 0, 0, 2, 0x1f, 0x90};
  // B's secret is made now; A takes its cookie a minute later, from the same secret.
  ASSERT_EQ(b.decapsulate(copy(a.initiate(true))).bytes.size(), cookie_reply::kSize);
  clock.advance(60s);
  const Bytes reply = copy(b.decapsulate(copy(a.initiate(true))));
  ASSERT_EQ(reply.size(), cookie_reply::kSize);
  ASSERT_EQ(a.decapsulate(reply).kind, Kind::kDone);
  clock.advance(1s);
  EXPECT_EQ(b.decapsulate(copy(a.initiate(true))).bytes.size(), response::kSize)
      << "the fresh cookie is accepted";
  // 65 s after A got it, the cookie is young, but B's secret is 125 s old and was replaced.
  clock.advance(64s);
  EXPECT_EQ(b.decapsulate(copy(a.initiate(true))).bytes.size(), cookie_reply::kSize);
}

// A cookie reply counts only when it answers our latest handshake message: right receiver
// index, sealed with that message's mac1, untouched. Anything else leaves no cookie behind.
TEST_F(TunnelPair, ForeignCookieRepliesIgnored) {
  b_under_load = true;
  const Bytes older = copy(a.initiate(true));
  const Bytes reply_to_older = copy(b.decapsulate(older));
  ASSERT_EQ(reply_to_older.size(), cookie_reply::kSize);
  clock.advance(1s);
  const Bytes latest = copy(a.initiate(true));
  const Bytes reply = copy(b.decapsulate(latest));
  ASSERT_EQ(reply.size(), cookie_reply::kSize);

  struct Case {
    const char* name;
    Bytes reply;
  };
  auto changed = [&](std::size_t at) {
    Bytes r = reply;
    r[at] ^= 0x80;
    return r;
  };
  // The older initiation's reply, relabelled with the latest index: the mac1 differs.
  Bytes relabelled = reply_to_older;
  for (std::size_t i = cookie_reply::kReceiver; i < cookie_reply::kNonce; ++i) {
    relabelled[i] = reply[i];
  }
  const Case cases[] = {
      {"reply to an older initiation", reply_to_older},
      {"older reply with the latest index", relabelled},
      {"other receiver index", changed(cookie_reply::kReceiver)},
      {"nonce changed", changed(cookie_reply::kNonce + 3)},
      {"sealed cookie changed", changed(cookie_reply::kCookie + 1)},
      {"tag changed", changed(cookie_reply::kSize - 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.decapsulate(c.reply).kind, Kind::kError) << c.name;
  }
  // No cookie was taken: the retransmission has no mac2 and B, still under load, answers
  // with a cookie again.
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  const Bytes retry = copy(a.timers());
  ASSERT_EQ(retry.size(), initiation::kSize);
  EXPECT_TRUE(mac2_is_zero(retry));
  EXPECT_EQ(b.decapsulate(retry).bytes.size(), cookie_reply::kSize);
}

// A genuine cookie reply that arrives after its initiation was answered finds nothing
// pending and is dropped.
TEST_F(TunnelPair, CookieReplyAfterHandshakeIgnored) {
  b_under_load = true;
  const Bytes init = copy(a.initiate());
  const Bytes cookie = copy(b.decapsulate(init));
  ASSERT_EQ(cookie.size(), cookie_reply::kSize);
  b_under_load = false;
  clock.advance(1s);
  const Bytes resp = copy(b.decapsulate(init));
  ASSERT_EQ(resp.size(), response::kSize);
  ASSERT_EQ(a.decapsulate(resp).kind, Kind::kWriteToNetwork);

  EXPECT_EQ(a.decapsulate(cookie).kind, Kind::kError);
  clock.advance(kRekeyTimeout);
  EXPECT_TRUE(mac2_is_zero(copy(a.initiate()))) << "no cookie was taken";
}

// A response completes its handshake once; played again it finds nothing waiting and the
// keys it made stay as they are.
TEST_F(TunnelPair, ReplayedResponseRejected) {
  const Bytes init = copy(a.initiate());
  const Bytes resp = copy(b.decapsulate(init));
  ASSERT_EQ(b.decapsulate(copy(a.decapsulate(resp))).kind, Kind::kDone);
  Keypair* keys = TunnelTestAccess::current(*a.tunnel);
  clock.advance(1s);
  EXPECT_EQ(a.decapsulate(resp).error, TunnelError::kUnknownIndex);
  EXPECT_EQ(TunnelTestAccess::current(*a.tunnel), keys);
  EXPECT_EQ(a.tunnel->stats().handshakes_completed, 1u);
  expect_delivered(a, b, ipv4_packet(3, 3));
  expect_delivered(b, a, ipv4_packet(3, 3));
}

TEST_F(TunnelPair, ReplayedOrOlderInitiationRejected) {
  const Bytes first = copy(a.initiate(true));
  clock.advance(1s);
  const Bytes second = copy(a.initiate(true));
  ASSERT_EQ(b.decapsulate(second).kind, Kind::kWriteToNetwork);
  clock.advance(1s);
  EXPECT_EQ(b.decapsulate(second).error, TunnelError::kStaleTimestamp);
  EXPECT_EQ(b.decapsulate(first).error, TunnelError::kStaleTimestamp);
}

TEST_F(TunnelPair, InitiationFloodDropped) {
  ASSERT_EQ(b.decapsulate(copy(a.initiate(true))).kind, Kind::kWriteToNetwork);
  clock.advance(1ms);
  EXPECT_EQ(b.decapsulate(copy(a.initiate(true))).error, TunnelError::kHandshakeFlood);
}

TEST_F(TunnelPair, PresharedKeys) {
  struct Case {
    bool a_has;
    bool b_has;
    bool same;
    bool works;
  };
  const Case cases[] = {
      {true, true, true, true},
      {true, true, false, false},
      {true, false, true, false},
      {false, true, true, false},
  };
  for (const auto& c : cases) {
    const SecretKey psk = generate_preshared_key();
    make(c.a_has ? std::optional(psk) : std::nullopt,
         c.b_has ? std::optional(c.same ? psk : generate_preshared_key()) : std::nullopt);
    auto resp = b.decapsulate(copy(a.initiate(true)));
    // The responder cannot tell: the preshared key only enters the response's keys.
    ASSERT_EQ(resp.kind, Kind::kWriteToNetwork);
    auto r = a.decapsulate(copy(resp));
    if (c.works) {
      EXPECT_EQ(r.kind, Kind::kWriteToNetwork) << describe(r);
    } else {
      EXPECT_EQ(r.kind, Kind::kError) << describe(r);
      EXPECT_EQ(r.error, TunnelError::kDecryptionFailed);
      EXPECT_FALSE(a.tunnel->time_since_last_handshake());
    }
    clock.advance(1s);
  }
}

TEST_F(TunnelPair, InitiationFromStrangerRejected) {
  Side c;
  c.tunnel = Tunnel::create(PeerConfig{c.key, public_key(b.key), {}, {}, 7}, clock).value();
  EXPECT_EQ(b.decapsulate(copy(c.initiate())).error, TunnelError::kWrongPeer);
}

TEST_F(TunnelPair, BothSidesInitiateAtOnce) {
  const Bytes from_a = copy(a.initiate());
  const Bytes from_b = copy(b.initiate());
  const Bytes resp_to_a = copy(b.decapsulate(from_a));
  const Bytes resp_to_b = copy(a.decapsulate(from_b));
  // Each side's own initiation was replaced by answering the other's; the responses find
  // no initiation waiting any more.
  a.decapsulate(resp_to_a);
  b.decapsulate(resp_to_b);
  // The retransmission timer sorts it out.
  for (int i = 0;
       i < 100 && !(a.tunnel->time_since_last_handshake() && b.tunnel->time_since_last_handshake());
       ++i) {
    clock.advance(100ms);
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto r = from->timers();
      while (r.kind == Kind::kWriteToNetwork) {
        r = to->decapsulate(copy(r));
        std::swap(from, to);
      }
    }
  }
  expect_delivered(a, b, ipv4_packet(1, 1));
  expect_delivered(b, a, ipv4_packet(1, 1));
}

TEST_F(TunnelPair, BufferTooSmall) {
  Bytes tiny(100);
  EXPECT_EQ(a.tunnel->format_handshake_initiation(tiny, true).error, TunnelError::kBufferTooSmall);
  handshake();
  EXPECT_EQ(a.tunnel->encapsulate(ipv4_packet(100, 1), tiny).error, TunnelError::kBufferTooSmall);
  const Bytes big = copy(a.encapsulate(ipv4_packet(100, 1)));
  EXPECT_EQ(b.tunnel->decapsulate(big, tiny).error, TunnelError::kBufferTooSmall);
}

TEST_F(TunnelPair, NonIpPacketsRefused) {
  handshake();
  EXPECT_EQ(a.encapsulate(Bytes{0x00, 1, 2, 3}).error, TunnelError::kInvalidPacket);
  // A peer sending garbage inside valid encryption: decrypted, then refused.
  Keypair* keys = TunnelTestAccess::current(*a.tunnel);
  Bytes datagram(transport::kHeaderSize + 16 + 16);
  store_header(datagram.data(), MessageType::kTransport);
  store_le32(datagram.data() + 4, keys->remote_index);
  store_le64(datagram.data() + 8, 999);
  Bytes plain(16, 0x45);  // claims IPv4 with total length 0x4545
  aead_seal(std::span(datagram).subspan(16), keys->send_key, 999, plain, {});
  EXPECT_EQ(b.decapsulate(datagram).error, TunnelError::kInvalidPacket);
}

// Sets a handshake message's mac1 for the receiver `to`, as anyone knowing its public key can.
void forge_mac1(Bytes& message, const SecretKey& to) {
  const std::string_view label = kLabelMac1;
  const Hash key = hash(
      std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), public_key(to));
  const std::size_t at = message.size() - 32;
  const Mac mac1 = mac(key, std::span(message).first(at));
  std::copy(mac1.begin(), mac1.end(), message.begin() + std::ptrdiff_t(at));
}

// Past mac1 (which only proves knowledge of a public key), every byte the handshake
// encrypts or mixes in is authenticated: a change anywhere in it is refused, and leaves the
// receiver as it was, so the genuine message still goes through afterwards.
TEST_F(TunnelPair, TamperedHandshakeRefusedWithoutStateChange) {
  const Bytes init = copy(a.initiate());
  for (std::size_t i = initiation::kEphemeral; i < initiation::kMac1; ++i) {
    Bytes tampered = init;
    tampered[i] ^= 0x04;
    forge_mac1(tampered, b.key);
    clock.advance(1s);  // clear of the initiation flood guard
    auto r = b.decapsulate(tampered);
    ASSERT_EQ(r.kind, Kind::kError) << "initiation byte " << i << ": " << describe(r);
  }
  const Bytes resp = copy(b.decapsulate(init));
  ASSERT_EQ(resp.size(), response::kSize);

  for (std::size_t i = response::kReceiver; i < response::kMac1; ++i) {
    Bytes tampered = resp;
    tampered[i] ^= 0x04;
    forge_mac1(tampered, a.key);
    auto r = a.decapsulate(tampered);
    ASSERT_EQ(r.kind, Kind::kError) << "response byte " << i << ": " << describe(r);
  }
  EXPECT_FALSE(a.tunnel->time_since_last_handshake());
  auto confirm = a.decapsulate(resp);
  ASSERT_EQ(confirm.kind, Kind::kWriteToNetwork) << describe(confirm);
  EXPECT_EQ(b.decapsulate(copy(confirm)).kind, Kind::kDone);
  expect_delivered(a, b, ipv4_packet(3, 3));
}

// Every message type at every length, garbage and mutations of valid messages: each is
// refused with an error and the session keeps working.
TEST_F(TunnelPair, MalformedMessagesDropped) {
  handshake();
  clock.advance(1s);  // no flood guard to hide behind: each input is refused on its own
  const Bytes valid_init = copy(a.initiate(true));
  const Bytes valid_data = copy(a.encapsulate(ipv4_packet(30, 3)));
  Bytes garbage(300);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(i * 131 + 7);

  std::vector<Bytes> inputs;
  for (std::uint8_t type = 0; type <= 5; ++type) {
    for (std::size_t len = 1; len <= 200; ++len) {
      Bytes m(garbage.begin(), garbage.begin() + len);
      m[0] = type;
      if (len > 3) m[1] = m[2] = m[3] = 0;
      inputs.push_back(m);
    }
  }
  for (const Bytes* valid : {&valid_init, &valid_data}) {
    inputs.emplace_back(valid->begin(), valid->end() - 1);
    Bytes longer = *valid;
    longer.push_back(0);
    if ((*valid)[0] != 4) inputs.push_back(longer);  // transport may be any length
    // Not an initiation's mac2: without load it is not looked at.
    const std::size_t end = (*valid)[0] == 1 ? initiation::kMac2 : valid->size();
    for (std::size_t i = 0; i < end; ++i) {
      Bytes flipped = *valid;
      flipped[i] ^= 0x01;
      inputs.push_back(flipped);
    }
  }
  const TunnelStats before = b.tunnel->stats();
  for (const auto& input : inputs) {
    auto r = b.decapsulate(input);
    ASSERT_EQ(r.kind, Kind::kError)
        << "type " << int(input[0]) << " length " << input.size() << ": " << describe(r);
  }
  EXPECT_EQ(b.tunnel->stats().rx_bytes, before.rx_bytes);
  EXPECT_EQ(b.tunnel->stats().handshakes_completed, before.handshakes_completed);
  expect_delivered(a, b, ipv4_packet(5, 5));
  expect_delivered(b, a, ipv4_packet(5, 5));
}

TEST(Tunnel, CreateRejectsBadConfig) {
  PeerConfig bad_index{generate_private_key(), public_key(generate_private_key()), {}, {}, 1 << 24};
  EXPECT_FALSE(Tunnel::create(bad_index));
  // Points of order 1, 2, 4 and 8: no shared secret with any private key.
  const std::uint8_t low_order[][kKeySize] = {
      {0},
      {1},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  for (const auto& point : low_order) {
    PublicKey peer;
    std::copy(std::begin(point), std::end(point), peer.begin());
    EXPECT_FALSE(Tunnel::create(PeerConfig{generate_private_key(), peer, {}, {}, 1}))
        << "point starting " << int(point[0]);
  }
}

TEST(Tai64n, OrderedAndWhitened) {
  const auto t =
      tai64n(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));
  // Big-endian 2^62 + 10 + seconds, then the nanoseconds with their low 24 bits cleared.
  const Timestamp expected = {0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x0a, 0x07, 0, 0, 0};
  EXPECT_EQ(t, expected);
  const auto later = tai64n(std::chrono::seconds(1'700'000'001));
  EXPECT_TRUE(std::lexicographical_compare(t.begin(), t.end(), later.begin(), later.end()));
}

}  // namespace
}  // namespace pomu::wg
