#include "engine/wg_tunnel.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/threads.h"
#include "wireguard/wire_format.h"

namespace pomu::engine {
namespace {

using Kind = wg::TunnelResult::Kind;

spdlog::logger& wg_log() {
  static const auto logger = log::get("pomu_engine::wg");
  return *logger;
}

platform::UdpEndpoint to_endpoint(const SocketAddressV4& a) { return {a.address.octets, a.port}; }

// A random 32-bit value from the secure generator, narrowed to the session index's 24 bits.
std::uint32_t fresh_session_index() { return randombytes_random() >> 8; }

}  // namespace

// --- DelayedChannel -------------------------------------------------------------------

bool DelayedChannel::push(std::chrono::steady_clock::time_point due,
                          std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    if (size_ == ring_.size()) {
      // Full: a larger ring, oldest first, with every slot's buffer kept.
      std::vector<DelayedDatagram> larger(std::max<std::size_t>(8, ring_.size() * 2));
      for (std::size_t i = 0; i < ring_.size(); ++i) {
        larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      }
      ring_ = std::move(larger);
      head_ = 0;
    }
    DelayedDatagram& slot = ring_[(head_ + size_) % ring_.size()];
    slot.due = due;
    // Room for any duplicate (at most 1,232 bytes of packet, plus WireGuard's overhead)
    // on the first use, so the buffer never grows again.
    slot.bytes.reserve(std::max<std::size_t>(bytes.size(), kDuplicateBufferBytes));
    slot.bytes.assign(bytes.begin(), bytes.end());
    ++size_;
  }
  ready_.notify_one();
  return true;
}

DelayedChannel::Wait DelayedChannel::pop(std::chrono::milliseconds timeout, DelayedDatagram& out) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return size_ != 0 || sender_gone_ || woken_; })) {
    return Wait::kTimeout;
  }
  if (size_ == 0) return sender_gone_ ? Wait::kClosed : Wait::kTimeout;
  DelayedDatagram& slot = ring_[head_];
  out.due = slot.due;
  std::swap(out.bytes, slot.bytes);
  slot.bytes.clear();
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return Wait::kItem;
}

void DelayedChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  ready_.notify_all();
}

void DelayedChannel::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void DelayedChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  ring_.clear();
  head_ = 0;
  size_ = 0;
}

// --- WgTunnel -------------------------------------------------------------------------

Result<std::unique_ptr<WgTunnel>> WgTunnel::create(const TunnelConfig& config,
                                                   const wg::Clock& clock) {
  auto socket = platform::UdpSocket::create_ipv4();
  if (!socket) return fail(std::move(socket.error()).context("cannot create UDP socket"));
  // Larger buffers ride out bursts; a system that refuses them still works, but says so.
  const auto report = [](std::string_view which, const Result<std::size_t>& granted) {
    if (!granted) {
      wg_log().warn("tunnel socket {} buffer not set: {}", which, granted.error());
    } else if (*granted < kTunnelSocketBufferBytes) {
      wg_log().warn("tunnel socket {} buffer is {} bytes, not {}", which, *granted,
                    kTunnelSocketBufferBytes);
    }
  };
  report("receive", socket->set_receive_buffer(kTunnelSocketBufferBytes));
  report("send", socket->set_send_buffer(kTunnelSocketBufferBytes));
  if (auto r = socket->connect(to_endpoint(config.endpoint)); !r) {
    return fail(std::move(r.error()).context(fmt::format("cannot reach {}", config.endpoint)));
  }
  if (auto r = socket->set_receive_timeout(kTunnelReceiveTimeout); !r) return fail(r.error());
  // Runs of the node's datagrams come up as one message where the system coalesces them.
  (void)socket->receive_coalesced();

  wg::PeerConfig peer;
  peer.private_key = config.private_key;
  peer.peer_public = config.server_public_key;
  peer.preshared_key = config.preshared_key;
  peer.persistent_keepalive = config.keepalive;
  peer.index = fresh_session_index();
  // Anyone who knows our public key can make handshake messages that pass mac1, forged
  // with the node's address: under such a flood, answer with cookies instead of a
  // Diffie-Hellman each, so the receive thread keeps up with the game's packets.
  peer.guard_handshakes = true;
  auto session = wg::Tunnel::create(std::move(peer), clock);
  if (!session)
    return fail(std::move(session.error()).context("cannot create the WireGuard session"));

  std::unique_ptr<WgTunnel> tunnel(
      new WgTunnel(std::move(*socket), std::move(*session), config.endpoint));
  // The handshake starts now, before any game packet exists.
  tunnel->send_handshake_initiation();
  return tunnel;
}

WgTunnel::WgTunnel(platform::UdpSocket socket, std::unique_ptr<wg::Tunnel> session,
                   const SocketAddressV4& node)
    : delayed_(std::make_shared<DelayedChannel>()),
      session_(std::move(session)),
      out_(kTunnelBufferBytes, 0),
      socket_(std::move(socket)) {
  std::copy(node.address.octets.begin(), node.address.octets.end(), node_source_.begin());
  node_source_[4] = static_cast<std::uint8_t>(node.port >> 8);
  node_source_[5] = static_cast<std::uint8_t>(node.port);
}

WgTunnel::~WgTunnel() { delayed_->close_sending(); }

void WgTunnel::send_result(const wg::TunnelResult& result) {
  if (result.kind == Kind::kWriteToNetwork) (void)socket_.send(result.bytes);
}

void WgTunnel::send(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(peer_mutex_);
  send_result(session_->encapsulate(packet, out_));
}

void WgTunnel::send_with_duplicate(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(peer_mutex_);
  const auto result = session_->encapsulate(packet, out_);
  if (result.kind != Kind::kWriteToNetwork) return;
  (void)socket_.send(result.bytes);
  const auto due = std::chrono::steady_clock::now() + kDuplicateDelay;
  // The very same datagram, not a second encryption: the node accepts whichever copy
  // arrives first and drops the other as a replay.
  delayed_->push(due, result.bytes);
}

void WgTunnel::send_handshake_initiation() {
  std::lock_guard lock(peer_mutex_);
  send_result(session_->format_handshake_initiation(out_, /*force=*/false));
}

void WgTunnel::wake_threads() {
  socket_.stop_receiving();
  delayed_->wake();
}

void WgTunnel::tick_timers() {
  bool failed = false;
  {
    std::lock_guard lock(peer_mutex_);
    const auto result = session_->update_timers(out_);
    failed = result.kind == Kind::kError;
    send_result(result);
  }
  // A session that gave up (or any timer error) starts a new handshake in the same tick.
  if (failed) send_handshake_initiation();
}

std::optional<std::chrono::nanoseconds> WgTunnel::stats() {
  std::lock_guard lock(peer_mutex_);
  return session_->time_since_last_handshake();
}

void WgTunnel::set_key_log_hook_for_testing(wg::KeyLogHook hook) {
  std::lock_guard lock(peer_mutex_);
  session_->set_key_log_hook_for_testing(std::move(hook));
}

// --- SendBatch ------------------------------------------------------------------------

SendBatch::SendBatch(WgTunnel& tunnel) : tunnel_(tunnel) {
  for (Area& area : areas_) area.bytes.assign(kPackets * kSlotBytes, 0);
}

SendBatch::~SendBatch() {
  flush();
  if (sender_.joinable()) {
    // The thread wakes for a change of the count; everything handed has been sent.
    stop_.store(true, std::memory_order_release);
    handed_.fetch_add(1, std::memory_order_release);
    handed_.notify_one();
    sender_.join();
  }
}

void SendBatch::add(std::span<const std::uint8_t> packet, bool duplicate) {
  if (packet.size() > kMaxPacket) {
    // Not for the area; its turn comes after everything queued before it.
    flush();
    if (duplicate) {
      tunnel_.send_with_duplicate(packet);
    } else {
      tunnel_.send(packet);
    }
    return;
  }
  // The head of a burst leaves now; the rest of the burst follows as one piece.
  if (current().queued == kPackets || (head_ && current().queued == kBurstHeadPackets)) release();
  Area& area = current();
  std::uint8_t* slot = area.bytes.data() + area.queued * kSlotBytes;
  std::copy(packet.begin(), packet.end(), slot + wg::transport::kHeaderSize);
  area.sizes[area.queued] = packet.size();
  area.duplicate[area.queued] = duplicate;
  ++area.queued;
}

void SendBatch::release() {
  head_ = false;
  Area& area = current();
  if (area.queued == 0) return;
  const std::uint32_t handed = handed_.load(std::memory_order_relaxed);
  if (area.queued < kPackets && sent_.load(std::memory_order_acquire) == handed) {
    send_area(area);  // the thread has nothing to send before it
    return;
  }
  if (!sender_.joinable()) {
    try {
      sender_ = std::thread([this] { sender_loop(); });
    } catch (const std::system_error&) {
      send_area(area);  // no thread to be had: the caller sends, as for a smaller area
      return;
    }
  }
  handed_.store(handed + 1, std::memory_order_release);
  handed_.notify_one();
  // The next area to fill must have been sent.
  wait_for_sender(kAreas - 1);
}

void SendBatch::flush() {
  release();
  wait_for_sender(0);
}

void SendBatch::wait_for_sender(std::uint32_t in_flight) {
  const std::uint32_t handed = handed_.load(std::memory_order_relaxed);
  for (std::uint32_t sent; handed - (sent = sent_.load(std::memory_order_acquire)) > in_flight;) {
    sent_.wait(sent, std::memory_order_acquire);
  }
}

void SendBatch::sender_loop() {
  platform::name_this_thread("pomu-send");
  (void)platform::favour_wake_up_latency();
  std::uint32_t sent = sent_.load(std::memory_order_relaxed);
  for (;;) {
    // Asleep between areas: waiting on the processor for the next one measured slower,
    // even under a flood (it takes the processor from the programs that make the flood).
    std::uint32_t handed = handed_.load(std::memory_order_acquire);
    while (handed == sent && !stop_.load(std::memory_order_acquire)) {
      handed_.wait(handed, std::memory_order_acquire);
      handed = handed_.load(std::memory_order_acquire);
    }
    if (stop_.load(std::memory_order_acquire)) return;  // after the last flush
    for (; sent != handed; ++sent) {
      send_area(areas_[sent % kAreas]);
      sent_.store(sent + 1, std::memory_order_release);
      sent_.notify_one();
    }
  }
}

void SendBatch::send_area(Area& area) {
  std::size_t n = 0;  // datagrams to send
  {
    std::lock_guard lock(tunnel_.peer_mutex_);
    for (std::size_t i = 0; i < area.queued; ++i) {
      const std::span<std::uint8_t> slot(area.bytes.data() + i * kSlotBytes, kSlotBytes);
      // Sealed where it lies: the datagram's header goes in front of the packet. Without a
      // session the packet is queued in it, and the result may be a handshake initiation.
      const auto result = tunnel_.session_->encapsulate(
          slot.subspan(wg::transport::kHeaderSize, area.sizes[i]), slot);
      if (result.kind != Kind::kWriteToNetwork) continue;
      area.datagrams[n] = result.bytes;
      area.repeat[n] = area.duplicate[i];
      ++n;
    }
  }
  area.queued = 0;
  (void)tunnel_.socket_.send_many(std::span(area.datagrams).first(n));
  const auto repeats = std::span(area.repeat).first(n);
  if (std::find(repeats.begin(), repeats.end(), true) == repeats.end()) return;
  // The very same datagrams again, 4 ms after the batch left.
  const auto due = std::chrono::steady_clock::now() + kDuplicateDelay;
  for (std::size_t k = 0; k < n; ++k) {
    if (repeats[k]) tunnel_.delayed_->push(due, area.datagrams[k]);
  }
}

// --- Threads --------------------------------------------------------------------------

void tunnel_receive_loop(WgTunnel& tunnel, const std::atomic<bool>& running,
                         const std::function<void(std::span<std::uint8_t>)>& inbound,
                         const std::function<void()>& batch_done) {
  constexpr std::size_t kBatch = platform::UdpSocket::kReceiveBatch;
  constexpr std::size_t kSlot = kTunnelBufferBytes;
  // Each message of a batch has a slot as large as any message (a coalesced run of
  // datagrams included), and a plaintext slot beside it where each of its datagrams is
  // decrypted at the datagram's own offset: plaintext is never longer than its datagram.
  // Left uninitialised: only the pages that datagrams reach are ever touched.
  const std::unique_ptr<std::uint8_t[]> received(new std::uint8_t[kBatch * kSlot]);
  const std::unique_ptr<std::uint8_t[]> plain(new std::uint8_t[kBatch * kSlot]);
  std::array<std::span<std::uint8_t>, kBatch> slots;
  for (std::size_t i = 0; i < kBatch; ++i) slots[i] = {received.get() + i * kSlot, kSlot};
  std::vector<std::uint8_t> drained(kSlot, 0);
  std::vector<std::span<std::uint8_t>> datagrams;
  datagrams.reserve(kBatch * 64);
  std::vector<wg::TunnelResult> results;
  // What one datagram yielded: a decrypted IPv4 packet goes to `inbound`; a handshake
  // answer, and the packets queued during the handshake, go to the node.
  const auto hand_over = [&](const wg::TunnelResult& result) {
    switch (result.kind) {
      case Kind::kWriteToNetwork:
        (void)tunnel.socket_.send(result.bytes);
        // Packets queued during the handshake come out one by one.
        for (;;) {
          wg::TunnelResult more;
          {
            std::lock_guard lock(tunnel.peer_mutex_);
            more = tunnel.session_->decapsulate({}, drained);
          }
          if (more.kind != Kind::kWriteToNetwork) break;
          (void)tunnel.socket_.send(more.bytes);
        }
        break;
      case Kind::kWriteToTunnelV4:
        inbound(result.bytes);
        break;
      default:
        break;  // IPv6 packets, nothing, or an error
    }
  };
  bool after_quiet = true;  // the last call found fewer than kBatch datagrams
  while (running.load()) {
    const auto n = tunnel.socket_.receive_many(slots, datagrams);
    if (!n) {
      if (n.error().transient) continue;
      wg_log().warn("tunnel receive error: {}", n.error().error);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    results.resize(datagrams.size());
    // In arrival order, a piece at a time: a batch of coalesced runs may hold thousands of
    // datagrams, the capture thread's sends wait for the peer lock, and after a quiet
    // moment the program waits for the burst's first packets.
    std::size_t piece = after_quiet ? kBurstHeadPackets : kBatch;
    after_quiet = datagrams.size() < kBatch;
    for (std::size_t from = 0; from < datagrams.size(); from += piece, piece = kBatch) {
      const std::size_t to = std::min(datagrams.size(), from + piece);
      {
        std::lock_guard lock(tunnel.peer_mutex_);
        for (std::size_t i = from; i < to; ++i) {
          const auto offset = static_cast<std::size_t>(datagrams[i].data() - received.get());
          const std::span<std::uint8_t> out(plain.get() + offset,
                                            (offset / kSlot + 1) * kSlot - offset);
          results[i] = tunnel.session_->decapsulate(datagrams[i], out, tunnel.node_source_);
        }
      }
      for (std::size_t i = from; i < to; ++i) hand_over(results[i]);
      if (batch_done) batch_done();
    }
  }
}

void delayed_send_loop(WgTunnel& tunnel, const std::atomic<bool>& running) {
  {
    std::lock_guard lock(tunnel.receiver_mutex_);
    if (tunnel.receiver_taken_) return;
    tunnel.receiver_taken_ = true;
  }
  DelayedChannel& channel = *tunnel.delayed_;
  DelayedDatagram item;
  while (running.load()) {
    const auto wait = channel.pop(kTunnelReceiveTimeout, item);
    if (wait == DelayedChannel::Wait::kClosed) break;
    if (wait == DelayedChannel::Wait::kTimeout) continue;
    std::this_thread::sleep_until(item.due);
    (void)tunnel.socket_.send(item.bytes);
    item.bytes.clear();
  }
  channel.close_receiving();
}

}  // namespace pomu::engine
