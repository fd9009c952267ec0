#pragma once

// An IPv4 UDP socket as the engine's tunnel uses it: connected to one peer, shared by
// several sending threads and one receiving thread (datagram sends need no lock).
// Its datagrams carry kOwnTrafficMark, so the packet-filter device lets them out without
// diverting them back to the engine that sent them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace pomu::platform {

// The socket mark (Linux SO_MARK) of the service's own datagrams. The nfqueue device's
// rule skips marked packets: a tunnel datagram would otherwise make a second trip through
// the capture thread before it reaches the wire.
inline constexpr std::uint32_t kOwnTrafficMark = 0x504D5531;  // "PMU1"

struct UdpEndpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
};

// The most datagrams `send_many` hands the system in one call.
inline constexpr std::size_t kSendManyChunk = 64;

struct ReceiveError {
  // Time-out, would-block, interrupted, or the peer's port reported unreachable (the
  // connection-reset report of a connected UDP socket): worth retrying at once, silently.
  bool transient = false;
  Error error;
};

class UdpSocket {
 public:
  static Result<UdpSocket> create_ipv4();

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Socket buffers of `bytes`, beyond the system's ordinary limit where the process may
  // (CAP_NET_ADMIN); returns the size the system granted, which may be less.
  Result<std::size_t> set_receive_buffer(std::size_t bytes);
  Result<std::size_t> set_send_buffer(std::size_t bytes);
  Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
  Result<void> bind(UdpEndpoint local);
  Result<void> connect(UdpEndpoint peer);
  Result<UdpEndpoint> local_endpoint() const;
  // TEST ONLY: datagrams without a UDP checksum, which the system will not segment: the
  // next segmented send is refused as it is on a device that cannot checksum for it.
  Result<void> send_without_checksums_for_testing();

  // One datagram to the connected peer; returns the bytes sent.
  Result<std::size_t> send(std::span<const std::uint8_t> datagram) const;
  // Datagrams to the connected peer, in order, with as few system calls as the system
  // allows: up to kSendManyChunk at once, in which each run of equal-sized datagrams (its
  // last one may be shorter) goes down the stack as one segmented send. A system that
  // refuses segmented sends is asked once: from then on this socket sends each datagram as
  // a message of its own, still together. A datagram the system refuses is lost, as with
  // `send`, and the rest still go. Returns how many datagrams the system took.
  std::size_t send_many(std::span<const std::span<const std::uint8_t>> datagrams) const;
  // Whether runs of equal-sized datagrams still leave as segmented sends.
  bool segments_sends() const;
  Result<std::size_t> send_to(std::span<const std::uint8_t> datagram, UdpEndpoint to) const;

  // One datagram into `buffer` (longer ones are truncated); returns its length.
  std::expected<std::size_t, ReceiveError> receive(std::span<std::uint8_t> buffer) const;
  std::expected<std::size_t, ReceiveError> receive_from(std::span<std::uint8_t> buffer,
                                                        UdpEndpoint& from) const;
  // Up to kReceiveBatch messages with one call: waits (as receive does) for the first, then
  // takes what else is queued without waiting. Message i goes into buffers[i] (longer ones
  // are truncated); `datagrams` gets every datagram, in order, as a span into the buffers:
  // a message the system coalesced (see receive_coalesced) is cut back into its datagrams.
  // Returns how many datagrams arrived (at least 1, but 0 once stop_receiving was called).
  static constexpr std::size_t kReceiveBatch = 64;
  std::expected<std::size_t, ReceiveError> receive_many(
      std::span<const std::span<std::uint8_t>> buffers,
      std::vector<std::span<std::uint8_t>>& datagrams) const;
  // Lets the system hand a run of equal-sized datagrams of the peer up as one message
  // (UDP GRO), which receive_many cuts apart: one pass up the stack and one copy per run.
  // False where the system has no such option.
  bool receive_coalesced();
  // A receiver waiting on this socket returns at once, and every later receive_many returns
  // no datagram without waiting; sending goes on. For the thread that receives to notice its
  // stop without waking up every so often to look.
  void stop_receiving();

 private:
  struct State;  // the system's socket, defined by each system's source
  explicit UdpSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pomu::platform
