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
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "platform/udp_socket.h"
#include "wireguard/clock.h"
#include "wireguard/tunnel.h"

namespace pomu::engine {

inline constexpr std::size_t kTunnelBufferBytes = 65'536;
inline constexpr std::size_t kTunnelSocketBufferBytes = 4 * 1024 * 1024;
// How long the receive and delayed-send threads wait for work before they look at the running
// flag. A stop wakes them at once (WgTunnel::wake_threads): the bound only matters for a flag
// cleared without it, and a short one would wake an idle session's threads for nothing.
inline constexpr auto kTunnelReceiveTimeout = std::chrono::milliseconds(2000);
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

// The first piece of a burst, sent or received after the thread was idle: its packets go
// on (to the node, or into the stack) before the rest of the burst is encrypted or
// decrypted, so the next hop starts early. Later pieces are whole batches: under load,
// one more system call per batch would cost packet rate.
inline constexpr std::size_t kBurstHeadPackets = 16;
static_assert(kBurstHeadPackets <= kSendBatchPackets);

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
  // From now on pop waits no more: an empty channel answers kTimeout at once.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<DelayedDatagram> ring_;  // grows when full, never shrinks
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  bool woken_ = false;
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
  // The receive and delayed-send threads stop waiting and look at the running flag; for the
  // end of the run (receiving stops for good).
  void wake_threads();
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
// UdpSocket::send_many). Nothing leaves before `release` or `flush`, except when the area
// is full, which releases it, and the head of a burst (see `after_idle`).
//
// A full area (a flood of packets, far above a game's rate) is encrypted and sent by a
// sender thread of the batch's own while the owner goes on with the next packets in another
// area, and so is everything after it while the thread still has areas to send; the thread
// starts with the first full area and sleeps whenever it has nothing to send. A game's
// packets or a burst, with the thread idle, are encrypted and sent by the owner
// itself: no hand-off. Datagrams always leave in the order their packets were added.
// Belongs to one thread; the tunnel must outlive it.
class SendBatch {
 public:
  // The most packets encrypted under one taking of the peer lock, and sent with one call.
  static constexpr std::size_t kPackets = kSendBatchPackets;
  // The largest packet the area takes; a longer one is sent on its own, in its turn.
  static constexpr std::size_t kMaxPacket = 1504;

  explicit SendBatch(WgTunnel& tunnel);
  // Every queued packet leaves before the batch is gone.
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues one IP packet (copied); with `duplicate`, its datagram goes again 4 ms after
  // it left, through the delayed sender (see WgTunnel::send_with_duplicate).
  void add(std::span<const std::uint8_t> packet, bool duplicate = false);
  // Sets every queued packet on its way, in the order they were added: a full area to the
  // sender thread (it may still be leaving on return), less by the caller now.
  void release();
  // As release, and returns once every packet added so far has left.
  void flush();
  bool empty() const { return current().queued == 0; }
  // The thread was idle: once kBurstHeadPackets are queued before the next release, they
  // leave at once, ahead of the rest of the burst.
  void after_idle() { head_ = true; }

 private:
  // A slot holds one packet at the place its encryption puts it, so it is sealed in place.
  static constexpr std::size_t kSlotBytes = 2048;

  // Areas: one being filled, the others handed to the sender thread (or free).
  static constexpr std::uint32_t kAreas = 4;

  struct Area {
    std::vector<std::uint8_t> bytes;  // kPackets slots
    std::array<std::size_t, kPackets> sizes{};
    std::array<bool, kPackets> duplicate{};
    // What encryption yielded, in order: each datagram, and whether it goes again.
    std::array<std::span<const std::uint8_t>, kPackets> datagrams{};
    std::array<bool, kPackets> repeat{};
    std::size_t queued = 0;
  };

  Area& current() { return areas_[handed_.load(std::memory_order_relaxed) % kAreas]; }
  const Area& current() const { return areas_[handed_.load(std::memory_order_relaxed) % kAreas]; }
  void send_area(Area& area);
  // Returns once the sender thread has sent all but `in_flight` of the areas handed to it.
  void wait_for_sender(std::uint32_t in_flight);
  void sender_loop();

  WgTunnel& tunnel_;
  std::array<Area, kAreas> areas_;
  // Areas handed to the sender thread so far, and sent by it; the area being filled is the
  // next one to hand.
  std::atomic<std::uint32_t> handed_{0};
  std::atomic<std::uint32_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread sender_;
  bool head_ = false;  // the queued packets are the head of a burst
};

// Receives datagrams until `running` is clear (the socket's 250 ms time-out bounds each
// wait), up to 64 messages with one call (a message may be a coalesced run of datagrams,
// taken apart again), and decrypts each call's datagrams under one hold of the peer lock
// for every 64; hands every decrypted IPv4 packet to `inbound`, outside the peer lock and
// in arrival order, and calls `batch_done` (when given) once each piece's packets are
// handed. A piece is the call's 64 datagrams or the rest, except that when the call before
// found the socket nearly empty (fewer than 64 datagrams), the first kBurstHeadPackets
// go on as a piece of their own.
void tunnel_receive_loop(WgTunnel& tunnel, const std::atomic<bool>& running,
                         const std::function<void(std::span<std::uint8_t>)>& inbound,
                         const std::function<void()>& batch_done = {});

// Sends queued duplicates at their due instants until `running` is clear or the channel
// closes. Only the first call takes the receiving end; any later call returns at once.
void delayed_send_loop(WgTunnel& tunnel, const std::atomic<bool>& running);

}  // namespace pomu::engine
