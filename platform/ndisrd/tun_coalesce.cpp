#include "platform/ndisrd/tun_coalesce.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/bytes.h"

namespace pomu::platform::ndisrd {
namespace {

constexpr std::size_t kIpHeader = 20;  // runs never carry IP options
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kUdpHeader = 8;
// The most datagrams the stack takes in one UDP GSO packet.
constexpr std::size_t kMaxUdpSegments = 64;
constexpr std::uint8_t kFlagPsh = 0x08;
constexpr std::uint8_t kFlagAck = 0x10;

using bytes::fold;
using bytes::load_be16;
using bytes::load_be32;
using bytes::ones_sum;
using bytes::store_be16;

// The pseudo header's sum for the packet's own protocol and `length` bytes of it.
std::uint64_t pseudo_sum(const std::uint8_t* ip, std::size_t length) {
  return ones_sum(ip + 12, 8) + ip[9] + length;
}

struct FlowKey {
  std::array<std::uint8_t, 13> bytes{};  // addresses, ports and protocol
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// A TCP or UDP over IPv4 packet's flow, when it has one (not a later fragment).
std::optional<FlowKey> flow_of(std::span<const std::uint8_t> ip) {
  if (ip.size() < kIpHeader || ip[0] >> 4 != 4 || (ip[9] != kTcp && ip[9] != kUdp)) {
    return std::nullopt;
  }
  const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
  if ((load_be16(&ip[6]) & 0x1FFF) != 0 || header < kIpHeader || ip.size() < header + 4) {
    return std::nullopt;
  }
  FlowKey key;
  std::memcpy(key.bytes.data(), &ip[12], 8);
  std::memcpy(key.bytes.data() + 8, &ip[header], 4);
  key.bytes[12] = ip[9];
  return key;
}

// A segment that may be part of a run.
struct Segment {
  std::size_t header = 0;  // the TCP or UDP header
  std::size_t payload = 0;
  std::uint32_t seq = 0;  // TCP only
  bool psh = false;
};

std::optional<Segment> udp_segment_of(std::span<const std::uint8_t> ip) {
  const std::uint8_t* udp = ip.data() + kIpHeader;
  if (ip.size() <= kIpHeader + kUdpHeader || load_be16(udp + 4) != ip.size() - kIpHeader) {
    return std::nullopt;
  }
  // As for TCP: a run's checksum is trusted. A datagram without one (0) has nothing to lose.
  const std::size_t length = ip.size() - kIpHeader;
  if (load_be16(udp + 6) != 0 &&
      fold(pseudo_sum(ip.data(), length) + ones_sum(udp, length)) != 0xFFFF) {
    return std::nullopt;
  }
  return Segment{.header = kUdpHeader, .payload = length - kUdpHeader};
}

std::optional<Segment> segment_of(std::span<const std::uint8_t> ip) {
  // No IP options, not a fragment (don't-fragment may be set), exactly the packet's bytes.
  if (ip.size() < kIpHeader + kUdpHeader || ip[0] != 0x45) return std::nullopt;
  if ((load_be16(&ip[6]) & 0x3FFF) != 0 || load_be16(&ip[2]) != ip.size()) return std::nullopt;
  if (ip[9] == kUdp) return udp_segment_of(ip);
  if (ip[9] != kTcp || ip.size() < kIpHeader + 20) return std::nullopt;
  const std::uint8_t* tcp = ip.data() + kIpHeader;
  const std::size_t tcp_header = std::size_t{tcp[12]} / 16 * 4;
  if (tcp_header < 20 || kIpHeader + tcp_header >= ip.size()) return std::nullopt;  // no data
  const std::uint8_t flags = tcp[13];
  if ((flags & ~kFlagPsh) != kFlagAck || (tcp[12] & 0x0F) != 0) return std::nullopt;
  // The stack trusts a run's checksum: only segments whose own checksum is right join one.
  const std::size_t tcp_length = ip.size() - kIpHeader;
  if (fold(pseudo_sum(ip.data(), tcp_length) + ones_sum(tcp, tcp_length)) != 0xFFFF) {
    return std::nullopt;
  }
  return Segment{.header = tcp_header,
                 .payload = tcp_length - tcp_header,
                 .seq = load_be32(tcp + 4),
                 .psh = (flags & kFlagPsh) != 0};
}

// Whether a segment's headers match the run's first segment's apart from the fields that
// differ along a run (IP length, identification and checksum; TCP sequence number, PSH,
// checksum).
bool same_headers(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next,
                  std::size_t tcp_header) {
  const std::uint8_t* a = first.data();
  const std::uint8_t* b = next.data();
  if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) return false;
  if (a[9] == kUdp) return true;  // UDP: the flow (addresses and ports) is all there is
  const std::uint8_t* ta = a + kIpHeader;
  const std::uint8_t* tb = b + kIpHeader;
  if (ta[12] != tb[12] || std::memcmp(ta + 8, tb + 8, 4) != 0) return false;  // offset, ack
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;                    // window
  return std::memcmp(ta + 20, tb + 20, tcp_header - 20) == 0;                 // options
}

struct Run {
  FlowKey key;
  std::size_t write = 0;  // index into the writes
  std::size_t first = 0;  // the first segment's packet
  Segment head;
  std::uint32_t next_seq = 0;
  std::size_t bytes = 0;  // headers and payloads so far
  std::size_t segments = 1;
  bool open = true;
};

}  // namespace

void plan_tun_writes(std::span<const std::span<const std::uint8_t>> packets,
                     std::vector<TunWrite>& writes, bool udp_runs) {
  writes.clear();
  std::vector<Run> runs;  // the latest run of each flow seen
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto ip = packets[i];
    const auto key = flow_of(ip);
    Run* run = nullptr;
    if (key) {
      for (Run& r : runs) {
        if (r.key == *key) run = &r;
      }
    }
    const auto segment = key && (udp_runs || ip[9] != kUdp) ? segment_of(ip) : std::nullopt;
    if (!segment) {
      // Written as it is; its flow's later segments must not join a run written before it.
      if (run) run->open = false;
      writes.push_back({.first = i});
      continue;
    }
    const bool udp = ip[9] == kUdp;
    if (run && run->open && (udp || segment->seq == run->next_seq) &&
        (!udp || run->segments < kMaxUdpSegments) && segment->payload <= run->head.payload &&
        run->bytes + segment->payload <= kMaxCoalesced && segment->header == run->head.header &&
        same_headers(packets[run->first], ip, segment->header)) {
      auto& members = writes[run->write].members;
      if (members.empty()) members.push_back(run->first);
      members.push_back(i);
      run->next_seq += static_cast<std::uint32_t>(segment->payload);
      run->bytes += segment->payload;
      ++run->segments;
      // A shorter segment or a push ends the run, as it would end a sender's burst.
      run->open = !segment->psh && segment->payload == run->head.payload;
      continue;
    }
    Run fresh{.key = *key,
              .write = writes.size(),
              .first = i,
              .head = *segment,
              .next_seq = segment->seq + static_cast<std::uint32_t>(segment->payload),
              .bytes = ip.size(),
              .open = !segment->psh};
    writes.push_back({.first = i});
    if (run) {
      *run = fresh;
    } else {
      runs.push_back(fresh);
    }
  }
}

std::size_t build_coalesced(std::span<const std::span<const std::uint8_t>> packets,
                            const std::vector<std::size_t>& members, VnetHeader& header,
                            std::span<std::uint8_t> out) {
  const auto first = packets[members.front()];
  const bool udp = first[9] == kUdp;
  const std::size_t headers =
      kIpHeader + (udp ? kUdpHeader : std::size_t{first[kIpHeader + 12]} / 16 * 4);
  std::size_t size = headers;
  for (const std::size_t m : members) size += packets[m].size() - headers;
  if (size > out.size() || size > kMaxCoalesced) return 0;
  std::uint8_t* o = out.data();
  std::memcpy(o, first.data(), headers);
  std::size_t at = headers;
  for (const std::size_t m : members) {
    const auto segment = packets[m];
    std::memcpy(o + at, segment.data() + headers, segment.size() - headers);
    at += segment.size() - headers;
  }
  store_be16(o + 2, static_cast<std::uint16_t>(size));
  o[10] = o[11] = 0;
  store_be16(o + 10, static_cast<std::uint16_t>(~fold(ones_sum(o, kIpHeader))));
  std::uint8_t* l4 = o + kIpHeader;
  if (udp) {
    store_be16(l4 + 4, static_cast<std::uint16_t>(size - kIpHeader));
  } else {
    l4[13] = packets[members.back()][kIpHeader + 13];  // PSH of the last segment
  }
  // The stack completes the checksum from here over the transport header and data.
  const std::uint16_t checksum_at = udp ? 6 : 16;
  store_be16(l4 + checksum_at, fold(pseudo_sum(o, size - kIpHeader)));
  header = VnetHeader{.flags = kVnetNeedsChecksum,
                      .gso_type = udp ? kVnetGsoUdpL4 : kVnetGsoTcpv4,
                      .hdr_len = static_cast<std::uint16_t>(headers),
                      .gso_size = static_cast<std::uint16_t>(first.size() - headers),
                      .csum_start = kIpHeader,
                      .csum_offset = checksum_at};
  return size;
}

}  // namespace pomu::platform::ndisrd
