// Feeds arbitrary bytes to the packet codec. Each routine gets a buffer of exactly the
// input's size on the heap, so any read or write past the packet trips ASan; the
// properties checked below are the ones the engine relies on between the routines.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "engine/codec.h"

namespace {

using namespace pomu::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

// Sums words one at a time, independently of the production code's wide loop.
std::uint32_t slow_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] * 256u : p[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto owned = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(owned.get(), data, size);
  const std::span<std::uint8_t> packet(owned.get(), size);

  check(internet_checksum(packet) == static_cast<std::uint16_t>(~slow_sum(packet.data(), size)));

  const auto parsed = parse_packet(packet);
  if (parsed) {
    check(parsed->total_len <= size);
    check(parsed->payload_len <= parsed->total_len);
    check(parsed->protocol == kProtocolTcp || parsed->protocol == kProtocolUdp);
  }

  // The rewriting routines take IPv4 packets; on those they change nothing that parsing
  // reads.
  const bool version4 = size > 0 && (packet[0] >> 4) == 4;
  fix_checksums(packet);
  if (version4) {
    const auto reparsed = parse_packet(packet);
    check(reparsed.has_value() == parsed.has_value());
    if (parsed) check(*reparsed == *parsed);
  }

  const bool ipv4 = parsed && std::holds_alternative<Ipv4Address>(parsed->src);
  if (ipv4) {
    const std::size_t header = std::size_t(packet[0] & 0x0F) * 4;
    check(slow_sum(packet.data(), header) == 0xFFFF);
    if (!parsed->non_first_fragment) {
      const std::size_t l4_len = parsed->total_len - header;
      std::uint32_t sum = slow_sum(packet.data() + 12, 8, parsed->protocol + std::uint32_t(l4_len));
      check(slow_sum(packet.data() + header, l4_len, sum) == 0xFFFF);
    }
  }

  const std::uint16_t limit = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  if (clamp_mss(packet, limit)) {
    // Only an MSS value above the limit was lowered to it; the next call finds nothing.
    check(!clamp_mss(packet, limit));
    if (version4) {
      const auto clamped = parse_packet(packet);
      check(clamped.has_value() == parsed.has_value());
      if (parsed) check(*clamped == *parsed);
    }
  }

  if (size >= 14) {
    Ipv4Address src, dst;
    std::memcpy(src.octets.data(), data, 4);
    std::memcpy(dst.octets.data(), data + 4, 4);
    std::uint32_t seq;
    std::memcpy(&seq, data + 10, 4);
    const auto reset = build_tcp_reset(src, dst, static_cast<std::uint16_t>(data[8] << 8 | data[9]),
                                       static_cast<std::uint16_t>(data[9] << 8 | data[8]), seq);
    const auto rst = parse_packet(reset);
    check(rst && rst->tcp_flags == kTcpRst && rst->seq == seq && rst->total_len == 40);
  }
  return 0;
}
