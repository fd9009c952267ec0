#include "wireguard/tunnel.h"

#include <algorithm>
#include <cstring>

#include "wireguard/crypto.h"
#include "wireguard/tunnel_impl.h"

namespace pomu::wg {
namespace {

std::size_t padded_size(std::size_t n) {
  return (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
}

// The inner packet's own length, which tells it apart from the padding after it.
TunnelResult classify_inner(std::span<std::uint8_t> plain) {
  if (plain.empty()) return TunnelResult::failure(TunnelError::kInvalidPacket);
  switch (plain[0] >> 4) {
    case 4: {
      if (plain.size() < 20) break;
      const std::size_t total = std::size_t(plain[2]) << 8 | plain[3];
      if (total < 20 || total > plain.size()) break;
      return {TunnelResult::Kind::kWriteToTunnelV4, plain.first(total)};
    }
    case 6: {
      if (plain.size() < 40) break;
      const std::size_t total = 40 + (std::size_t(plain[4]) << 8 | plain[5]);
      if (total > plain.size()) break;
      return {TunnelResult::Kind::kWriteToTunnelV6, plain.first(total)};
    }
    default:
      break;
  }
  return TunnelResult::failure(TunnelError::kInvalidPacket);
}

}  // namespace

std::string_view to_string(TunnelError error) {
  switch (error) {
    case TunnelError::kBufferTooSmall:
      return "output buffer too small";
    case TunnelError::kInvalidPacket:
      return "invalid IP packet";
    case TunnelError::kInvalidMessage:
      return "invalid message";
    case TunnelError::kInvalidMac:
      return "invalid mac";
    case TunnelError::kUnknownIndex:
      return "unknown receiver index";
    case TunnelError::kDecryptionFailed:
      return "decryption failed";
    case TunnelError::kWrongPeer:
      return "initiation from an unknown peer";
    case TunnelError::kStaleTimestamp:
      return "stale handshake timestamp";
    case TunnelError::kHandshakeFlood:
      return "handshake initiations too frequent";
    case TunnelError::kReplayed:
      return "replayed counter";
    case TunnelError::kExpired:
      return "session expired";
    case TunnelError::kNoSession:
      return "no session";
    case TunnelError::kHandshakeInProgress:
      return "handshake in progress";
    case TunnelError::kConnectionExpired:
      return "connection expired";
  }
  return "unknown error";
}

// --- Tunnel -----------------------------------------------------------------------------

Result<std::unique_ptr<Tunnel>> Tunnel::create(PeerConfig config, const Clock& clock) {
  crypto_init();
  if (config.index > 0xFFFFFF) return fail("session index does not fit 24 bits");
  auto impl = std::make_unique<TunnelImpl>(std::move(config), clock);
  if (!impl->handshake_ok()) return fail("invalid peer public key: no shared secret");
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(impl)));
}

Tunnel::Tunnel(std::unique_ptr<TunnelImpl> impl) : impl_(std::move(impl)) {}
Tunnel::~Tunnel() = default;

TunnelResult Tunnel::encapsulate(std::span<const std::uint8_t> packet,
                                 std::span<std::uint8_t> out) {
  return impl_->encapsulate(packet, out);
}

TunnelResult Tunnel::decapsulate(std::span<const std::uint8_t> datagram,
                                 std::span<std::uint8_t> out,
                                 std::span<const std::uint8_t> source) {
  return impl_->decapsulate(datagram, out, source);
}

TunnelResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  return impl_->format_handshake_initiation(out, force);
}

TunnelResult Tunnel::update_timers(std::span<std::uint8_t> out) {
  return impl_->update_timers(out);
}

std::optional<std::chrono::nanoseconds> Tunnel::time_since_last_handshake() const {
  return impl_->stats().time_since_last_handshake;
}

TunnelStats Tunnel::stats() const { return impl_->stats(); }

void Tunnel::set_key_log_hook_for_testing(KeyLogHook hook) { impl_->key_log = std::move(hook); }

// --- TunnelImpl: data path and handshakes ------------------------------------------------

TunnelImpl::TunnelImpl(PeerConfig config, const Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      handshake_(config_.private_key, config_.peer_public, config_.preshared_key),
      checker_(handshake_.our_public()),
      jar_(config_.peer_public) {}

TunnelStats TunnelImpl::stats() const {
  TunnelStats s = stats_;
  if (current_ && last_handshake_) {
    s.time_since_last_handshake = clock_.monotonic() - *last_handshake_;
  }
  return s;
}

Keypair* TunnelImpl::sendable(Time now) const {
  if (!current_ || now - current_->created >= kRejectAfterTime ||
      current_->send_counter >= kRejectAfterMessages) {
    return nullptr;
  }
  return current_.get();
}

TunnelResult TunnelImpl::encapsulate(std::span<const std::uint8_t> packet,
                                     std::span<std::uint8_t> out) {
  if (!packet.empty() && (packet[0] >> 4) != 4 && (packet[0] >> 4) != 6) {
    return TunnelResult::failure(TunnelError::kInvalidPacket);
  }
  const Time now = clock_.monotonic();
  Keypair* keypair = sendable(now);
  if (keypair == nullptr) {
    if (!packet.empty()) queue_.push(packet);
    return start_handshake(out, now);
  }
  return write_transport(*keypair, packet, out, now);
}

TunnelResult TunnelImpl::write_transport(Keypair& keypair, std::span<const std::uint8_t> packet,
                                         std::span<std::uint8_t> out, Time now) {
  const std::size_t padded = padded_size(packet.size());
  const std::size_t total = transport::kHeaderSize + padded + kAeadTagSize;
  if (out.size() < total) return TunnelResult::failure(TunnelError::kBufferTooSmall);

  std::uint8_t* p = out.data();
  store_header(p, MessageType::kTransport);
  store_le32(p + transport::kReceiver, keypair.remote_index);
  const std::uint64_t counter = keypair.send_counter++;
  store_le64(p + transport::kCounter, counter);
  auto body = out.subspan(transport::kHeaderSize, padded);
  // memmove: the caller may encrypt a packet that already sits in the output buffer.
  if (!packet.empty()) std::memmove(body.data(), packet.data(), packet.size());
  std::memset(body.data() + packet.size(), 0, padded - packet.size());
  aead_seal(out.subspan(transport::kHeaderSize, padded + kAeadTagSize), keypair.send_key, counter,
            body, {});

  stats_.tx_bytes += total;
  on_packet_sent(now);
  if (!packet.empty()) on_data_sent(now);
  // Old or much-used keys: ask for a new handshake; the timers send it on their next run
  // so that this packet still goes out now.
  if (keypair.send_counter >= kRekeyAfterMessages ||
      (keypair.initiator && now - keypair.created >= kRekeyAfterTime)) {
    rekey_wanted_ = true;
  }
  return TunnelResult::network(out.first(total));
}

TunnelResult TunnelImpl::send_queued(std::span<std::uint8_t> out, Time now) {
  if (queue_.empty()) return TunnelResult::done();
  Keypair* keypair = sendable(now);
  if (keypair == nullptr) return TunnelResult::done();
  auto result = write_transport(*keypair, queue_.front(), out, now);
  // A packet that cannot fit the caller's buffer never will; drop it rather than block
  // the queue.
  queue_.pop();
  return result;
}

TunnelResult TunnelImpl::decapsulate(std::span<const std::uint8_t> datagram,
                                     std::span<std::uint8_t> out,
                                     std::span<const std::uint8_t> source) {
  const Time now = clock_.monotonic();
  if (datagram.empty()) return send_queued(out, now);
  if (datagram.size() < 4) return TunnelResult::failure(TunnelError::kInvalidMessage);
  // The type is read with its three reserved bytes, which must be zero.
  switch (load_le32(datagram.data())) {
    case std::uint32_t(MessageType::kInitiation):
      if (datagram.size() != initiation::kSize) break;
      if (config_.guard_handshakes && !guard_.admit(now)) {
        return TunnelResult::failure(TunnelError::kHandshakeFlood);
      }
      return handle_initiation(datagram, out, source, now);
    case std::uint32_t(MessageType::kResponse):
      if (datagram.size() != response::kSize) break;
      if (config_.guard_handshakes && !guard_.admit(now)) {
        return TunnelResult::failure(TunnelError::kHandshakeFlood);
      }
      return handle_response(datagram, out, source, now);
    case std::uint32_t(MessageType::kCookieReply):
      if (datagram.size() != cookie_reply::kSize) break;
      return handle_cookie_reply(datagram, now);
    case std::uint32_t(MessageType::kTransport):
      if (datagram.size() < transport::kMinSize) break;
      return handle_transport(datagram, out, now);
    default:
      break;
  }
  return TunnelResult::failure(TunnelError::kInvalidMessage);
}

std::optional<TunnelResult> TunnelImpl::screen_handshake(std::span<const std::uint8_t> message,
                                                         std::span<std::uint8_t> out,
                                                         std::span<const std::uint8_t> source,
                                                         Time now) {
  bool loaded = config_.guard_handshakes && guard_.on_handshake_message(now);
  if (!loaded && config_.under_load) loaded = config_.under_load();
  if (!loaded) return std::nullopt;
  if (checker_.check_mac2(message, source, now)) {
    // The sender proved its address; under load it still gets only its share.
    if (config_.guard_handshakes && !guard_.allow(source, now)) {
      return TunnelResult::failure(TunnelError::kHandshakeFlood);
    }
    return std::nullopt;
  }
  if (out.size() < cookie_reply::kSize) return TunnelResult::failure(TunnelError::kBufferTooSmall);
  // Initiation and response both carry their sender index at offset 4.
  const std::uint32_t sender = load_le32(message.data() + 4);
  checker_.make_reply(out.first(cookie_reply::kSize), message, sender, source, now);
  return TunnelResult::network(out.first(cookie_reply::kSize));
}

TunnelResult TunnelImpl::handle_initiation(std::span<const std::uint8_t> message,
                                           std::span<std::uint8_t> out,
                                           std::span<const std::uint8_t> source, Time now) {
  if (!checker_.check_mac1(message)) return TunnelResult::failure(TunnelError::kInvalidMac);
  if (auto screened = screen_handshake(message, out, source, now)) return *screened;
  if (out.size() < response::kSize) return TunnelResult::failure(TunnelError::kBufferTooSmall);
  if (auto error = handshake_.consume_initiation(message, now)) {
    return TunnelResult::failure(*error);
  }
  const std::uint32_t index = next_local_index();
  auto response = out.first(response::kSize);
  auto keypair = handshake_.create_response(response, index, now, key_log);
  if (!keypair) return TunnelResult::failure(TunnelError::kDecryptionFailed);
  jar_.add_macs(response, index, now);

  // The responder may not send with these keys until the initiator has used them: they wait
  // as `next` for the first transport message.
  next_ = std::move(keypair);
  previous_.reset();
  last_handshake_sent_ = now;
  on_packet_received(now);
  on_packet_sent(now);
  on_session_derived(now);
  return TunnelResult::network(response);
}

TunnelResult TunnelImpl::handle_response(std::span<const std::uint8_t> message,
                                         std::span<std::uint8_t> out,
                                         std::span<const std::uint8_t> source, Time now) {
  if (!checker_.check_mac1(message)) return TunnelResult::failure(TunnelError::kInvalidMac);
  if (auto screened = screen_handshake(message, out, source, now)) return *screened;
  TunnelError error = TunnelError::kDecryptionFailed;
  auto keypair = handshake_.consume_response(message, now, error);
  if (!keypair) return TunnelResult::failure(error);

  if (next_) {
    previous_ = std::move(next_);
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(keypair);
  on_packet_received(now);
  on_session_derived(now);
  on_handshake_complete(now);

  // The responder learns that the handshake finished from our first transport message:
  // the oldest queued packet, or a keepalive when none waits.
  auto result = send_queued(out, now);
  if (result.kind != TunnelResult::Kind::kDone) return result;
  return write_transport(*current_, {}, out, now);
}

TunnelResult TunnelImpl::handle_cookie_reply(std::span<const std::uint8_t> message, Time now) {
  // Only a handshake message that still awaits its answer can be answered by a cookie: our
  // pending initiation, or our response while its keys wait for confirmation.
  const std::uint32_t receiver = load_le32(message.data() + cookie_reply::kReceiver);
  const bool pending = (handshake_.state() == Handshake::State::kInitiationSent &&
                        receiver == handshake_.local_index()) ||
                       (next_ != nullptr && receiver == next_->local_index);
  if (!pending) return TunnelResult::failure(TunnelError::kUnknownIndex);
  if (!jar_.consume_reply(message, now)) {
    return TunnelResult::failure(TunnelError::kDecryptionFailed);
  }
  // The retransmission timer resends the initiation, now with mac2.
  return TunnelResult::done();
}

TunnelResult TunnelImpl::handle_transport(std::span<const std::uint8_t> message,
                                          std::span<std::uint8_t> out, Time now) {
  const std::uint32_t receiver = load_le32(message.data() + transport::kReceiver);
  Keypair* keypair = nullptr;
  for (Keypair* candidate : {current_.get(), previous_.get(), next_.get()}) {
    if (candidate != nullptr && candidate->local_index == receiver) keypair = candidate;
  }
  if (keypair == nullptr) return TunnelResult::failure(TunnelError::kUnknownIndex);
  if (now - keypair->created >= kRejectAfterTime) {
    return TunnelResult::failure(TunnelError::kExpired);
  }
  const std::uint64_t counter = load_le64(message.data() + transport::kCounter);
  if (!keypair->replay.may_accept(counter, kRejectAfterMessages)) {
    return TunnelResult::failure(TunnelError::kReplayed);
  }
  const std::size_t plain_size = message.size() - transport::kHeaderSize - kAeadTagSize;
  if (out.size() < plain_size) return TunnelResult::failure(TunnelError::kBufferTooSmall);
  auto plain = out.first(plain_size);
  if (!aead_open(plain, keypair->receive_key, counter, message.subspan(transport::kHeaderSize),
                 {})) {
    return TunnelResult::failure(TunnelError::kDecryptionFailed);
  }
  if (!keypair->replay.accept(counter, kRejectAfterMessages)) {
    return TunnelResult::failure(TunnelError::kReplayed);
  }

  if (keypair == next_.get()) {
    // The initiator used the keys of our response: the handshake is complete.
    previous_ = std::move(current_);
    current_ = std::move(next_);
    on_handshake_complete(now);
  }
  stats_.rx_bytes += message.size();
  on_packet_received(now);
  if (current_ && current_->initiator && !handshake_started_ &&
      now - current_->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    rekey_wanted_ = true;
  }

  if (plain_size == 0) {
    // A keepalive. Packets queued while the session was not confirmed can go now; the
    // caller drains them with empty decapsulate calls.
    return send_queued(out, now);
  }
  on_data_received(now);
  return classify_inner(plain);
}

TunnelResult TunnelImpl::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  const Time now = clock_.monotonic();
  if (force) return send_initiation(out, now);
  return start_handshake(out, now);
}

TunnelResult TunnelImpl::start_handshake(std::span<std::uint8_t> out, Time now) {
  // At most one handshake message per REKEY_TIMEOUT, whatever became of the last one: a
  // responder that has just answered waits for the initiator's confirmation instead of
  // starting a second handshake over it.
  if (last_handshake_sent_ && now - *last_handshake_sent_ < kRekeyTimeout) {
    return TunnelResult::done();
  }
  return send_initiation(out, now);
}

TunnelResult TunnelImpl::send_initiation(std::span<std::uint8_t> out, Time now) {
  if (out.size() < initiation::kSize) return TunnelResult::failure(TunnelError::kBufferTooSmall);
  Timestamp timestamp = tai64n(clock_.wall());
  // Strictly increasing, even for initiations closer together than the whitened clock
  // resolution or across a wall clock step back: the peer drops any that is not newer.
  if (!std::lexicographical_compare(last_sent_timestamp_.begin(), last_sent_timestamp_.end(),
                                    timestamp.begin(), timestamp.end())) {
    timestamp = last_sent_timestamp_;
    for (int i = kTimestampSize - 1; i >= 0 && ++timestamp[i] == 0; --i) {
    }
  }
  last_sent_timestamp_ = timestamp;

  const std::uint32_t index = next_local_index();
  auto message = out.first(initiation::kSize);
  handshake_.create_initiation(message, index, timestamp, key_log);
  jar_.add_macs(message, index, now);

  last_handshake_sent_ = now;
  if (!handshake_started_) handshake_started_ = now;
  retransmit_at_ = now + rekey_timeout_with_jitter();
  rekey_wanted_ = false;
  on_packet_sent(now);
  return TunnelResult::network(message);
}

std::uint32_t TunnelImpl::next_local_index() {
  // The low byte tells apart the handshakes of this session; skip values still naming a
  // live keypair so that a late packet never reaches the wrong keys.
  for (;;) {
    const std::uint32_t index = config_.index << 8 | ++index_counter_;
    bool taken = false;
    for (const Keypair* k : {current_.get(), previous_.get(), next_.get()}) {
      if (k != nullptr && k->local_index == index) taken = true;
    }
    if (!taken) return index;
  }
}

}  // namespace pomu::wg
