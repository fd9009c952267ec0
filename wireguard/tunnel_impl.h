#pragma once

// Internal state of a Tunnel: the handshake, the three keypairs (current, previous and the
// responder's unconfirmed next), queued packets and the protocol's timers. Data path and
// handshakes live in tunnel.cpp, the timers in timers.cpp.

#include <chrono>
#include <memory>
#include <optional>

#include "wireguard/cookie.h"
#include "wireguard/load_guard.h"
#include "wireguard/noise.h"
#include "wireguard/queue.h"
#include "wireguard/tunnel.h"

namespace pomu::wg {

class TunnelImpl {
 public:
  using Time = std::chrono::nanoseconds;

  TunnelImpl(PeerConfig config, const Clock& clock);

  TunnelResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  TunnelResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                           std::span<const std::uint8_t> source);
  TunnelResult format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  TunnelResult update_timers(std::span<std::uint8_t> out);
  TunnelStats stats() const;

  bool handshake_ok() const { return handshake_.valid(); }
  KeyLogHook key_log;

  // For unit tests: the keypair a transport message would be sent with.
  Keypair* current_keypair_for_testing() { return current_.get(); }

 private:
  TunnelResult handle_initiation(std::span<const std::uint8_t> message, std::span<std::uint8_t> out,
                                 std::span<const std::uint8_t> source, Time now);
  TunnelResult handle_response(std::span<const std::uint8_t> message, std::span<std::uint8_t> out,
                               std::span<const std::uint8_t> source, Time now);
  TunnelResult handle_cookie_reply(std::span<const std::uint8_t> message, Time now);
  TunnelResult handle_transport(std::span<const std::uint8_t> message, std::span<std::uint8_t> out,
                                Time now);
  // Under load: a cookie reply for a message without a valid mac2, a refusal past its
  // source's rate; none when the message is to be processed.
  std::optional<TunnelResult> screen_handshake(std::span<const std::uint8_t> message,
                                               std::span<std::uint8_t> out,
                                               std::span<const std::uint8_t> source, Time now);

  // The current keypair when it may still encrypt.
  Keypair* sendable(Time now) const;
  TunnelResult write_transport(Keypair& keypair, std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t> out, Time now);
  // The next queued packet, encrypted, or kDone.
  TunnelResult send_queued(std::span<std::uint8_t> out, Time now);
  TunnelResult send_initiation(std::span<std::uint8_t> out, Time now);
  // A new initiation unless a handshake message went out less than REKEY_TIMEOUT ago.
  TunnelResult start_handshake(std::span<std::uint8_t> out, Time now);
  std::uint32_t next_local_index();

  // Timer events, named after what happened.
  void on_packet_sent(Time now);
  void on_packet_received(Time now);
  void on_data_sent(Time now);
  void on_data_received(Time now);
  void on_session_derived(Time now);
  void on_handshake_complete(Time now);
  void zero_key_material();
  Time rekey_timeout_with_jitter() const;

  PeerConfig config_;
  const Clock& clock_;
  Handshake handshake_;
  CookieChecker checker_;
  CookieJar jar_;
  LoadGuard guard_;

  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> next_;
  std::uint8_t index_counter_ = 0;
  PacketQueue queue_;
  Timestamp last_sent_timestamp_{};

  // Timers, as deadlines on the monotonic clock.
  std::optional<Time> handshake_started_;    // first initiation of the current attempt
  std::optional<Time> last_handshake_sent_;  // initiation or response
  std::optional<Time> retransmit_at_;
  std::optional<Time> new_handshake_at_;  // data sent, nothing heard back
  std::optional<Time> keepalive_at_;      // data received, nothing sent back
  std::optional<Time> persistent_keepalive_at_;
  std::optional<Time> zero_keys_at_;
  bool rekey_wanted_ = false;
  std::optional<Time> last_handshake_;

  TunnelStats stats_;
};

}  // namespace pomu::wg
