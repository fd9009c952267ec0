/*
 * Exercises the packet codec: parsing of routing fields, checksum computation and repair, in-place
 * address rewriting, MSS clamping, TCP reset construction and IP address formatting and hashing.
 * Packets are built by hand with byte-level helpers. Big-endian writers feed IPv4 and IPv6
 * wrappers around TCP or UDP bodies, and edit can corrupt a fresh packet inside a table entry.
 * Results are checked against table expectations and against a deliberately simple reference
 * checksum. When tshark is installed, Wireshark's dissectors also read a generated capture. The
 * helpers share the fixed addresses kPc and kServer and their IPv6 counterparts as default sources
 * and destinations.
 */
#include "engine/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace pomu::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Packet builders (network order written out byte by byte) --------------------------

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  // Writes the high byte first (network order), so 0x01BB at offset 0 gives b[0] = 0x01 and b[1] =
  // 0xBB; the vector must already be large enough, since nothing grows it.
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Splits the value into two 16-bit halves, high half first, so 0x01020304 lands as 01 02 03 04.
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  // Inverse of put16: the byte at `at` is the high byte.
  return static_cast<std::uint16_t>(b[at] * 256 + b[at + 1]);
}

// Default source and destination of ipv4(); tcp4() expects these same two addresses.
constexpr Ipv4Address kPc{{192, 168, 1, 10}};
constexpr Ipv4Address kServer{{203, 0, 113, 5}};
constexpr Ipv6Address kPc6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
constexpr Ipv6Address kServer6{{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}};

// Field defaults describe the segment tcp_segment builds, and tests override single fields with
// designated initialisers; nothing keeps data_offset consistent with the options length.
struct Tcp {
  std::uint16_t sport = 50000, dport = 443;
  std::uint32_t seq = 0x01020304, ack = 0xA0B0C0D0;
  std::uint8_t data_offset = 5;  // as written in the header, may disagree with `options`
  std::uint8_t flags = kTcpAck;
  Bytes options;
  std::size_t payload = 0;
};

Bytes tcp_segment(const Tcp& t) {
  // The size is the 20 fixed bytes plus the options plus the payload, whatever data_offset claims.
  Bytes b(20 + t.options.size() + t.payload, 0);
  put16(b, 0, t.sport);
  put16(b, 2, t.dport);
  put32(b, 4, t.seq);
  put32(b, 8, t.ack);
  // Data offset goes in the high nibble of byte 12; the cast keeps only eight bits, so values up
  // to 15 survive intact.
  b[12] = static_cast<std::uint8_t>(t.data_offset << 4);
  // The flags byte is copied as given, so 0xFF sets all eight bits of byte 13.
  b[13] = t.flags;
  // Window is 0xFFFF; the checksum (offset 16) and urgent pointer (offset 18) stay zero.
  put16(b, 14, 0xFFFF);
  std::copy(t.options.begin(), t.options.end(), b.begin() + 20);
  // Payload bytes vary with their index so checksum sums depend on every byte and on its position.
  for (std::size_t i = 0; i < t.payload; ++i)
    b[20 + t.options.size() + i] = static_cast<std::uint8_t>(0x30 + i * 7);
  return b;
}

Bytes udp_datagram(std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
  // The 8-byte UDP header's length field (offset 4) covers header plus payload, and its checksum
  // (offset 6) stays zero.
  Bytes b(8 + payload, 0);
  put16(b, 0, sport);
  put16(b, 2, dport);
  put16(b, 4, static_cast<std::uint16_t>(8 + payload));
  for (std::size_t i = 0; i < payload; ++i) b[8 + i] = static_cast<std::uint8_t>(0xC1 + i * 13);
  return b;
}

// An IPv4 packet with an IHL of `ihl` (options zero-filled) around `l4`.
Bytes ipv4(std::uint8_t protocol, const Bytes& l4, std::uint8_t ihl = 5, Ipv4Address src = kPc,
           Ipv4Address dst = kServer) {
  // IHL counts 32-bit words: 5 gives 20 bytes, 7 gives 28, 15 gives 60, with any options
  // zero-filled.
  const std::size_t header = std::size_t{ihl} * 4;
  Bytes b(header, 0);
  // Version 4 goes in the high nibble, IHL in the low one.
  b[0] = static_cast<std::uint8_t>(0x40 | ihl);
  // Total length covers header and L4 bytes, e.g. IHL 5 around a plain 20-byte TCP header gives
  // 40.
  put16(b, 2, static_cast<std::uint16_t>(header + l4.size()));
  put16(b, 4, 0x1234);
  // TTL goes at byte 8 and protocol at byte 9. The fragment field (bytes 6 and 7) and the header
  // checksum (bytes 10 and 11) stay zero, so the header only verifies after fix_checksums.
  b[8] = 128;
  b[9] = protocol;
  std::copy(src.octets.begin(), src.octets.end(), b.begin() + 12);
  std::copy(dst.octets.begin(), dst.octets.end(), b.begin() + 16);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Builds a fixed 40-byte IPv6 header with no extension headers, next_header at byte 6, hop limit
// 64 at byte 7, and addresses at bytes 8 and 24.
Bytes ipv6(std::uint8_t next_header, const Bytes& l4) {
  Bytes b(40, 0);
  b[0] = 0x60;
  // Payload length excludes the fixed header: a TCP segment with 5 payload bytes gives 25 here and
  // a total of 65.
  put16(b, 4, static_cast<std::uint16_t>(l4.size()));
  b[6] = next_header;
  b[7] = 64;
  std::copy(kPc6.octets.begin(), kPc6.octets.end(), b.begin() + 8);
  std::copy(kServer6.octets.begin(), kServer6.octets.end(), b.begin() + 24);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Takes the packet by value, applies the mutator and returns the result, so a corrupted variant
// can be written inline in a case table.
template <class F>
Bytes edit(Bytes b, F f) {
  f(b);
  return b;
}

// Used in traces and failure messages so a failing case shows its exact bytes.
std::string hex(const Bytes& b) {
  std::string s;
  for (auto byte : b) s += fmt::format("{:02x}", byte);
  return s;
}

// --- Reference checksum ----------------------------------------------------------------
// Deliberately plain: one 16-bit word at a time into a wide accumulator, folded at the end,
// over an explicit copy of the pseudo-header.

std::uint16_t reference_sum(const Bytes& data) {
  // Sums big-endian 16-bit words into a 32-bit accumulator and returns the folded one's-complement
  // sum, not its complement; data that includes a correct checksum sums to 0xFFFF.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    std::uint32_t hi = data[i];
    // An odd final byte is the high byte of a word whose low byte is zero.
    std::uint32_t lo = i + 1 < data.size() ? data[i + 1] : 0;
    sum += hi * 256 + lo;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Reads the IPv4 IHL from the low nibble of byte 0 and converts it to bytes.
std::size_t ihl_bytes(const Bytes& p) { return std::size_t(p[0] & 0x0F) * 4; }

// True when the IPv4 header checksum verifies (the header sums to 0xFFFF).
bool header_checksum_ok(const Bytes& p) {
  // Sums only the header, including its stored checksum field.
  return reference_sum(Bytes(p.begin(), p.begin() + ihl_bytes(p))) == 0xFFFF;
}

// True when the TCP or UDP checksum verifies against the pseudo-header.
bool transport_checksum_ok(const Bytes& p) {
  // Builds the IPv4 pseudo-header: both addresses (bytes 12 to 19), a zero byte, the protocol, and
  // the L4 length taken as total length minus header length; it expects total >= header length.
  const std::size_t h = ihl_bytes(p);
  const std::size_t total = get16(p, 2);
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.push_back(0);
  pseudo.push_back(p[9]);
  pseudo.push_back(static_cast<std::uint8_t>((total - h) >> 8));
  pseudo.push_back(static_cast<std::uint8_t>((total - h) & 0xFF));
  // Copies L4 bytes only up to the IP total length, so link padding past it never enters the sum.
  pseudo.insert(pseudo.end(), p.begin() + h, p.begin() + total);
  return reference_sum(pseudo) == 0xFFFF;
}

std::uint16_t transport_checksum(const Bytes& p) {
  // Checksum offset inside the L4 header is 16 for TCP and 6 for anything else, which these tests
  // only use for UDP.
  return get16(p, ihl_bytes(p) + (p[9] == kProtocolTcp ? 16 : 6));
}

// --- parse_packet ----------------------------------------------------------------------

}  // namespace

// googletest finds this printer by argument-dependent lookup, which is why it sits in pomu::engine
// outside the anonymous namespace; it makes ParsedPacket mismatches readable.
void PrintTo(const ParsedPacket& p, std::ostream* os) {
  *os << fmt::format(
      "{{payload_len={} total_len={} ack={} seq={} ports={}->{} protocol={} flags={:#04x} "
      "{} -> {} non_first_fragment={}}}",
      p.payload_len, p.total_len, p.ack, p.seq, p.src_port, p.dst_port, p.protocol, p.tcp_flags,
      p.src, p.dst, p.non_first_fragment);
}

namespace {

// Expected parse of an IPv4 TCP packet built from default Tcp fields; only the lengths and flags
// vary, and unnamed fields keep their value-initialised defaults.
ParsedPacket tcp4(std::uint64_t payload, std::uint64_t total, std::uint8_t flags = kTcpAck) {
  return ParsedPacket{.payload_len = payload,
                      .total_len = total,
                      .ack = 0xA0B0C0D0,
                      .seq = 0x01020304,
                      .src_port = 50000,
                      .dst_port = 443,
                      .protocol = kProtocolTcp,
                      .tcp_flags = flags,
                      .src = kPc,
                      .dst = kServer};
}

// Besides the length cases, the table pins down fragment handling. 0x2000 in bytes 6 and 7 sets
// only more-fragments with offset 0, and that packet still parses fully. Any nonzero offset
// (0x0001 is 8 bytes, 0x00B9 is 1480) yields zero ports and payload with non_first_fragment set,
// even when too few bytes remain for an L4 header.
TEST(ParsePacket, ReadsRoutingFieldsOrRefuses) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<ParsedPacket> expected;
  };
  // Plain segment: a 20-byte header, no options, no payload, ACK only.
  const Tcp plain;
  // Length arithmetic in the expectations: data offset 4 with 10 payload bytes in a 50-byte packet
  // gives payload 10, so the header counts at least 20 bytes. Data offset 15 over only 24 L4 bytes
  // gives payload 0. Data offset 8 means a 32-byte header, so a 39-byte segment carries 7 payload
  // bytes.
  const Case cases[] = {
      {"tcp, ihl 5, total 40, data offset 5", ipv4(kProtocolTcp, tcp_segment(plain)), tcp4(0, 40)},
      {"tcp with payload", ipv4(kProtocolTcp, tcp_segment({.payload = 33})), tcp4(33, 73)},
      {"data offset 4 still counts 20 header bytes",
       ipv4(kProtocolTcp, tcp_segment({.data_offset = 4, .payload = 10})), tcp4(10, 50)},
      {"data offset 15 with 24 L4 bytes: header is the 24 bytes",
       ipv4(kProtocolTcp, tcp_segment({.data_offset = 15, .payload = 4})), tcp4(0, 44)},
      {"data offset 8 with options and payload",
       ipv4(kProtocolTcp, tcp_segment({.data_offset = 8, .options = Bytes(12, 1), .payload = 7})),
       tcp4(7, 59)},
      {"flags byte copied whole", ipv4(kProtocolTcp, tcp_segment({.flags = 0xFF})),
       tcp4(0, 40, 0xFF)},
      {"ip options before tcp", ipv4(kProtocolTcp, tcp_segment(plain), 7), tcp4(0, 48)},
      {"link padding after the total length",
       edit(ipv4(kProtocolTcp, tcp_segment(plain)), [](Bytes& b) { b.resize(60, 0xEE); }),
       tcp4(0, 40)},
      {"udp", ipv4(kProtocolUdp, udp_datagram(5353, 53, 12)),
       ParsedPacket{.payload_len = 12,
                    .total_len = 40,
                    .src_port = 5353,
                    .dst_port = 53,
                    .protocol = kProtocolUdp,
                    .src = kPc,
                    .dst = kServer}},
      {"udp with an empty payload", ipv4(kProtocolUdp, udp_datagram(1, 2, 0)),
       ParsedPacket{.total_len = 28,
                    .src_port = 1,
                    .dst_port = 2,
                    .protocol = kProtocolUdp,
                    .src = kPc,
                    .dst = kServer}},
      {"first fragment (more fragments, offset 0) parses",
       edit(ipv4(kProtocolTcp, tcp_segment(plain)), [](Bytes& b) { put16(b, 6, 0x2000); }),
       tcp4(0, 40)},
      {"fragment with offset 8 is a non-first fragment",
       edit(ipv4(kProtocolUdp, Bytes(24, 0xAB)), [](Bytes& b) { put16(b, 6, 0x0001); }),
       ParsedPacket{.total_len = 44,
                    .protocol = kProtocolUdp,
                    .src = kPc,
                    .dst = kServer,
                    .non_first_fragment = true}},
      {"last fragment too short for any L4 header",
       edit(ipv4(kProtocolTcp, Bytes(3, 0)), [](Bytes& b) { put16(b, 6, 0x00B9); }),
       ParsedPacket{.total_len = 23,
                    .protocol = kProtocolTcp,
                    .src = kPc,
                    .dst = kServer,
                    .non_first_fragment = true}},
      {"ipv6 tcp", ipv6(kProtocolTcp, tcp_segment({.flags = kTcpSyn, .payload = 5})),
       ParsedPacket{.payload_len = 5,
                    .total_len = 65,
                    .ack = 0xA0B0C0D0,
                    .seq = 0x01020304,
                    .src_port = 50000,
                    .dst_port = 443,
                    .protocol = kProtocolTcp,
                    .tcp_flags = kTcpSyn,
                    .src = kPc6,
                    .dst = kServer6}},
      {"ipv6 udp", ipv6(kProtocolUdp, udp_datagram(7, 9, 100)),
       ParsedPacket{.payload_len = 100,
                    .total_len = 148,
                    .src_port = 7,
                    .dst_port = 9,
                    .protocol = kProtocolUdp,
                    .src = kPc6,
                    .dst = kServer6}},
      {"ipv6 tcp with data offset 15 and a short segment",
       ipv6(kProtocolTcp, tcp_segment({.data_offset = 15, .payload = 2})),
       ParsedPacket{.total_len = 62,
                    .ack = 0xA0B0C0D0,
                    .seq = 0x01020304,
                    .src_port = 50000,
                    .dst_port = 443,
                    .protocol = kProtocolTcp,
                    .tcp_flags = kTcpAck,
                    .src = kPc6,
                    .dst = kServer6}},

      {"empty", Bytes{}, std::nullopt},
      {"19 bytes", Bytes(19, 0x45), std::nullopt},
      {"version 5", edit(ipv4(kProtocolTcp, tcp_segment(plain)), [](Bytes& b) { b[0] = 0x55; }),
       std::nullopt},
      {"total length beyond the bytes given",
       edit(ipv4(kProtocolTcp, tcp_segment(plain)), [](Bytes& b) { b.pop_back(); }), std::nullopt},
      {"header length below 20",
       edit(ipv4(kProtocolTcp, tcp_segment(plain)), [](Bytes& b) { b[0] = 0x44; }), std::nullopt},
      {"header length beyond the total length",
       edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 0)), [](Bytes& b) { b[0] = 0x48; }),
       std::nullopt},
      {"icmp", ipv4(1, Bytes(8, 0)), std::nullopt},
      {"icmp non-first fragment", edit(ipv4(1, Bytes(8, 0)), [](Bytes& b) { put16(b, 6, 0x0010); }),
       std::nullopt},
      {"tcp with 19 L4 bytes", ipv4(kProtocolTcp, Bytes(19, 0x50)), std::nullopt},
      {"udp with 7 L4 bytes", ipv4(kProtocolUdp, Bytes(7, 0)), std::nullopt},
      {"ipv6 hop-by-hop header", ipv6(0, tcp_segment(plain)), std::nullopt},
      {"ipv6 payload length beyond the bytes given",
       edit(ipv6(kProtocolUdp, udp_datagram(1, 2, 4)), [](Bytes& b) { b.pop_back(); }),
       std::nullopt},
      {"ipv6 shorter than its fixed header", Bytes{0x60, 0, 0, 0, 0, 0, 17}, std::nullopt},
      {"ipv6 tcp with 19 bytes", ipv6(kProtocolTcp, Bytes(19, 0)), std::nullopt},
      {"ipv6 udp with 7 bytes", ipv6(kProtocolUdp, Bytes(7, 0)), std::nullopt},
  };
  // Each case must agree on whether a parse is returned at all before the parsed fields are
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, hex(c.packet)));
    const auto got = parse_packet(c.packet);
    // ASSERT ends the test on a mismatch, so *c.expected below is only reached when both sides
    // hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// The test expects a pure SYN whenever SYN is set and ACK is clear, whatever other flag bits
// accompany it.
TEST(ParsePacket, PureSynIsSynWithoutAck) {
  const auto flags_of = [](std::uint8_t flags) {
    // Dereferences without a check; these packets are well-formed, so the test relies on
    // parse_packet returning a value.
    return *parse_packet(ipv4(kProtocolTcp, tcp_segment({.flags = flags})));
  };
  EXPECT_TRUE(flags_of(kTcpSyn).is_pure_syn());
  EXPECT_TRUE(flags_of(kTcpSyn | kTcpFin | 0x08).is_pure_syn());
  EXPECT_FALSE(flags_of(kTcpSyn | kTcpAck).is_pure_syn());
  EXPECT_FALSE(flags_of(kTcpAck).is_pure_syn());
}

// --- fix_checksums ---------------------------------------------------------------------

TEST(FixChecksums, MatchesKnownHeaderChecksum) {
  // A commonly published IPv4 header whose checksum is 0xB861.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The total length field says 0x0073 bytes, so the buffer is grown to match; otherwise the
  // header would claim more bytes than exist.
  header.resize(0x73, 0);  // the UDP datagram behind it does not matter here
  fix_checksums(header);
  // The IPv4 header checksum lives at bytes 10 and 11.
  EXPECT_EQ(get16(header, 10), 0xB861);
}

// internet_checksum must equal the complement of the reference sum for every length from 0 to 80,
// including the empty input.
TEST(InternetChecksum, AgreesWithReferenceAtEveryLength) {
  // Every length up to 80 crosses each tail of the wide loop; the bytes include 0xFF runs
  // that make carries.
  Bytes data;
  for (std::size_t n = 0; n <= 80; ++n) {
    // The slice is taken before the next byte is pushed, so the first pass checks zero bytes and
    // the last checks 80.
    const Bytes slice(data.begin(), data.end());
    EXPECT_EQ(internet_checksum(slice), static_cast<std::uint16_t>(~reference_sum(slice)))
        << hex(slice);
    // Every third byte is 0xFF to force carries; the others follow a pattern that wraps modulo
    // 256.
    data.push_back(n % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(n * 37 + 11));
  }
  const Bytes all_ones(1500, 0xFF);
  // 750 words of 0xFFFF fold to 0xFFFF, whose complement is 0.
  EXPECT_EQ(internet_checksum(all_ones), 0);
}

TEST(FixChecksums, AgreesWithReferenceAfterRewrite) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"tcp, no payload", ipv4(kProtocolTcp, tcp_segment({}))},
      {"tcp, odd payload", ipv4(kProtocolTcp, tcp_segment({.payload = 1}))},
      {"tcp, options and odd payload",
       ipv4(kProtocolTcp,
            tcp_segment({.data_offset = 7, .options = Bytes(8, 1), .payload = 1373}))},
      {"tcp, ip options", ipv4(kProtocolTcp, tcp_segment({.payload = 2}), 15)},
      {"udp, even payload", ipv4(kProtocolUdp, udp_datagram(5353, 53, 40))},
      {"udp, odd payload of 1443 bytes", ipv4(kProtocolUdp, udp_datagram(9000, 9001, 1443))},
      {"udp with link padding after it",
       edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 3)), [](Bytes& b) { b.resize(64, 0x99); })},
      {"first fragment",
       edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 64)), [](Bytes& b) { put16(b, 6, 0x2000); })},
      {"large addresses",
       ipv4(kProtocolTcp, tcp_segment({.payload = 9}), 5, Ipv4Address{{255, 255, 255, 254}},
            Ipv4Address{{255, 255, 255, 255}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.packet;
    // What the engine does: rewrite an address with stale checksums in place.
    p[12] = 10, p[13] = 8, p[14] = 3, p[15] = 17;
    put16(p, 10, 0xDEAD);
    // Transport checksum sits 16 bytes into a TCP header or 6 into a UDP header.
    put16(p, ihl_bytes(p) + (p[9] == kProtocolTcp ? 16 : 6), 0xBEEF);
    const Bytes before = p;
    fix_checksums(p);
    EXPECT_TRUE(header_checksum_ok(p)) << hex(p);
    EXPECT_TRUE(transport_checksum_ok(p)) << hex(p);
    // Nothing but the two checksum fields changes.
    Bytes masked = p;
    // Restores the two checksum fields from the snapshot; any other difference, including in link
    // padding or the fragment field, would make the comparison below fail.
    for (std::size_t at : {std::size_t{10}, ihl_bytes(p) + (p[9] == kProtocolTcp ? 16 : 6)}) {
      masked[at] = before[at];
      masked[at + 1] = before[at + 1];
    }
    EXPECT_EQ(masked, before);
  }
}

TEST(RewriteAddress, AdjustsTheChecksumsAPacketCarries) {
  struct Case {
    const char* name;
    Bytes packet;         // with valid checksums
    // A nonzero cut turns the packet into a first fragment of that many bytes.
    std::size_t cut = 0;  // bytes of the datagram in the first fragment (0: whole)
  };
  // Each case starts from correct checksums so rewrite_address has something valid to adjust.
  auto valid = [](Bytes b) {
    fix_checksums(b);
    return b;
  };
  const Case cases[] = {
      {"tcp", valid(ipv4(kProtocolTcp, tcp_segment({.payload = 33})))},
      {"udp", valid(ipv4(kProtocolUdp, udp_datagram(5353, 53, 41)))},
      {"udp with ip options", valid(ipv4(kProtocolUdp, udp_datagram(1, 2, 10), 7))},
      {"first fragment of a udp datagram", valid(ipv4(kProtocolUdp, udp_datagram(9, 7, 3000))),
       1500},
  };
  for (const auto& c : cases) {
    // Offset 12 is the source address and 16 the destination; both are rewritten in turn.
    for (const std::size_t offset : {std::size_t{12}, std::size_t{16}}) {
      SCOPED_TRACE(fmt::format("{}, address at {}", c.name, offset));
      Bytes p = c.packet;
      // Simulates a first fragment: truncates to `cut` bytes, sets the total length and the
      // more-fragments bit with offset 0, and recomputes the header checksum. The UDP checksum
      // still covers the whole 3000-byte datagram, so it can only stay right if it is adjusted
      // rather than recomputed.
      if (c.cut) {
        p.resize(c.cut);
        put16(p, 2, static_cast<std::uint16_t>(c.cut));
        put16(p, 6, 0x2000);
        // The stored checksum is zeroed first so it does not enter the sum; 20 bytes because these
        // packets use IHL 5.
        p[10] = p[11] = 0;
        put16(p, 10, static_cast<std::uint16_t>(~reference_sum(Bytes(p.begin(), p.begin() + 20))));
      }
      rewrite_address(p, offset, Ipv4Address{{10, 8, 3, 17}});
      EXPECT_EQ(Ipv4Address({p[offset], p[offset + 1], p[offset + 2], p[offset + 3]}),
                Ipv4Address({10, 8, 3, 17}));
      EXPECT_TRUE(header_checksum_ok(p)) << hex(p);
      // Reassembly appends the rest of the original datagram and restores the full total length;
      // the transport check then spans all of it.
      if (c.cut) {
        // The rest of the datagram, as the receiver puts it back together.
        p.insert(p.end(), c.packet.begin() + static_cast<std::ptrdiff_t>(c.cut), c.packet.end());
        put16(p, 2, static_cast<std::uint16_t>(p.size()));
      }
      EXPECT_TRUE(transport_checksum_ok(p)) << hex(p);
    }
  }
  // A UDP datagram without a checksum keeps none.
  Bytes none = ipv4(kProtocolUdp, udp_datagram(1, 2, 5));
  fix_checksums(none);
  put16(none, 26, 0);
  rewrite_address(none, 12, Ipv4Address{{10, 8, 3, 17}});
  EXPECT_EQ(get16(none, 26), 0);
  EXPECT_TRUE(header_checksum_ok(none));
}

TEST(FixChecksums, UdpSumOfZeroIsStoredAsAllOnes) {
  // Pick two payload bytes that make the one's-complement sum 0xFFFF, so the computed
  // checksum is 0.
  Bytes p = ipv4(kProtocolUdp, udp_datagram(1000, 2000, 2));
  // The UDP payload starts after 20 IP bytes and 8 UDP bytes.
  const std::size_t payload = 28;
  p[payload] = p[payload + 1] = 0;
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  // The pseudo-header tail is a zero byte, the protocol and UDP length 10 (8 header bytes plus 2
  // payload bytes).
  Bytes tail = {0, kProtocolUdp, 0, 10};
  pseudo.insert(pseudo.end(), tail.begin(), tail.end());
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  // The payload word is set so the total becomes exactly 0xFFFF. With S as the sum so far, S +
  // (0xFFFF - S) cannot carry, and the checksum field itself is still zero.
  put16(p, payload, static_cast<std::uint16_t>(0xFFFF - reference_sum(pseudo)));

  fix_checksums(p);
  // The computed checksum would be 0, which UDP stores as 0xFFFF. It still verifies, because
  // adding 0xFFFF to 0xFFFF folds back to 0xFFFF.
  EXPECT_EQ(transport_checksum(p), 0xFFFF);
  EXPECT_TRUE(transport_checksum_ok(p));

  // The same sum over TCP keeps its 0: only UDP reserves it.
  Bytes t = ipv4(kProtocolTcp, tcp_segment({}));
  Bytes tpseudo(t.begin() + 12, t.begin() + 20);
  Bytes ttail = {0, kProtocolTcp, 0, 20};
  tpseudo.insert(tpseudo.end(), ttail.begin(), ttail.end());
  put16(t, 36, 0);
  tpseudo.insert(tpseudo.end(), t.begin() + 20, t.end());
  put16(t, 38, static_cast<std::uint16_t>(0xFFFF - reference_sum(tpseudo)));  // urgent pointer
  fix_checksums(t);
  EXPECT_EQ(transport_checksum(t), 0);
  EXPECT_TRUE(transport_checksum_ok(t));
}

// The transport checksum must not be touched here, but the IPv4 header checksum is still expected
// to be set. 0x2003 sets more-fragments with a nonzero offset, protocol 1 is ICMP, and two cases
// give a total length that exceeds the buffer or falls below the header.
TEST(FixChecksums, LeavesTransportAloneWhereItCannotOrMustNot) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"non-first fragment",
       edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 16)), [](Bytes& b) { put16(b, 6, 0x2003); })},
      {"icmp", ipv4(1, Bytes(16, 0x77))},
      {"tcp with 19 L4 bytes", ipv4(kProtocolTcp, Bytes(19, 0x77))},
      {"udp with 7 L4 bytes", ipv4(kProtocolUdp, Bytes(7, 0x77))},
      {"total length beyond the buffer",
       edit(ipv4(kProtocolTcp, tcp_segment({.payload = 8})), [](Bytes& b) { b.resize(40); })},
      {"total length below the header",
       edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 16)), [](Bytes& b) { put16(b, 2, 16); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.packet;
    fix_checksums(p);
    EXPECT_TRUE(header_checksum_ok(p)) << hex(p);
    // Every case uses IHL 5, so comparing from byte 20 covers all L4 bytes.
    EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), c.packet.begin() + 20)) << hex(p);
  }
}

// An empty buffer, 19 bytes, IHL 4 (16 bytes, below 20) and IHL 15 (60 bytes, beyond the 28-byte
// packet) must come back byte-for-byte unchanged, header checksum included.
TEST(FixChecksums, IgnoresBuffersWithoutAWholeHeader) {
  const Bytes cases[] = {
      {},
      Bytes(19, 0x45),
      edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 0)), [](Bytes& b) { b[0] = 0x44; }),
      edit(ipv4(kProtocolUdp, udp_datagram(1, 2, 0)), [](Bytes& b) { b[0] = 0x4F; }),
  };
  for (const auto& original : cases) {
    Bytes p = original;
    fix_checksums(p);
    EXPECT_EQ(p, original) << hex(original);
  }
}

// --- clamp_mss -------------------------------------------------------------------------

TEST(ClampMss, LowersOnlyAnMssAboveTheLimit) {
  // MSS option: kind 2, length 4, value 0x05B4 = 1460.
  const Bytes mss1460 = {2, 4, 0x05, 0xB4};
  struct Case {
    const char* name;
    Bytes packet;
    bool clamped;
    // Absolute offset of the MSS value: 20 IP bytes + 20 TCP bytes + 2 = 42 when MSS is the first
    // option.
    std::optional<std::size_t> mss_at;  // where the MSS value sits
    std::uint16_t expected_mss = 0;
  };
  const auto syn = [](std::uint8_t data_offset, Bytes options, std::size_t payload = 0) {
    return ipv4(kProtocolTcp, tcp_segment({.data_offset = data_offset,
                                           .flags = kTcpSyn,
                                           .options = std::move(options),
                                           .payload = payload}));
  };
  // In the nop/wscale/sackok case, the MSS kind sits 7 bytes into the options, so its value is at
  // 40 + 9 = 49. Data offset 6 leaves 4 option bytes, so an MSS placed after them is outside the
  // walk. Data offset 15 claims 60 bytes where only 24 exist, and the walk still reaches the MSS
  // at 42. IHL 6 moves the value to 24 + 20 + 2 = 46.
  const Case cases[] = {
      {"1460 above 1380", syn(6, mss1460), true, 42, 1380},
      {"1200 kept", syn(6, {2, 4, 0x04, 0xB0}), false, 42, 1200},
      {"equal to the limit kept", syn(6, {2, 4, 0x05, 0x64}), false, 42, 1380},
      {"after nop, nop, wscale, sackok", syn(8, {1, 1, 3, 3, 7, 4, 2, 2, 4, 0x05, 0xB4, 0}), true,
       49, 1380},
      {"walk stops at a length of 1", syn(7, {1, 1, 8, 1, 2, 4, 0x05, 0xB4}), false, 46, 1460},
      {"walk stops at end-of-options", syn(7, {0, 0, 0, 0, 2, 4, 0x05, 0xB4}), false, 46, 1460},
      {"mss kind with length 5 is skipped", syn(7, {2, 5, 0x05, 0xB4, 0, 1, 1, 0}), false,
       std::nullopt},
      {"option running past the data offset", syn(6, {8, 10, 0, 0, 2, 4, 0x05, 0xB4}), false, 46,
       1460},
      {"no options", syn(5, {}), false, std::nullopt},
      {"options beyond the data offset ignored", syn(5, mss1460), false, 42, 1460},
      {"data offset beyond the packet: walk to the end of the bytes", syn(15, mss1460), true, 42,
       1380},
      {"option length byte missing at the end", syn(15, {1, 1, 1, 2}), false, std::nullopt},
      {"ip options shift the tcp header",
       ipv4(kProtocolTcp, tcp_segment({.data_offset = 6, .flags = kTcpSyn, .options = mss1460}), 6),
       true, 46, 1380},
      {"shorter than ip header plus 20", Bytes(39, 0x45), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, hex(c.packet)));
    Bytes p = c.packet;
    // clamp_mss reports whether it changed the packet, with the limit fixed at 1380.
    EXPECT_EQ(clamp_mss(p, 1380), c.clamped);
    if (c.mss_at) {
      EXPECT_EQ(get16(p, *c.mss_at), c.expected_mss);
    }
    // Unclamped packets must be untouched; clamped ones get their checksums recomputed here before
    // the transport sum is verified.
    if (!c.clamped) {
      EXPECT_EQ(p, c.packet);
    } else {
      fix_checksums(p);
      EXPECT_TRUE(transport_checksum_ok(p));
    }
  }
}

// --- build_tcp_reset -------------------------------------------------------------------

TEST(BuildTcpReset, IsAMinimalRstWithValidChecksums) {
  // The expected bytes show the argument order: kServer as source, kPc as destination, port 443
  // (0x01BB) to 50000 (0xC350), sequence 1000 (0x03E8). They also show ack 0, data offset 5, RST
  // only, window 0, TTL 64 and protocol 6.
  const auto reset = build_tcp_reset(kServer, kPc, 443, 50000, 1000);
  const Bytes p(reset.begin(), reset.end());
  const Bytes expected_without_checksums = {0x45, 0,    0,    40,   0, 0,   0,    0,    64, 6, 0,
                                            0,    203,  0,    113,  5, 192, 168,  1,    10,  // ip
                                            0x01, 0xBB, 0xC3, 0x50, 0, 0,   0x03, 0xE8, 0,  0, 0,
                                            0,    0x50, 0x04, 0,    0, 0,   0,    0,    0};
  Bytes masked = p;
  // Zeroes the IP checksum (bytes 10 and 11) and TCP checksum (20 + 16) so the remaining bytes can
  // be compared exactly.
  masked[10] = masked[11] = masked[36] = masked[37] = 0;
  // Comparing hex strings makes a mismatch print as readable text.
  EXPECT_EQ(hex(masked), hex(expected_without_checksums));
  EXPECT_TRUE(header_checksum_ok(p));
  EXPECT_TRUE(transport_checksum_ok(p));

  const auto parsed = parse_packet(reset);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tcp_flags, kTcpRst);
  EXPECT_EQ(parsed->seq, 1000u);
  EXPECT_EQ(parsed->ack, 0u);
  EXPECT_EQ(parsed->payload_len, 0u);
}

// --- Cross-check with tshark -----------------------------------------------------------

// Runs `command` and returns what it printed on standard output.
std::string run(const std::string& command) {
  // Collects output until fread returns 0; returns an empty string if popen fails, and the
  // command's exit status is ignored.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// A capture of raw IP packets (link type 101), as tshark reads it.
void write_pcap(const std::filesystem::path& path, const std::vector<Bytes>& packets) {
  // Writes a classic little-endian pcap: magic, version, zone offset, timestamp accuracy, snap
  // length 65535 and link type 101. Each record follows with zero timestamps and equal captured
  // and original lengths.
  std::ofstream file(path, std::ios::binary);
  const auto le32 = [&](std::uint32_t v) {
    // Writes the low byte first.
    for (int k = 0; k < 4; ++k) file.put(static_cast<char>(v >> (8 * k)));
  };
  le32(0xA1B2C3D4);
  // Major version in the low 16 bits and minor in the high 16 bits serialise as the two
  // little-endian 16-bit fields 2 and 4.
  le32(2 | 4 << 16);  // version 2.4
  le32(0);
  le32(0);
  le32(65535);
  le32(101);
  for (const auto& packet : packets) {
    le32(0);
    le32(0);
    le32(static_cast<std::uint32_t>(packet.size()));
    le32(static_cast<std::uint32_t>(packet.size()));
    file.write(reinterpret_cast<const char*>(packet.data()),
               static_cast<std::streamsize>(packet.size()));
  }
}

// Wireshark's own dissectors check our checksums (status 1 = good) and read the same
// lengths, sequence and acknowledgement numbers that parse_packet reads.
TEST(CodecAgainstTshark, ChecksumsAndFieldsAgree) {
  // Without tshark on PATH the test is skipped, not failed.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";

  std::vector<Bytes> packets;
  // Mirrors the engine path: the source address is replaced, then both checksums are recomputed.
  const auto rewritten = [&](Bytes p) {
    p[12] = 10, p[13] = 8, p[14] = 3, p[15] = 17;
    fix_checksums(p);
    packets.push_back(std::move(p));
  };
  rewritten(ipv4(kProtocolTcp, tcp_segment({.payload = 1})));
  // A sequence number near the 32-bit wrap checks that raw values agree, with relative numbering
  // turned off below.
  rewritten(ipv4(kProtocolTcp, tcp_segment({.seq = 0xFFFFFFF0, .ack = 7, .payload = 1361})));
  rewritten(ipv4(kProtocolTcp, tcp_segment({.payload = 6}), 6));
  rewritten(ipv4(kProtocolUdp, udp_datagram(5353, 53, 31)));
  rewritten(ipv4(kProtocolUdp, udp_datagram(9000, 9001, 1372)));
  Bytes syn = ipv4(kProtocolTcp, tcp_segment({.data_offset = 8,
                                              .flags = kTcpSyn,
                                              .options = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 0, 0},
                                              .payload = 0}));
  // The SYN carries MSS 1460, so clamping must report a change before the checksums are
  // recomputed.
  ASSERT_TRUE(clamp_mss(syn, 1380));
  rewritten(syn);
  const auto reset = build_tcp_reset(kServer, kPc, 443, 50000, 1000);
  packets.emplace_back(reset.begin(), reset.end());

  const auto dir = std::filesystem::path(::testing::TempDir());
  // A random file name keeps concurrent runs from sharing a capture.
  const auto capture = dir / fmt::format("codec-tshark-{:08x}.pcap", std::random_device{}());
  write_pcap(capture, packets);
  // tshark prints one line per packet with eight tab-separated fields, leaving a field empty when
  // that protocol is absent.
  const std::string out = run(
      fmt::format("tshark -r '{}' -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE "
                  "-o udp.check_checksum:TRUE -o tcp.relative_sequence_numbers:FALSE -T fields "
                  "-e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status -e ip.len "
                  "-e tcp.len -e tcp.seq_raw -e tcp.ack_raw -e udp.length 2>/dev/null",
                  capture.string()));
  // The capture is removed before any assertion below can end the test.
  std::filesystem::remove(capture);

  std::string expected;
  for (const auto& packet : packets) {
    const auto parsed = parse_packet(packet);
    ASSERT_TRUE(parsed);
    // For TCP the expected line is IP and TCP checksum status 1, IP length, TCP payload length,
    // raw sequence and raw acknowledgement. For UDP it is both statuses, IP length and the UDP
    // length, which is payload plus the 8-byte header.
    if (parsed->is_tcp()) {
      expected += fmt::format("1\t1\t\t{}\t{}\t{}\t{}\t\n", parsed->total_len, parsed->payload_len,
                              parsed->seq, parsed->ack);
    } else {
      expected += fmt::format("1\t\t1\t{}\t\t\t\t{}\n", parsed->total_len, parsed->payload_len + 8);
    }
  }
  EXPECT_EQ(out, expected);
}

// --- Addresses -------------------------------------------------------------------------

TEST(IpAddress, FormatsCanonically) {
  // Packs eight 16-bit groups big-endian into the 16 octets.
  const auto v6 = [](std::initializer_list<std::uint16_t> groups) {
    Ipv6Address a;
    int i = 0;
    for (auto g : groups) {
      a.octets[i++] = static_cast<std::uint8_t>(g >> 8);
      a.octets[i++] = static_cast<std::uint8_t>(g & 0xFF);
    }
    return IpAddress{a};
  };
  struct Case {
    IpAddress address;
    const char* text;
  };
  // The cases fix these formatting rules: the longest zero run is compressed, and a single zero
  // group is not. Between equal runs the first wins, and a longer later run beats an earlier one.
  // Hex digits print in lowercase, and the ::ffff: prefix shows its last 32 bits in dotted form.
  const Case cases[] = {
      {Ipv4Address{{0, 0, 0, 0}}, "0.0.0.0"},
      {Ipv4Address{{255, 255, 255, 255}}, "255.255.255.255"},
      {kPc, "192.168.1.10"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {v6({0xABCD, 0xEF01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789}),
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.address), c.text);
  // A width in the format spec pads the address text, right-aligned.
  EXPECT_EQ(fmt::format("[{:>12}]", IpAddress{Ipv4Address{{1, 2, 3, 4}}}), "[     1.2.3.4]");
}

TEST(IpAddress, EqualityAndHashSeparateFamilies) {
  // ::ffff:1.2.3.4 and 1.2.3.4 share their low bytes but are different keys.
  Ipv6Address mapped;
  mapped.octets[10] = mapped.octets[11] = 0xFF;
  mapped.octets[12] = 1, mapped.octets[13] = 2, mapped.octets[14] = 3, mapped.octets[15] = 4;
  const IpAddress v4 = Ipv4Address{{1, 2, 3, 4}};
  const IpAddress v6 = mapped;
  EXPECT_NE(v4, v6);
  // The third element repeats v4, so only the two distinct families remain.
  std::unordered_set<IpAddress> set = {v4, v6, Ipv4Address{{1, 2, 3, 4}}};
  EXPECT_EQ(set.size(), 2u);
  // from_u32 and to_u32 use big-endian order: 0x01020304 corresponds to 1.2.3.4.
  EXPECT_EQ(Ipv4Address::from_u32(0x01020304), Ipv4Address({1, 2, 3, 4}));
  EXPECT_EQ(Ipv4Address({1, 2, 3, 4}).to_u32(), 0x01020304u);
}

}  // namespace
}  // namespace pomu::engine
