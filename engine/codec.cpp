/*
 * Implements the packet routines declared in codec.h, working in place on raw IP packets.
 * parse_packet picks IPv4 or IPv6 by the version nibble, checks the length fields against the
 * span, then fills the ports, TCP fields and payload length through parse_transport.
 * rewrite_address patches the header and transport checksums incrementally with adjust_checksum.
 * translate_icmp_error reuses it on the quoted packet, then recomputes the ICMP and outer header
 * checksums in full. The builders return fixed-size arrays, and build_tcp_reset relies on
 * fix_checksums for its sums.
 */
#include "engine/codec.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace pomu::engine {
namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kTcpOptionEnd = 0;
constexpr std::uint8_t kTcpOptionNop = 1;
constexpr std::uint8_t kTcpOptionMss = 2;

using bytes::fold;
using bytes::load_be16;
using bytes::load_be32;
using bytes::ones_sum;
using bytes::store_be16;
using bytes::store_be32;

// The low 13 bits of the flags/fragment word are the offset in 8-byte units; DF and MF are masked
// off, so a first fragment with MF set still counts as carrying its transport header.
bool is_non_first_fragment(const std::uint8_t* ipv4) { return (load_be16(ipv4 + 6) & 0x1FFF) != 0; }

// The TCP header length: the data offset, but never below the fixed 20 bytes and never
// beyond the segment.
std::size_t tcp_header_len(std::uint8_t data_offset_byte, std::size_t segment_len) {
  // The data offset is the high nibble in 32-bit words: 0x80 gives 8 words, 32 bytes. A value
  // below 5 falls back to 20, and the clamp to segment_len keeps payload_len at 0 rather than
  // underflowing.
  const std::size_t offset = data_offset_byte >> 4;
  if (offset < 5) return kTcpMinHeader;
  return std::min(offset * 4, segment_len);
}

// Fills the transport fields from the L4 header at `l4`, which has `len` bytes.
bool parse_transport(ParsedPacket& out, const std::uint8_t* l4, std::size_t len) {
  if (out.protocol == kProtocolTcp) {
    if (len < kTcpMinHeader) return false;
    // A 52-byte segment with a 32-byte header leaves 20 payload bytes.
    out.payload_len = len - tcp_header_len(l4[12], len);
    out.seq = load_be32(l4 + 4);
    out.ack = load_be32(l4 + 8);
    out.tcp_flags = l4[13];
  } else {
    if (len < kUdpHeader) return false;
    // UDP's own length field is not read; the IP length bounds the payload.
    out.payload_len = len - kUdpHeader;
  }
  // Both protocols keep their ports in the first four bytes, which the length checks above already
  // cover.
  out.src_port = load_be16(l4);
  out.dst_port = load_be16(l4 + 2);
  return true;
}

bool is_tcp_or_udp(std::uint8_t protocol) {
  return protocol == kProtocolTcp || protocol == kProtocolUdp;
}

std::optional<ParsedPacket> parse_ipv4(std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  if (packet.size() < kIpv4MinHeader) return std::nullopt;
  // The total length counts header and data, so link padding beyond it is ignored. The header
  // length is the low nibble in 4-byte words: 0x45 gives 20.
  const std::size_t total = load_be16(p + 2);
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  // A total beyond the buffer means a cut-short packet. A header under 20 is malformed, and a
  // header past the total leaves no transport bytes.
  if (total > packet.size() || header < kIpv4MinHeader || header > total) return std::nullopt;
  ParsedPacket out;
  out.protocol = p[9];
  // ICMP and every other protocol end here; ICMP errors are read by parse_icmp_error instead.
  if (!is_tcp_or_udp(out.protocol)) return std::nullopt;
  Ipv4Address src, dst;
  std::memcpy(src.octets.data(), p + 12, 4);
  std::memcpy(dst.octets.data(), p + 16, 4);
  out.src = src;
  out.dst = dst;
  out.total_len = total;
  // Only the first fragment carries the transport header; "more fragments" alone is fine.
  if (is_non_first_fragment(p)) {
    out.non_first_fragment = true;
    // Only the addresses, protocol and total_len are filled in; the ports and TCP fields stay 0.
    return out;
  }
  // The transport length comes from the IP total, not the span, so padding is not counted as
  // payload.
  if (!parse_transport(out, p + header, total - header)) return std::nullopt;
  return out;
}

std::optional<ParsedPacket> parse_ipv6(std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  if (packet.size() < kIpv6Header) return std::nullopt;
  // This field excludes the 40-byte fixed header, unlike IPv4's total length.
  const std::size_t payload = load_be16(p + 4);
  if (payload + kIpv6Header > packet.size()) return std::nullopt;
  ParsedPacket out;
  out.protocol = p[6];  // extension headers are not followed
  // Any extension header puts a next-header value other than 6 or 17 here, so such packets are
  // absent.
  if (!is_tcp_or_udp(out.protocol)) return std::nullopt;
  Ipv6Address src, dst;
  std::memcpy(src.octets.data(), p + 8, 16);
  std::memcpy(dst.octets.data(), p + 24, 16);
  out.src = src;
  out.dst = dst;
  out.total_len = payload + kIpv6Header;
  if (!parse_transport(out, p + kIpv6Header, payload)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ParsedPacket> parse_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return parse_ipv4(packet);
    case 6:
      return parse_ipv6(packet);
    default:
      return std::nullopt;
  }
}

void fix_checksums(std::span<std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader) return;
  std::uint8_t* p = packet.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  if (header < kIpv4MinHeader || header > packet.size()) return;
  // The old checksum is summed with the rest and taken out again rather than zeroed first:
  // reading the words right after a narrow store to them would stall the load.
  std::uint64_t header_sum = ones_sum(p, header);
  header_sum += 0xFFFF - load_be16(p + 10);
  store_be16(p + 10, static_cast<std::uint16_t>(~fold(header_sum)));

  const std::uint8_t protocol = p[9];
  // A non-first fragment has no transport header, so only the IP header checksum is refreshed.
  if (is_non_first_fragment(p) || !is_tcp_or_udp(protocol)) return;
  const std::size_t total = load_be16(p + 2);
  // The total must lie inside the buffer so that summing the transport bytes stays within the
  // span.
  if (total < header || total > packet.size()) return;
  const std::size_t l4_len = total - header;
  const bool tcp = protocol == kProtocolTcp;
  // Too short to hold the checksum field itself.
  if (l4_len < (tcp ? kTcpMinHeader : kUdpHeader)) return;

  std::uint8_t* l4 = p + header;
  // TCP keeps its checksum at byte 16, UDP at byte 6.
  std::uint8_t* checksum = l4 + (tcp ? 16 : 6);
  // Pseudo-header: both addresses (bytes 12-19), then zero/protocol and the L4 length.
  std::uint64_t sum = ones_sum(p + 12, 8);
  // The zero byte and the protocol form one 16-bit word, worth just the protocol value; the length
  // comes next as another word.
  sum += protocol;
  sum += l4_len;
  sum += ones_sum(l4, l4_len);
  sum += 0xFFFF - load_be16(checksum);  // the old checksum taken out, as above
  std::uint16_t result = static_cast<std::uint16_t>(~fold(sum));
  // In UDP a zero checksum means "not computed"; its one's-complement twin stands in.
  if (!tcp && result == 0) result = 0xFFFF;
  store_be16(checksum, result);
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  return bytes::checksum(bytes.data(), bytes.size());
}

bool clamp_mss(std::span<std::uint8_t> packet, std::uint16_t limit) {
  if (packet.empty()) return false;
  std::uint8_t* p = packet.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  // The fixed TCP header must lie inside the buffer before its data offset is read.
  if (packet.size() < header + kTcpMinHeader) return false;
  // Options end where the data offset says, clamped to the buffer.
  const std::size_t end = std::min(
      packet.size(), header + std::size_t{static_cast<std::uint8_t>(p[header + 12] >> 4)} * 4);
  std::size_t at = header + kTcpMinHeader;
  while (at < end) {
    const std::uint8_t kind = p[at];
    // End-of-list stops the scan with no MSS found.
    if (kind == kTcpOptionEnd) return false;
    if (kind == kTcpOptionNop) {
      ++at;
      continue;
    }
    // A kind with no room for its length byte ends the scan.
    if (at + 1 >= end) return false;
    const std::size_t len = p[at + 1];
    // A length below 2 could never advance the scan, and one past the end is malformed; both give
    // up.
    if (len < 2 || at + len > end) return false;
    if (kind == kTcpOptionMss && len == 4) {
      // It only lowers the value. With a limit of 1360, 1460 becomes 1360 (true), while 1200 is
      // kept (false). No checksum is touched here.
      if (load_be16(p + at + 2) <= limit) return false;
      store_be16(p + at + 2, limit);
      return true;
    }
    at += len;
  }
  return false;
}

std::optional<FragmentId> fragment_id(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
  const std::uint8_t* p = packet.data();
  // 0x3FFF covers MF and the offset but not DF, so a whole packet with DF set is absent.
  if ((load_be16(p + 6) & 0x3FFF) == 0) return std::nullopt;  // neither MF nor an offset
  FragmentId id;
  std::memcpy(id.src.octets.data(), p + 12, 4);
  std::memcpy(id.dst.octets.data(), p + 16, 4);
  id.id = load_be16(p + 4);
  id.protocol = p[9];
  return id;
}

namespace {

// RFC 1624, equation 3: HC' = ~(~HC + ~m + m') over the 16-bit words that changed.
std::uint16_t adjust_checksum(std::uint16_t checksum, const std::uint8_t* old_bytes,
                              const std::uint8_t* new_bytes, std::size_t n) {
  // Trace: checksum 0x1234, one word changing from 0x0A00 to 0x0A01. 0xEDCB + 0xF5FF + 0x0A01 =
  // 0x1EDCB, which folds to 0xEDCC and complements to 0x1233: the data rose by 1, the checksum
  // fell by 1. n is taken in 2-byte steps.
  std::uint64_t sum = static_cast<std::uint16_t>(~checksum);
  for (std::size_t i = 0; i < n; i += 2) {
    sum += static_cast<std::uint16_t>(~load_be16(old_bytes + i));
    sum += load_be16(new_bytes + i);
  }
  return static_cast<std::uint16_t>(~fold(sum));
}

// Where a packet's TCP or UDP checksum lies in `packet`, when it carries one.
std::optional<std::size_t> transport_checksum_at(std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  if (header < kIpv4MinHeader || is_non_first_fragment(p)) return std::nullopt;
  const std::size_t at = header + (p[9] == kProtocolTcp ? 16 : 6);
  // The field must fit in the span; for a quoted packet the span ends where the quote does.
  if (!is_tcp_or_udp(p[9]) || at + 2 > packet.size()) return std::nullopt;
  return at;
}

}  // namespace

void rewrite_address(std::span<std::uint8_t> packet, std::size_t offset, Ipv4Address address) {
  // Only the source and destination offsets are accepted.
  if (packet.size() < kIpv4MinHeader || (offset != 12 && offset != 16)) return;
  std::uint8_t* p = packet.data();
  const auto transport = transport_checksum_at(packet);
  if (transport) {
    std::uint8_t* field = p + *transport;
    const std::uint16_t old = load_be16(field);
    // A UDP checksum of 0 means none and stays 0.
    if (p[9] == kProtocolTcp || old != 0) {
      std::uint16_t adjusted = adjust_checksum(old, p + offset, address.octets.data(), 4);
      // A UDP result of 0 is stored as its twin 0xFFFF, so it does not read as none.
      if (p[9] == kProtocolUdp && adjusted == 0) adjusted = 0xFFFF;
      store_be16(field, adjusted);
    }
  }
  // Both adjustments read the old address at p + offset, so the copy must come after them.
  store_be16(p + 10, adjust_checksum(load_be16(p + 10), p + offset, address.octets.data(), 4));
  std::memcpy(p + offset, address.octets.data(), 4);
}

namespace {

constexpr std::uint8_t kProtocolIcmp = 1;

// The offset of the quoted IPv4 header inside an ICMP error, when it is one.
std::optional<std::size_t> icmp_quote_at(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
  const std::uint8_t* p = packet.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  // Clamped to the buffer, so a cut-short capture is still read as far as it goes.
  const std::size_t total = std::min<std::size_t>(load_be16(p + 2), packet.size());
  if (header < kIpv4MinHeader || p[9] != kProtocolIcmp || is_non_first_fragment(p) ||
      header + 8 + kIpv4MinHeader > total) {
    return std::nullopt;
  }
  const std::uint8_t type = p[header];
  if (type != 3 && type != 11 && type != 12) return std::nullopt;
  const std::size_t quote = header + 8;
  const std::size_t quote_header = std::size_t{p[quote] & 0x0Fu} * 4;
  // The quoted header plus 4 bytes for the two ports must fit in the message.
  if (p[quote] >> 4 != 4 || quote_header < kIpv4MinHeader || quote + quote_header + 4 > total ||
      !is_tcp_or_udp(p[quote + 9])) {
    return std::nullopt;
  }
  return quote;
}

}  // namespace

std::optional<IcmpErrorQuote> parse_icmp_error(std::span<const std::uint8_t> packet) {
  const auto quote = icmp_quote_at(packet);
  if (!quote) return std::nullopt;
  const std::uint8_t* q = packet.data() + *quote;
  // The ports follow the quoted header; icmp_quote_at has checked they lie inside the message.
  const std::uint8_t* l4 = q + std::size_t{q[0] & 0x0Fu} * 4;
  IcmpErrorQuote out;
  std::memcpy(out.inner_src.octets.data(), q + 12, 4);
  std::memcpy(out.inner_dst.octets.data(), q + 16, 4);
  out.inner_src_port = load_be16(l4);
  out.inner_dst_port = load_be16(l4 + 2);
  out.protocol = q[9];
  return out;
}

void translate_icmp_error(std::span<std::uint8_t> packet, Ipv4Address outer_dst,
                          Ipv4Address inner_src, Ipv4Address inner_dst) {
  const auto quote = icmp_quote_at(packet);
  if (!quote) return;
  std::uint8_t* p = packet.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  const std::size_t total = std::min<std::size_t>(load_be16(p + 2), packet.size());
  // The quoted packet is cut short: its own lengths do not bound it, the ICMP message does.
  const auto quoted = packet.subspan(*quote, total - *quote);
  // The quoted transport checksum is adjusted only when its field falls inside the quote.
  rewrite_address(quoted, 12, inner_src);
  rewrite_address(quoted, 16, inner_dst);
  // A plain copy, because the outer header checksum is recomputed from scratch below.
  std::memcpy(p + 16, outer_dst.octets.data(), 4);
  std::uint8_t* icmp = p + header;
  // Zeroed and then summed over the whole message, which must already hold the rewritten quote.
  icmp[2] = icmp[3] = 0;
  store_be16(icmp + 2, internet_checksum({icmp, total - header}));
  // The header checksum is zeroed before summing, as internet_checksum expects.
  p[10] = p[11] = 0;
  store_be16(p + 10, internet_checksum({p, header}));
}

std::size_t write_ipv4_fragment(std::span<const std::uint8_t> datagram, std::size_t offset,
                                std::size_t max_size, std::span<std::uint8_t> out) {
  if (datagram.size() < kIpv4MinHeader) return 0;
  const std::uint8_t* p = datagram.data();
  const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
  const std::size_t total = std::min<std::size_t>(load_be16(p + 2), datagram.size());
  // Nothing is left once the offset reaches the datagram's data end.
  if (header < kIpv4MinHeader || header > total || header + offset >= total) return 0;
  // The first piece keeps any options; later pieces copy only the fixed 20 bytes, and the
  // header-length nibble is rewritten below.
  const std::size_t own_header = offset == 0 ? header : kIpv4MinHeader;
  const std::size_t room = std::min(max_size, out.size());
  if (room < own_header + 8) return 0;
  const bool last = header + offset + (room - own_header) >= total;
  // Non-last pieces round down to 8 bytes, because offsets count 8-byte units. With room 1000 and
  // a 20-byte header, 980 becomes 976.
  const std::size_t data = last ? total - header - offset : (room - own_header) / 8 * 8;
  std::uint8_t* o = out.data();
  std::memcpy(o, p, own_header);
  o[0] = static_cast<std::uint8_t>(0x40 | own_header / 4);
  std::memcpy(o + own_header, p + header + offset, data);
  store_be16(o + 2, static_cast<std::uint16_t>(own_header + data));
  const std::uint16_t field = load_be16(p + 6);
  // Pieces before the last set MF. The last keeps the datagram's own MF, so a datagram that was a
  // middle fragment stays one.
  const std::uint16_t more = last ? (field & 0x2000) : 0x2000;
  // Offsets add up: an original offset of 100 plus 1480 bytes gives 285. DF and the reserved bit
  // are not carried over.
  store_be16(o + 6, static_cast<std::uint16_t>(more | ((field & 0x1FFF) + offset / 8)));
  store_be16(o + 10, 0);
  store_be16(o + 10, internet_checksum({o, own_header}));
  return own_header + data;
}

std::array<std::uint8_t, kFragmentationNeededSize> build_fragmentation_needed(
    std::span<const std::uint8_t> packet, Ipv4Address from, std::uint16_t mtu) {
  std::array<std::uint8_t, kFragmentationNeededSize> out{};
  // A packet too short for a header and 8 data bytes yields the zeroed array.
  if (packet.size() < kIpv4MinHeader + 8) return out;
  std::uint8_t* o = out.data();
  const std::uint8_t* p = packet.data();
  // The header length is clamped so that the 8 quoted data bytes stay inside the packet.
  const std::size_t header =
      std::min<std::size_t>(std::size_t{p[0] & 0x0Fu} * 4, packet.size() - 8);
  o[0] = 0x45;
  store_be16(o + 2, kFragmentationNeededSize);
  o[8] = 64;
  o[9] = 1;  // ICMP
  std::memcpy(o + 12, from.octets.data(), 4);
  // The error goes back to the quoted packet's source.
  std::memcpy(o + 16, p + 12, 4);
  std::uint8_t* icmp = o + kIpv4MinHeader;
  icmp[0] = 3;
  icmp[1] = 4;
  // Bytes 4-5 stay zero; the next-hop MTU sits in bytes 6-7.
  store_be16(icmp + 6, mtu);
  std::uint8_t* quote = icmp + 8;
  std::memcpy(quote, p, kIpv4MinHeader);
  std::memcpy(quote + kIpv4MinHeader, p + header, 8);
  if (header != kIpv4MinHeader) {
    // Quoted without its options: the quoted header says so and is summed again.
    quote[0] = 0x45;
    store_be16(quote + 10, 0);
    store_be16(quote + 10, internet_checksum({quote, kIpv4MinHeader}));
  }
  // The ICMP checksum is taken only after the quote is final, since it covers it.
  store_be16(icmp + 2, internet_checksum({icmp, kFragmentationNeededSize - kIpv4MinHeader}));
  store_be16(o + 10, internet_checksum({o, kIpv4MinHeader}));
  return out;
}

std::array<std::uint8_t, kTcpResetSize> build_tcp_reset(Ipv4Address src, Ipv4Address dst,
                                                        std::uint16_t src_port,
                                                        std::uint16_t dst_port, std::uint32_t seq) {
  std::array<std::uint8_t, kTcpResetSize> packet{};
  std::uint8_t* p = packet.data();
  p[0] = 0x45;
  store_be16(p + 2, kTcpResetSize);
  p[8] = 64;
  p[9] = kProtocolTcp;
  std::memcpy(p + 12, src.octets.data(), 4);
  std::memcpy(p + 16, dst.octets.data(), 4);
  std::uint8_t* tcp = p + kIpv4MinHeader;
  store_be16(tcp, src_port);
  store_be16(tcp + 2, dst_port);
  store_be32(tcp + 4, seq);
  // A data offset of 5 words means no options. Acknowledgement, window and urgent pointer stay at
  // the array's zero.
  tcp[12] = 0x50;
  tcp[13] = kTcpRst;
  // The checksum fields are still zero here, so taking the old value out adds 0xFFFF, which is
  // zero in one's complement.
  fix_checksums(packet);
  return packet;
}

}  // namespace pomu::engine
