#pragma once

// The engine's one WireGuard connection to the relay node: a UDP socket connected to the
// node's endpoint, one peer session with its output buffer under the peer lock, and the
// delayed-send channel that carries link-assist duplicates.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "platform/udp_socket.h"
#include "wireguard/clock.h"
#include "wireguard/tunnel.h"

namespace pomu::engine {

inline constexpr std::size_t kTunnelBufferBytes = 65'536;
inline constexpr std::size_t kTunnelSocketBufferBytes = 4 * 1024 * 1024;
inline constexpr auto kTunnelReceiveTimeout = std::chrono::milliseconds(250);
// A link-assist duplicate leaves this long after the original: late enough to miss a
// short burst of loss that took the first, early enough to arrive within the same frame.
inline constexpr auto kDuplicateDelay = std::chrono::milliseconds(4);

// A duplicate's datagram at most: 1,232 bytes of packet, padded, with WireGuard's header
// and tag; its buffer is made this large once.
inline constexpr std::size_t kDuplicateBufferBytes = 1280;

// The most packets one SendBatch encrypts under one taking of the peer lock (so the
// receive and metrics threads wait for at most that many encryptions) and hands the
// system in one call.
inline constexpr std::size_t kSendBatchPackets = platform::kSendManyChunk;

struct DelayedDatagram {
  std::chrono::steady_clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

// An unbounded first-in-first-out channel: senders never block; closed for the receiver
// once the sending side is gone, and for senders once the receiver is gone. Items sit in
// a ring whose slots keep their byte buffers: a push copies into a slot's buffer, a pop
// hands the receiver that buffer and takes the receiver's previous one in exchange, so
// once the buffers have grown to the datagrams' size, steady use allocates nothing.
class DelayedChannel {
 public:
  enum class Wait { kItem, kTimeout, kClosed };

  // False (and nothing queued) when the receiver has gone.
  bool push(std::chrono::steady_clock::time_point due, std::span<const std::uint8_t> bytes);
  // The oldest item into `out`, whose previous bytes buffer goes back to the channel.
  Wait pop(std::chrono::milliseconds timeout, DelayedDatagram& out);
  void close_sending();
  void close_receiving();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<DelayedDatagram> ring_;  // grows when full, never shrinks
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

class SendBatch;

class WgTunnel {
 public:
  // Creates the connected socket and the peer session and sends the first handshake
  // initiation. Errors: "cannot create UDP socket", "cannot reach {endpoint}" (each with
  // the system error as cause), or the bare system error of the receive time-out.
  static Result<std::unique_ptr<WgTunnel>> create(const TunnelConfig& config,
                                                  const wg::Clock& clock = wg::system_clock());
  ~WgTunnel();

  // Encrypts and sends one IP packet; every failure is swallowed.
  void send(std::span<const std::uint8_t> packet);
  // As send, and the same encrypted datagram again 4 ms later through the delayed sender.
  void send_with_duplicate(std::span<const std::uint8_t> packet);
  void send_handshake_initiation();
  void tick_timers();
  // Time since the last completed handshake; absent while none has completed.
  std::optional<std::chrono::nanoseconds> stats();

  // TEST ONLY: the keys of every handshake, for a key log.
  void set_key_log_hook_for_testing(wg::KeyLogHook hook);

 private:
  friend class SendBatch;
  friend void tunnel_receive_loop(WgTunnel&, const std::atomic<bool>&,
                                  const std::function<void(std::span<std::uint8_t>)>&,
                                  const std::function<void()>&);
  friend void delayed_send_loop(WgTunnel&, const std::atomic<bool>&);

  WgTunnel(platform::UdpSocket socket, std::unique_ptr<wg::Tunnel> session,
           const SocketAddressV4& node);
  void send_result(const wg::TunnelResult& result);

  std::shared_ptr<DelayedChannel> delayed_;
  std::mutex peer_mutex_;  // the session and the output buffer
  std::unique_ptr<wg::Tunnel> session_;
  std::vector<std::uint8_t> out_;
  platform::UdpSocket socket_;
  // The node's address and port, the source of every datagram on the connected socket:
  // cookies and the handshake rate under load are bound to it.
  std::array<std::uint8_t, 6> node_source_{};
  std::mutex receiver_mutex_;
  bool receiver_taken_ = false;
};

// The datagrams of one thread's batch of packets (the capture thread's read batch): the
// packets are encrypted together, into an area of the batch's own under one taking of the
// peer lock, and leave together with one system call where the system allows (see
// UdpSocket::send_many). Nothing leaves before `flush`, except when the area is full,
// which flushes it. Belongs to one thread; the tunnel must outlive it.
class SendBatch {
 public:
  // The most packets encrypted under one taking of the peer lock, and sent with one call.
  static constexpr std::size_t kPackets = kSendBatchPackets;
  // The largest packet the area takes; a longer one is sent on its own, in its turn.
  static constexpr std::size_t kMaxPacket = 1504;

  explicit SendBatch(WgTunnel& tunnel);

  // Queues one IP packet (copied); with `duplicate`, its datagram goes again 4 ms after
  // it left, through the delayed sender (see WgTunnel::send_with_duplicate).
  void add(std::span<const std::uint8_t> packet, bool duplicate = false);
  // Encrypts and sends every queued packet, in the order they were added.
  void flush();
  bool empty() const { return queued_ == 0; }

 private:
  // A slot holds one packet at the place its encryption puts it, so it is sealed in place.
  static constexpr std::size_t kSlotBytes = 2048;

  WgTunnel& tunnel_;
  std::vector<std::uint8_t> area_;  // kPackets slots
  std::array<std::size_t, kPackets> sizes_{};
  std::array<bool, kPackets> duplicate_{};
  // What encryption yielded, in order: each datagram, and whether it goes again.
  std::array<std::span<const std::uint8_t>, kPackets> datagrams_{};
  std::array<bool, kPackets> repeat_{};
  std::size_t queued_ = 0;
};

// Receives datagrams until `running` is clear (the socket's 250 ms time-out bounds each
// wait), up to 64 messages with one call (a message may be a coalesced run of datagrams,
// taken apart again), and decrypts each call's datagrams under one hold of the peer lock
// for every 64; hands every decrypted IPv4 packet to `inbound`, outside the peer lock and in
// arrival order, then calls `batch_done` (when given) once the batch's packets are handed.
void tunnel_receive_loop(WgTunnel& tunnel, const std::atomic<bool>& running,
                         const std::function<void(std::span<std::uint8_t>)>& inbound,
                         const std::function<void()>& batch_done = {});

// Sends queued duplicates at their due instants until `running` is clear or the channel
// closes. Only the first call takes the receiving end; any later call returns at once.
void delayed_send_loop(WgTunnel& tunnel, const std::atomic<bool>& running);

}  // namespace pomu::engine
