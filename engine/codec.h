#pragma once

// The engine's packet routines: reading the routing fields of an IPv4 or IPv6 packet,
// recomputing checksums after an address rewrite, clamping a SYN's MSS option, and
// building the TCP reset that ends a connection begun before the engine saw it.
//
// They run for every captured packet and every packet out of the tunnel, so they work on
// raw IP packets (no Ethernet header) in place, allocate nothing and read only the bytes
// they need. Every routine stays inside the span it is given, whatever the packet claims.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/ip_address.h"

namespace pomu::engine {

// --- Addresses ------------------------------------------------------------------------

// The packet routines speak of the system's addresses (base/ip_address.h).
using pomu::IpAddress;
using pomu::Ipv4Address;
using pomu::Ipv6Address;

// --- Parsing --------------------------------------------------------------------------

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The fields that routing needs from one TCP or UDP packet over IPv4 or IPv6.
struct ParsedPacket {
  std::uint64_t payload_len = 0;  // TCP or UDP payload bytes
  std::uint64_t total_len = 0;    // IPv4 total length, or IPv6 payload length + 40
  std::uint32_t ack = 0;          // TCP only
  std::uint32_t seq = 0;          // TCP only
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t protocol = 0;   // kProtocolTcp or kProtocolUdp
  std::uint8_t tcp_flags = 0;  // byte 13 of the TCP header; 0 for UDP
  IpAddress src;
  IpAddress dst;
  // A non-first IPv4 fragment carries no transport header: only total_len, protocol,
  // src and dst are meaningful, every other field is 0.
  bool non_first_fragment = false;

  bool is_tcp() const { return protocol == kProtocolTcp; }
  // SYN set and ACK clear: the first packet of a new connection.
  bool is_pure_syn() const { return (tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn; }

  friend bool operator==(const ParsedPacket&, const ParsedPacket&) = default;
};

// Reads one IP packet. Absent when it is not IPv4 or IPv6, does not carry TCP or UDP
// directly after the fixed header (IPv6 extension headers are not followed), or is
// shorter than its own length fields claim. Bytes beyond the IP length (link padding)
// are ignored.
std::optional<ParsedPacket> parse_packet(std::span<const std::uint8_t> packet);

// --- Rewriting ------------------------------------------------------------------------

// Recomputes the IPv4 header checksum and, for a TCP or UDP packet that is not a
// non-first fragment, the transport checksum over the pseudo-header and the bytes up to
// the total length. A UDP checksum that comes out 0 is stored as 0xFFFF (0 means "none").
// The packet must hold its whole header and total length; a buffer that does not is left
// as it is except for what lies inside it (the header checksum when the header fits).
void fix_checksums(std::span<std::uint8_t> packet);

// Lowers the MSS option of an IPv4 TCP packet to `limit` when it is above it. Returns
// true when the option was rewritten; the caller then recomputes the checksums.
bool clamp_mss(std::span<std::uint8_t> packet, std::uint16_t limit);

// The Internet checksum (RFC 1071) of `bytes`: the one's complement of their one's-complement
// sum as big-endian 16-bit words, a last odd byte being the high byte of a word. For
// headers built from scratch (ICMP, say) with their checksum field still zero.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// --- Fragments and ICMP errors ---------------------------------------------------------

// What a receiver reassembles an IPv4 datagram's fragments by.
struct FragmentId {
  Ipv4Address src;
  Ipv4Address dst;
  std::uint16_t id = 0;
  std::uint8_t protocol = 0;

  friend bool operator==(const FragmentId&, const FragmentId&) = default;
};

// The identity of an IPv4 packet that is a fragment ("more fragments" set, or a non-zero
// offset); absent for a whole packet and for anything that is not IPv4.
std::optional<FragmentId> fragment_id(std::span<const std::uint8_t> packet);

// Writes `address` into an IPv4 packet's source (offset 12) or destination (offset 16) and
// updates the checksums by the difference (RFC 1624): the header's, and the TCP or UDP
// checksum where the packet carries the transport header (a UDP checksum of 0, "none",
// stays 0). For the first fragment of a datagram this is the only right way: its
// transport checksum covers the whole datagram, which no fragment holds.
void rewrite_address(std::span<std::uint8_t> packet, std::size_t offset, Ipv4Address address);

// An ICMP error (destination unreachable, time exceeded, parameter problem) about a TCP or
// UDP packet: the addresses and ports of the packet it quotes.
struct IcmpErrorQuote {
  Ipv4Address inner_src;
  Ipv4Address inner_dst;
  std::uint16_t inner_src_port = 0;
  std::uint16_t inner_dst_port = 0;
  std::uint8_t protocol = 0;
};

// Reads an IPv4 ICMP error that quotes an IPv4 TCP or UDP packet with at least its ports.
std::optional<IcmpErrorQuote> parse_icmp_error(std::span<const std::uint8_t> packet);

// Translates an ICMP error read by parse_icmp_error: the outer destination and the quoted
// packet's source and destination, with every checksum that covers them (the quoted
// header's, the quoted transport checksum where quoted, the ICMP checksum, the outer
// header's).
void translate_icmp_error(std::span<std::uint8_t> packet, Ipv4Address outer_dst,
                          Ipv4Address inner_src, Ipv4Address inner_dst);

// Writes the piece of an IPv4 datagram that starts `offset` bytes into its data, at most
// `max_size` bytes long with its header, into `out` as a fragment; returns its length, 0 when
// nothing is left from `offset` on or `max_size` does not fit a header and 8 bytes. Offsets
// are multiples of 8 except the last piece's end; a datagram that is itself a fragment keeps
// its place (offsets add up, only its last piece keeps its "more fragments"). Later pieces
// carry the 20-byte header without options.
std::size_t write_ipv4_fragment(std::span<const std::uint8_t> datagram, std::size_t offset,
                                std::size_t max_size, std::span<std::uint8_t> out);

inline constexpr std::size_t kFragmentationNeededSize = 20 + 8 + 28;

// The ICMP "fragmentation needed" (type 3, code 4) with the next-hop MTU `mtu` that a router
// sends back for `packet` (IPv4, at least 28 bytes): from `from` to the packet's source,
// quoting the packet's header and first 8 data bytes (a header with options is quoted
// without them), TTL 64, valid checksums.
std::array<std::uint8_t, kFragmentationNeededSize> build_fragmentation_needed(
    std::span<const std::uint8_t> packet, Ipv4Address from, std::uint16_t mtu);

inline constexpr std::size_t kTcpResetSize = 40;

// A 40-byte IPv4 TCP segment with only RST set, acknowledgement 0, window 0, TTL 64 and
// valid checksums.
std::array<std::uint8_t, kTcpResetSize> build_tcp_reset(Ipv4Address src, Ipv4Address dst,
                                                        std::uint16_t src_port,
                                                        std::uint16_t dst_port, std::uint32_t seq);

}  // namespace pomu::engine
