// The protocol's timers (section 6 of the WireGuard paper), kept as deadlines and run by
// update_timers. Events from the data path arm or cancel them.

#include "wireguard/crypto.h"
#include "wireguard/tunnel_impl.h"

namespace pomu::wg {

TunnelImpl::Time TunnelImpl::rekey_timeout_with_jitter() const {
  // Jitter keeps two peers that started together from retrying in lockstep.
  const auto jitter = static_cast<std::uint32_t>(kRekeyTimeoutJitterMax.count());
  return kRekeyTimeout + Time(random_uniform(jitter));
}

void TunnelImpl::on_packet_sent(Time now) {
  keepalive_at_.reset();
  if (config_.persistent_keepalive.value_or(0) > 0) {
    persistent_keepalive_at_ = now + std::chrono::seconds(*config_.persistent_keepalive);
  }
}

void TunnelImpl::on_packet_received(Time now) {
  new_handshake_at_.reset();
  if (config_.persistent_keepalive.value_or(0) > 0) {
    persistent_keepalive_at_ = now + std::chrono::seconds(*config_.persistent_keepalive);
  }
}

void TunnelImpl::on_data_sent(Time now) {
  if (!new_handshake_at_) new_handshake_at_ = now + kKeepaliveTimeout + rekey_timeout_with_jitter();
}

void TunnelImpl::on_data_received(Time now) {
  if (!keepalive_at_) keepalive_at_ = now + kKeepaliveTimeout;
}

void TunnelImpl::on_session_derived(Time now) { zero_keys_at_ = now + 3 * kRejectAfterTime; }

void TunnelImpl::on_handshake_complete(Time now) {
  handshake_started_.reset();
  retransmit_at_.reset();
  last_handshake_ = now;
  ++stats_.handshakes_completed;
}

void TunnelImpl::zero_key_material() {
  current_.reset();
  previous_.reset();
  next_.reset();
  handshake_.clear();
  queue_.clear();
  zero_keys_at_.reset();
}

TunnelResult TunnelImpl::update_timers(std::span<std::uint8_t> out) {
  const Time now = clock_.monotonic();

  // No new handshake for three times REJECT_AFTER_TIME: nothing of the old keys may remain.
  if (zero_keys_at_ && now >= *zero_keys_at_) zero_key_material();
  if (previous_ && now - previous_->created >= kRejectAfterTime) previous_.reset();

  if (handshake_started_ && retransmit_at_ && now >= *retransmit_at_) {
    if (now - *handshake_started_ >= kRekeyAttemptTime) {
      // Give up: the packets waiting for this handshake are dropped, and the next attempt
      // starts only when asked (new data or an explicit initiation).
      handshake_started_.reset();
      retransmit_at_.reset();
      new_handshake_at_.reset();
      rekey_wanted_ = false;
      handshake_.clear();
      queue_.clear();
      if (!zero_keys_at_) zero_keys_at_ = now + 3 * kRejectAfterTime;
      return TunnelResult::failure(TunnelError::kConnectionExpired);
    }
    return send_initiation(out, now);
  }

  if (new_handshake_at_ && now >= *new_handshake_at_) {
    // We sent data and heard nothing for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT.
    new_handshake_at_.reset();
    return start_handshake(out, now);
  }
  if (rekey_wanted_ && !handshake_started_) {
    rekey_wanted_ = false;
    return start_handshake(out, now);
  }

  const bool keepalive_due = keepalive_at_ && now >= *keepalive_at_;
  const bool persistent_due = persistent_keepalive_at_ && now >= *persistent_keepalive_at_;
  if (keepalive_due || persistent_due) {
    if (keepalive_due) keepalive_at_.reset();
    if (persistent_due) persistent_keepalive_at_.reset();
    if (Keypair* keypair = sendable(now)) return write_transport(*keypair, {}, out, now);
    // No usable keys: a keepalive would have to wait for a handshake, so start one.
    if (persistent_due) return start_handshake(out, now);
  }

  return send_queued(out, now);
}

}  // namespace pomu::wg
