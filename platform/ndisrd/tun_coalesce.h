#pragma once

// What a receive offload (GRO) does, for packets written into a TUN that takes a
// virtio-net header in front of each packet (IFF_VNET_HDR): TCP/IPv4 segments of one flow
// that continue each other are written as one large segment with GSO information, and so
// are UDP/IPv4 datagrams of one flow (at most 64), so the local stack receives the run
// with one pass instead of one per packet, and splits it again where it must (a UDP socket
// still receives each datagram by itself; forwarding). Everything else is written as it is.
//
// A UDP run holds datagrams of one flow with the same TOS, TTL and don't-fragment bit, no
// IP options, not fragments, every one but the last of the first one's size and the last
// no larger, each with a right checksum or none; at most 65,535 bytes.
//
// A TCP run holds segments that a receiver could not tell apart from one large segment: the
// same addresses, ports, TOS, TTL and don't-fragment bit, no IP options, not fragments;
// TCP with only ACK (and PSH on the last segment), the same acknowledgement, window and
// option bytes, sequence numbers without gap or overlap, every segment but the last of the
// first one's size and the last no larger; at most 65,535 bytes. A segment that cannot
// join (another flag, a gap, other options) ends its flow's run, so a flow's packets never
// change order. Packets of different flows may: a run is written where its first segment
// stood.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pomu::platform::ndisrd {

#pragma pack(push, 1)
// struct virtio_net_hdr, in the host's byte order (a TUN's default).
struct VnetHeader {
  std::uint8_t flags = 0;      // 1: the checksum at csum_start + csum_offset is to be completed
  std::uint8_t gso_type = 0;   // 0: none, 1: TCP over IPv4, 5: UDP
  std::uint16_t hdr_len = 0;   // IP and TCP headers
  std::uint16_t gso_size = 0;  // payload bytes of each segment but the last
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
#pragma pack(pop)
static_assert(sizeof(VnetHeader) == 10);

inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kVnetGsoTcpv4 = 1;
inline constexpr std::uint8_t kVnetGsoUdpL4 = 5;
inline constexpr std::size_t kMaxCoalesced = 65'535;

// One write into the TUN: packets[first], or the run of `count` segments starting there
// (`members` lists them, in order).
struct TunWrite {
  std::size_t first = 0;
  std::vector<std::size_t> members;  // empty for a packet written as it is
};

// Groups `packets` (IP packets, in the order given) into writes, in the order to write them;
// UDP datagrams only while `udp` (a kernel that refuses UDP runs gets none).
void plan_tun_writes(std::span<const std::span<const std::uint8_t>> packets,
                     std::vector<TunWrite>& writes, bool udp = true);

// The header and bytes of one coalesced run (at least two segments) into `out` (65,535
// bytes suffice); returns the bytes written. The TCP or UDP checksum field holds the pseudo
// header's sum, which the stack completes, and the IP header's length and checksum (and
// UDP's length) are the whole run's; PSH is kept when the last segment had it.
std::size_t build_coalesced(std::span<const std::span<const std::uint8_t>> packets,
                            const std::vector<std::size_t>& members, VnetHeader& header,
                            std::span<std::uint8_t> out);

}  // namespace pomu::platform::ndisrd
