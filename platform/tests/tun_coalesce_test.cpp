/*
 * Tests the planning and building of coalesced writes to a tun device. Helpers build IPv4 TCP
 * segments and UDP datagrams with correct checksums from a Tcp description, with switches to break
 * a checksum, add IP options or change TOS and TTL. plan() runs plan_tun_writes over them and
 * renders the resulting TunWrite list as text. The cases pin down which packets join a run, the
 * size and count limits, and what build_coalesced writes: one header, the payloads in order, and a
 * VnetHeader that leaves the checksum for the stack to complete.
 */
#include "platform/ndisrd/tun_coalesce.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pomu::platform::ndisrd {
namespace {

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;

// Sums big-endian 16-bit words over bytes [from, to), padding an odd last byte with zero, and
// leaves the total unfolded; for example, bytes 0x45 0x00 0x00 0x80 give 0x4580.
std::uint32_t sum_words(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  }
  return sum;
}

// Adds the carries back into the low 16 bits until none remain, giving the ones' complement sum:
// 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The pseudo header's sum: source and destination addresses (bytes 12 to 19), the protocol byte
// and the transport length, left unfolded so it can be added to the segment's own sum.
std::uint32_t pseudo(const std::vector<std::uint8_t>& ip, std::size_t length) {
  return sum_words(ip, 12, 20) + ip[9] + static_cast<std::uint32_t>(length);
}

// Describes one test packet; the cases override only the fields that matter, so the other packets
// of a case share flow, sizes and options.
struct Tcp {
  std::uint16_t sport = 40000;
  std::uint32_t seq = 1000;
  std::size_t payload = 100;
  std::uint8_t flags = kAck;
  std::uint8_t tos = 0;
  std::vector<std::uint8_t> options;  // a multiple of 4 bytes
  std::uint8_t fill = 'a';
  bool ip_options = false;
  bool bad_checksum = false;
  bool udp = false;  // a UDP datagram instead (seq, flags and options unused)
  bool no_checksum = false;
  std::uint8_t ttl = 64;
};

std::vector<std::uint8_t> datagram(const Tcp& t) {
  std::vector<std::uint8_t> p(20 + 8 + t.payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = t.ttl;
  p[9] = 17;
  const std::uint8_t src[4] = {198, 51, 100, 10}, dst[4] = {10, 8, 3, 17};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  const std::uint16_t ip_sum = static_cast<std::uint16_t>(~fold(sum_words(p, 0, 20)));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  p[20] = static_cast<std::uint8_t>(t.sport >> 8);
  p[21] = static_cast<std::uint8_t>(t.sport);
  p[22] = 7000 >> 8;
  p[23] = 7000 & 0xFF;
  p[24] = static_cast<std::uint8_t>((8 + t.payload) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + t.payload);
  // Payload bytes cycle through five values starting at fill, so datagrams built with different
  // fill values have distinguishable payloads.
  for (std::size_t i = 0; i < t.payload; ++i) p[28 + i] = static_cast<std::uint8_t>(t.fill + i % 5);
  // With no_checksum the field stays 0, which UDP over IPv4 reads as no checksum.
  if (!t.no_checksum) {
    std::uint16_t sum =
        static_cast<std::uint16_t>(~fold(pseudo(p, p.size() - 20) + sum_words(p, 20, p.size())));
    // Flipping the lowest bit keeps the packet well formed but makes its checksum wrong.
    if (t.bad_checksum) sum ^= 1;
    p[26] = static_cast<std::uint8_t>(sum >> 8);
    p[27] = static_cast<std::uint8_t>(sum);
  }
  return p;
}

// A TCP/IPv4 segment from 198.51.100.10:sport to 10.8.3.17:5201 with right checksums.
std::vector<std::uint8_t> segment(const Tcp& t) {
  if (t.udp) return datagram(t);
  // Four option bytes make a 24-byte header, so the first byte becomes 0x46 instead of 0x45.
  const std::size_t ip_header = t.ip_options ? 24 : 20;
  const std::size_t tcp_header = 20 + t.options.size();
  std::vector<std::uint8_t> p(ip_header + tcp_header + t.payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ip_header / 4);
  p[1] = t.tos;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;  // don't fragment
  p[8] = t.ttl;
  p[9] = 6;
  const std::uint8_t src[4] = {198, 51, 100, 10}, dst[4] = {10, 8, 3, 17};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  if (t.ip_options) p[20] = 1;  // no-operation options
  if (t.ip_options) p[21] = p[22] = p[23] = 1;
  const std::uint16_t ip_sum = static_cast<std::uint16_t>(~fold(sum_words(p, 0, ip_header)));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  std::uint8_t* tcp = &p[ip_header];
  tcp[0] = static_cast<std::uint8_t>(t.sport >> 8);
  tcp[1] = static_cast<std::uint8_t>(t.sport);
  tcp[2] = 5201 >> 8;
  tcp[3] = 5201 & 0xFF;
  // Sequence number written big-endian, most significant byte first.
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(t.seq >> (24 - 8 * i));
  tcp[8] = 0x12;  // acknowledgement 0x12345678
  tcp[9] = 0x34;
  tcp[10] = 0x56;
  tcp[11] = 0x78;
  // Data offset in 32-bit words, in the high nibble: a 20-byte header gives 0x50, and one with 12
  // option bytes gives 0x80.
  tcp[12] = static_cast<std::uint8_t>(tcp_header / 4 << 4);
  tcp[13] = t.flags;
  tcp[14] = 0x20;  // window
  std::copy(t.options.begin(), t.options.end(), tcp + 20);
  for (std::size_t i = 0; i < t.payload; ++i) {
    tcp[tcp_header + i] = static_cast<std::uint8_t>(t.fill + i % 7);
  }
  // The pseudo header's length covers everything after the IP header, TCP options and payload
  // included.
  const std::size_t tcp_length = p.size() - ip_header;
  std::uint16_t sum =
      static_cast<std::uint16_t>(~fold(pseudo(p, tcp_length) + sum_words(p, ip_header, p.size())));
  if (t.bad_checksum) sum ^= 1;
  tcp[16] = static_cast<std::uint8_t>(sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(sum);
  return p;
}

// The writes as text: "0+1+2 3" is a run of packets 0 to 2, then packet 3 as it is.
std::string plan(const std::vector<std::vector<std::uint8_t>>& packets) {
  // plan_tun_writes takes read-only views of the packets and fills writes with packet indexes.
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<TunWrite> writes;
  plan_tun_writes(spans, writes);
  std::string text;
  for (const auto& w : writes) {
    if (!text.empty()) text += ' ';
    // A write with no members is one packet sent unchanged, named by first alone.
    if (w.members.empty()) {
      text += std::to_string(w.first);
      continue;
    }
    // A run is expected to start at the packet its first field names.
    EXPECT_EQ(w.members.front(), w.first);
    for (std::size_t i = 0; i < w.members.size(); ++i) {
      text += (i ? "+" : "") + std::to_string(w.members[i]);
    }
  }
  return text;
}

TEST(TunCoalesce, WhichSegmentsJoinARun) {
  const std::vector<std::uint8_t> stamp1 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  // Differs from stamp1 in a single byte, enough to keep segments carrying the two apart.
  const std::vector<std::uint8_t> stamp2 = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 2};
  struct Case {
    const char* what;
    std::vector<Tcp> segments;
    const char* writes;
  };
  // Worked numbers: with 100-byte payloads, the next contiguous sequence number is seq + 100. So
  // 1000, 1100 and 1200 join, while 1000 then 1200 leaves a gap. 1050 after 1000 overlaps the
  // first segment. 0xFFFFFFC0 + 100 wraps modulo 2^32 to 0x24, and 0x24 + 100 is 0x88.
  const Case cases[] = {
      {"contiguous, the last shorter and pushed",
       {{.seq = 1000}, {.seq = 1100}, {.seq = 1200, .payload = 40, .flags = kAck | kPsh}},
       "0+1+2"},
      {"one segment alone", {{.seq = 1000}}, "0"},
      {"two flows interleaved",
       {{.sport = 1, .seq = 10},
        {.sport = 2, .seq = 50},
        {.sport = 1, .seq = 110},
        {.sport = 2, .seq = 150}},
       "0+2 1+3"},
      {"a gap in sequence numbers", {{.seq = 1000}, {.seq = 1200}, {.seq = 1300}}, "0 1+2"},
      {"a retransmission (overlap)", {{.seq = 1000}, {.seq = 1050}}, "0 1"},
      {"a push ends the run",
       {{.seq = 1000, .flags = kAck | kPsh}, {.seq = 1100}, {.seq = 1200}},
       "0 1+2"},
      {"a FIN is written alone and ends the run",
       {{.seq = 1000}, {.seq = 1100, .flags = kAck | kFin}, {.seq = 1200}},
       "0 1 2"},
      {"a shorter segment ends the run",
       {{.seq = 1000}, {.seq = 1100, .payload = 50}, {.seq = 1150, .payload = 50}},
       "0+1 2"},
      {"a longer segment starts a new run",
       {{.seq = 1000, .payload = 50}, {.seq = 1050, .payload = 100}},
       "0 1"},
      {"same timestamps join",
       {{.seq = 1000, .options = stamp1}, {.seq = 1100, .options = stamp1}},
       "0+1"},
      {"other option bytes do not",
       {{.seq = 1000, .options = stamp1}, {.seq = 1100, .options = stamp2}},
       "0 1"},
      {"another TOS (an ECN mark) does not", {{.seq = 1000}, {.seq = 1100, .tos = 3}}, "0 1"},
      {"IP options are never coalesced",
       {{.seq = 1000, .ip_options = true}, {.seq = 1100, .ip_options = true}},
       "0 1"},
      {"a wrong checksum is left to the stack",
       {{.seq = 1000}, {.seq = 1100, .bad_checksum = true}, {.seq = 1200}},
       "0 1 2"},
      {"a pure acknowledgement is not data", {{.seq = 1000, .payload = 0}, {.seq = 1000}}, "0 1"},
      {"sequence numbers wrap", {{.seq = 0xFFFFFFC0}, {.seq = 0x24}, {.seq = 0x88}}, "0+1+2"},
      {"datagrams of one flow, the last shorter",
       {{.payload = 64, .udp = true},
        {.payload = 64, .udp = true, .no_checksum = true},
        {.payload = 10, .udp = true}},
       "0+1+2"},
      {"datagrams of two flows and a TCP flow between them",
       {{.sport = 1, .udp = true},
        {.sport = 1, .seq = 10},
        {.sport = 2, .udp = true},
        {.sport = 1, .udp = true},
        {.sport = 1, .seq = 110}},
       "0+3 1+4 2"},
      {"a datagram after a shorter one starts a new run",
       {{.payload = 64, .udp = true}, {.payload = 32, .udp = true}, {.payload = 32, .udp = true}},
       "0+1 2"},
      {"a longer datagram starts a new run",
       {{.payload = 32, .udp = true}, {.payload = 64, .udp = true}},
       "0 1"},
      {"another TTL", {{.udp = true}, {.udp = true, .ttl = 9}}, "0 1"},
      {"a wrong UDP checksum is left to the stack",
       {{.udp = true}, {.bad_checksum = true, .udp = true}, {.udp = true}},
       "0 1 2"},
  };
  // Runs are listed in the order of their first member, so two interleaved flows come out as '0+2
  // 1+3'.
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& s : c.segments) packets.push_back(segment(s));
    EXPECT_EQ(plan(packets), c.writes) << c.what;
  }
}

TEST(TunCoalesce, ARunStaysWithinTheLargestIpPacket) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t i = 0; i < 50; ++i) {
    // Each segment starts exactly where the previous one ended, so only the total size can split
    // the run.
    packets.push_back(segment({.seq = 1000 + i * 1400, .payload = 1400}));
  }
  // 40 + 46 * 1400 = 64,440 bytes; one more would pass 65,535.
  std::string first_run = "0";
  for (int i = 1; i < 46; ++i) first_run += "+" + std::to_string(i);
  EXPECT_EQ(plan(packets), first_run + " 46+47+48+49");
}

TEST(TunCoalesce, AUdpRunHoldsAtMost64Datagrams) {
  // Seventy identical datagrams of one flow: only the 64-datagram cap can end the first run,
  // leaving six for a second run starting at packet 64.
  std::vector<std::vector<std::uint8_t>> packets(70, segment({.payload = 16, .udp = true}));
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<TunWrite> writes;
  plan_tun_writes(spans, writes);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].members.size(), 64u);
  EXPECT_EQ(writes[1].members.size(), 6u);
  EXPECT_EQ(writes[1].first, 64u);
  // The reused writes vector must be refilled, not appended to: 70 single writes, not 72 entries.
  plan_tun_writes(spans, writes, /*udp=*/false);
  EXPECT_EQ(writes.size(), 70u) << "no UDP runs when the kernel refused them";
}

TEST(TunCoalesce, AUdpRunIsTheDatagramsBehindOneHeader) {
  const std::vector<std::vector<std::uint8_t>> packets = {
      segment({.payload = 200, .fill = 'a', .udp = true}),
      segment({.payload = 200, .fill = 'k', .udp = true}),
      segment({.payload = 7, .fill = 'u', .udp = true})};
  const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<std::uint8_t> out(kMaxCoalesced);
  VnetHeader header;
  // Payloads of 200 + 200 + 7 give 407 bytes behind one 28-byte IP and UDP header.
  const std::size_t size = build_coalesced(spans, {0, 1, 2}, header, out);
  ASSERT_EQ(size, 28u + 407);
  out.resize(size);
  std::vector<std::uint8_t> payload;
  for (const auto& p : packets) payload.insert(payload.end(), p.begin() + 28, p.end());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 28));
  EXPECT_EQ(out[2] << 8 | out[3], static_cast<int>(size));
  // Folding the header's sum with its checksum included gives 0xFFFF only when that checksum is
  // right.
  EXPECT_EQ(fold(sum_words(out, 0, 20)), 0xFFFF);
  EXPECT_EQ(out[24] << 8 | out[25], static_cast<int>(size - 20)) << "UDP length of the run";
  EXPECT_EQ(header.gso_type, kVnetGsoUdpL4);
  EXPECT_EQ(header.hdr_len, 28);
  // gso_size is the first datagram's payload size, the size the run is cut back into; the last
  // datagram may be shorter, as here with 7 bytes.
  EXPECT_EQ(header.gso_size, 200);
  EXPECT_EQ(header.csum_start, 20);
  // 6 is the offset of the checksum field within the UDP header, which starts at byte 20.
  EXPECT_EQ(header.csum_offset, 6);
  // The field holds the folded pseudo header sum, not its complement, for the stack to finish from
  // csum_start.
  EXPECT_EQ(out[26] << 8 | out[27], fold(pseudo(out, size - 20)));
}

TEST(TunCoalesce, ACoalescedRunIsTheSegmentsBytesBehindOneHeader) {
  const std::vector<std::uint8_t> stamp = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<std::vector<std::uint8_t>> packets = {
      segment({.seq = 7000, .payload = 300, .options = stamp, .fill = 'a'}),
      segment({.seq = 7300, .payload = 300, .options = stamp, .fill = 'k'}),
      segment({.seq = 7600, .payload = 123, .flags = kAck | kPsh, .options = stamp, .fill = 'u'})};
  const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<std::uint8_t> out(kMaxCoalesced);
  VnetHeader header;
  const std::size_t size = build_coalesced(spans, {0, 1, 2}, header, out);
  // 20 bytes of IP header and 32 of TCP header, 12 of them options.
  const std::size_t headers = 20 + 32;
  // 300 + 300 + 123 payload bytes.
  ASSERT_EQ(size, headers + 723);
  out.resize(size);

  // Headers of the first segment, payloads in order.
  std::vector<std::uint8_t> payload;
  for (const auto& p : packets) payload.insert(payload.end(), p.begin() + headers, p.end());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + headers));
  // IP bytes 4 to 9 (identification, fragment field, TTL and protocol) come from the first
  // segment; length and checksum are rewritten, so they are checked separately.
  EXPECT_TRUE(std::equal(packets[0].begin() + 4, packets[0].begin() + 10, out.begin() + 4));
  // Addresses, ports, the first sequence number, acknowledgement, header length; window.
  EXPECT_TRUE(std::equal(packets[0].begin() + 12, packets[0].begin() + 33, out.begin() + 12));
  // Byte 33, the TCP flags, is skipped here and checked below, since the run takes the last
  // segment's push.
  EXPECT_TRUE(std::equal(packets[0].begin() + 34, packets[0].begin() + 36, out.begin() + 34));
  EXPECT_TRUE(std::equal(stamp.begin(), stamp.end(), out.begin() + 40));
  EXPECT_EQ(out[2] << 8 | out[3], static_cast<int>(size));
  EXPECT_EQ(fold(sum_words(out, 0, 20)), 0xFFFF) << "the IP header checksum is right";
  EXPECT_EQ(out[20 + 13], kAck | kPsh) << "the last segment's push is kept";

  // What the stack does with it: completes the checksum from csum_start over the rest, with
  // the pseudo header's sum in the field; the result must be the run's real checksum.
  EXPECT_EQ(header.flags, kVnetNeedsChecksum);
  EXPECT_EQ(header.gso_type, kVnetGsoTcpv4);
  EXPECT_EQ(header.hdr_len, headers);
  EXPECT_EQ(header.gso_size, 300);
  EXPECT_EQ(header.csum_start, 20);
  EXPECT_EQ(header.csum_offset, 16);
  // As with UDP, the field holds the folded pseudo header sum for a TCP length of size - 20.
  EXPECT_EQ(out[36] << 8 | out[37], fold(pseudo(out, size - 20)));
  // Sums from csum_start over the whole TCP part, partial field included, as the stack would, then
  // stores the complement in the field.
  const std::uint16_t completed = static_cast<std::uint16_t>(~fold(sum_words(out, 20, size)));
  out[36] = static_cast<std::uint8_t>(completed >> 8);
  out[37] = static_cast<std::uint8_t>(completed);
  // A right checksum makes the pseudo header sum plus the segment sum fold to 0xFFFF.
  EXPECT_EQ(fold(pseudo(out, size - 20) + sum_words(out, 20, size)), 0xFFFF);
}

}  // namespace
}  // namespace pomu::platform::ndisrd
