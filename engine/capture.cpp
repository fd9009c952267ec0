#include "engine/capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine/shared.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/ndisrd_abi.h"

namespace pomu::engine {
namespace {

// The driver's frames: an Ethernet header and at most a full Ethernet frame.
constexpr std::size_t kEthernetHeader = ndisrd::kEthernetHeaderSize;
constexpr std::size_t kMaxFrame = ndisrd::kMaxFrameSize;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;

spdlog::logger& engine_log() {
  static const auto logger = log::get("pomu_engine::engine");
  return *logger;
}

const std::shared_ptr<const std::string>& node_process_name() {
  static const auto name = std::make_shared<const std::string>("Pomu");
  return name;
}

bool in_prefix(const Ipv4Address& a, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_u32() & mask) == network;
}

// Addresses that never leave the local network: passed directly whoever sends to them.
bool is_direct_ipv4(const Ipv4Address& a) {
  const std::uint32_t v = a.to_u32();
  return in_prefix(a, 0x0A000000, 8) || in_prefix(a, 0xAC100000, 12) ||
         in_prefix(a, 0xC0A80000, 16) || in_prefix(a, 0x7F000000, 8) ||
         in_prefix(a, 0xA9FE0000, 16) || in_prefix(a, 0x64400000, 10) ||
         in_prefix(a, 0xE0000000, 4) || v == 0 || v == 0xFFFFFFFF;
}

bool is_local_ipv6(const Ipv6Address& a) {
  const auto& o = a.octets;
  if (o[0] == 0xFF) return true;                           // ff00::/8 multicast
  if ((o[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  if (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  const bool upper_zero = std::all_of(o.begin(), o.begin() + 15, [](auto b) { return b == 0; });
  return upper_zero && (o[15] == 0 || o[15] == 1);  // :: and ::1
}

const Ipv4Address* v4(const IpAddress& a) { return std::get_if<Ipv4Address>(&a); }

void write_address(std::span<std::uint8_t> ip, std::size_t offset, const Ipv4Address& a) {
  std::copy(a.octets.begin(), a.octets.end(), ip.begin() + static_cast<std::ptrdiff_t>(offset));
}

void insert(EngineShared& s, const FlowKey& key, FlowState state, Instant now, bool pinned = false,
            bool settled = false) {
  s.flows.with([&](FlowTable& t) { t.insert_flow(key, state, now, pinned, settled); });
}

// Into the local stack now, or with the caller's batch when it gives one.
void inject(EngineShared& s, std::span<const std::uint8_t, kEthernetHeader> header,
            std::span<const std::uint8_t> packet, InjectBatch* batch = nullptr) {
  if (batch) {
    batch->add(header, packet);
  } else {
    inject_to_stack(s.driver, s.adapter, header, packet);
  }
}

// A tunnelled packet of the flow, read in the capture thread's round `round`: where the
// driver holds read packets, its drop may be what confirms the flow's connection, so replies
// wait for it (handle_inbound). The device checks a flow's connection with its first packet
// and then at most once every kConsumedCheckEvery; a packet in between is let go with its
// connection confirmed already, and replies need not wait for it. A slightly shorter interval
// here: never a checked packet left out.
void note_confirming_packet(FlowEntry& e, std::uint64_t round, Instant now) {
  constexpr auto kEvery = std::chrono::milliseconds(ndisrd::kConsumedCheckEvery) * 9 / 10;
  if (e.sent_in_round != 0 && now - e.sent_in_round_at < kEvery) return;
  e.sent_in_round = round;
  e.sent_in_round_at = now;
}

// Returns once the capture thread's round `round` has dropped its consumed packets, or after
// the bound (paid once a round, see DropProgress): a reply goes into the stack only after
// the packet it answers is dropped.
void await_drop(EngineShared& s, std::uint64_t round) {
  s.dropped.await(round, s.reply_drop_wait.load());
}

// The Ethernet header of a packet going up to this PC as if the gateway had sent it: the
// captured frame's MACs swapped, type IPv4.
std::array<std::uint8_t, kEthernetHeader> reply_header_of(std::span<const std::uint8_t> frame) {
  std::array<std::uint8_t, kEthernetHeader> header{};
  std::copy(frame.begin() + 6, frame.begin() + 12, header.begin());
  std::copy(frame.begin(), frame.begin() + 6, header.begin() + 6);
  header[12] = 0x08;
  header[13] = 0x00;
  return header;
}

// A ping (ICMP or ICMPv6 echo request, whole). The engine passes every ping, and a ping has
// a connection of its own (an error message would belong to the connection it reports on,
// and must not settle that one), so it is settled like a direct flow.
bool is_echo_request(std::span<const std::uint8_t> ip) {
  if (ip.size() >= 28 && (ip[0] >> 4) == 4) {
    const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
    const bool fragment = (ip[6] & 0x3F) != 0 || ip[7] != 0;  // more fragments, or an offset
    return ip[9] == 1 && !fragment && header >= 20 && ip.size() > header && ip[header] == 8;
  }
  return ip.size() >= 48 && (ip[0] >> 4) == 6 && ip[6] == 58 && ip[40] == 128;
}

// The answer to a peer's SYN: the first packet the stack sends for a connection it accepts.
bool is_syn_ack(const ParsedPacket& p) {
  return p.is_tcp() && (p.tcp_flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
}

// Ends a game connection that began before the engine: the program reconnects, and its new
// connection's SYN is tunnelled.
void reset_connection(EngineShared& s, const ParsedPacket& p, std::span<const std::uint8_t> frame) {
  const auto& src = *v4(p.src);
  const auto& dst = *v4(p.dst);
  const auto rst = build_tcp_reset(dst, src, p.dst_port, p.src_port, p.ack);
  inject(s, reply_header_of(frame), rst);
  s.counters.reset.fetch_add(1);
  engine_log().info("reset existing connection {}:{} -> {}:{}", p.src, p.src_port, p.dst,
                    p.dst_port);
}

// A recorded decision: the state, and for a Direct flow whether it is settled for the
// connection's life (FlowEntry::settled).
struct Decision {
  FlowState state;
  bool settled = false;
};

// The decision for a new flow; none when it needs an owner lookup the batch's budget no
// longer allows (nothing recorded then).
std::optional<Decision> decide_new_flow(EngineShared& s, ProcessOwners& owners,
                                        const ParsedPacket& p, const FlowKey& key,
                                        std::span<const std::uint8_t> frame, Instant now,
                                        const std::optional<NewFlowBudget>& budget,
                                        SendBatch* sends) {
  // Settled: what the decision rests on cannot change while the connection lasts (its
  // destination, an owner that is not the game, the connection being a peer's). Not so a
  // flow with no owner found, or none readable, yet: at its next decision it may turn out
  // to be the game's.
  auto direct = [&](bool settled, bool pinned = false) {
    insert(s, key, FlowState::Direct, now, pinned, settled);
    return Decision{FlowState::Direct, settled};
  };
  const Ipv4Address* dst4 = v4(p.dst);
  if (!dst4) {
    if (is_local_ipv6(std::get<Ipv6Address>(p.dst))) return direct(/*settled=*/true);
  } else {
    // The node's subnet goes through the tunnel even where it is private address space.
    if (s.tunnel && dst4->octets[0] == s.node_address.octets[0] &&
        dst4->octets[1] == s.node_address.octets[1] &&
        dst4->octets[2] == s.node_address.octets[2]) {
      return Decision{
          route_to_tunnel(s, p, key, frame.first(kEthernetHeader), node_process_name(), now)};
    }
    if (is_direct_ipv4(*dst4)) return direct(/*settled=*/true);
  }

  if (budget && s.system.now() >= budget->until) {
    // The answer to a peer's SYN goes direct whoever owns it.
    if (is_syn_ack(p)) return direct(/*settled=*/true);
    s.counters.deferred.fetch_add(1);
    return std::nullopt;
  }
  // Asking the system may take a while: the game's datagrams already in the batch are set
  // on their way first.
  if (sends) sends->release();
  const auto pid = owners.owner_of_flow(p.protocol, p.src, p.src_port, p.dst, p.dst_port);
  if (!pid) {
    s.counters.miss.fetch_add(1);
    engine_log().debug("no owner for {}", key);
    return direct(/*settled=*/false);
  }
  const auto path = owners.cached_image_path(*pid);
  if (!path) return direct(/*settled=*/false);
  const bool is_game = s.matcher.matches(*path);
  if (s.log_flows || (is_game && s.observe_only)) {
    engine_log().info("{} {}:{} -> {}:{} pid={} {}{}", p.is_tcp() ? "tcp" : "udp", p.src,
                      p.src_port, p.dst, p.dst_port, *pid, *path, is_game ? "  [GAME]" : "");
  }
  // The game's own flows stay in view when only observed.
  if (!is_game || s.observe_only) return direct(/*settled=*/!is_game);
  if (!v4(p.src) || !dst4) {
    insert(s, key, FlowState::Blocked, now);  // the game's IPv6 traffic is dropped
    return Decision{FlowState::Blocked};
  }
  if (!p.is_tcp() || p.is_pure_syn()) {
    return Decision{route_to_tunnel(s, p, key, frame.first(kEthernetHeader),
                                    std::make_shared<const std::string>(process_name_of(*path)),
                                    now)};
  }
  if (is_syn_ack(p)) {
    // The game accepts a connection: the peer's SYN reached this PC directly, so the
    // answer and the rest of the connection must leave from the PC's own address too.
    // Kept when the table needs room: forgotten, its next packet would look like a
    // connection from before the engine and be reset.
    return direct(/*settled=*/true, /*pinned=*/true);
  }
  // A connection the game opened before the engine saw it: end it, so that the game
  // reconnects through the tunnel.
  reset_connection(s, p, frame);
  insert(s, key, FlowState::Blocked, now);
  return Decision{FlowState::Blocked};
}

// The largest packet the tunnel carries whole: the tunnel's MTU, of which the MSS limit is
// the part left after the IPv4 and TCP headers.
std::size_t tunnel_mtu(const EngineShared& s) { return std::size_t{s.mss} + 40; }

// Into the tunnel: into the read batch's datagrams when the capture thread has them, which
// leave when the batch is done; otherwise at once.
void into_tunnel(EngineShared& s, SendBatch* sends, std::span<const std::uint8_t> ip,
                 bool duplicate = false) {
  if (sends) {
    sends->add(ip, duplicate);
  } else if (duplicate) {
    s.tunnel->send_with_duplicate(ip);
  } else {
    s.tunnel->send(ip);
  }
}

// Sends a translated IPv4 packet into the tunnel, cut into fragments when it is longer than
// the tunnel's MTU (the tunnel's own datagrams are then never fragmented on the way).
void send_fitted(EngineShared& s, SendBatch* sends, std::span<const std::uint8_t> ip) {
  const std::size_t mtu = tunnel_mtu(s);
  if (ip.size() <= mtu) {
    into_tunnel(s, sends, ip);
    s.counters.out.fetch_add(1);
    return;
  }
  std::array<std::uint8_t, kMaxFrame> piece;
  const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
  for (std::size_t offset = 0;;) {
    const std::size_t n = write_ipv4_fragment(ip, offset, mtu, piece);
    if (n == 0) break;
    into_tunnel(s, sends, std::span(piece).first(n));
    s.counters.out.fetch_add(1);
    offset += n - (offset == 0 ? header : 20);
  }
}

Verdict send_into_tunnel(EngineShared& s, const ParsedPacket& p, const FlowKey& key,
                         std::span<const std::uint8_t> frame, std::span<std::uint8_t> ip,
                         Instant now, SendBatch* sends) {
  ip = ip.first(static_cast<std::size_t>(p.total_len));
  if (s.tunnel && ip.size() > tunnel_mtu(s) && (ip[6] & 0x40) != 0) {
    // Too long for the tunnel and not to be fragmented: the sender learns the tunnel's MTU
    // as from a router on the path, and sends smaller packets.
    const auto refusal =
        build_fragmentation_needed(ip, *v4(p.dst), static_cast<std::uint16_t>(tunnel_mtu(s)));
    inject(s, reply_header_of(frame), refusal);
    return Verdict::kConsumed;
  }
  if (const auto fragment = fragment_id(ip)) {
    // The first fragment of a datagram: its transport checksum covers the whole datagram,
    // so it is adjusted for the new addresses rather than recomputed over this piece.
    rewrite_address(ip, 12, s.tunnel_address);
    if (s.dns && p.dst_port == 53) rewrite_address(ip, 16, *s.dns);
    s.outbound_fragments.with([&](FragmentTable<OutboundFragments>& t) {
      t.remember(*fragment, {.key = key, .tunnel = true}, now);
    });
  } else {
    write_address(ip, 12, s.tunnel_address);
    if (s.dns && p.dst_port == 53) write_address(ip, 16, *s.dns);
    if (p.is_tcp() && p.is_pure_syn()) clamp_mss(ip, s.mss);
    fix_checksums(ip);
  }
  const auto tcp = tcp_details(p);
  s.flows.with([&](FlowTable& t) { t.on_outbound(key, p.total_len, tcp, now); });
  if (!s.tunnel) return Verdict::kConsumed;
  bool duplicate = false;
  if (s.link_assist_active.load() && p.total_len <= kAssistMaxBytes) {
    duplicate = s.flows.with([&](FlowTable& t) { return t.is_primary(key, s.primary); });
  }
  if (duplicate) {
    into_tunnel(s, sends, ip, /*duplicate=*/true);
    s.counters.out.fetch_add(1);
  } else {
    send_fitted(s, sends, ip);
  }
  return Verdict::kConsumed;
}

// A later fragment of an outbound datagram follows its first fragment: into the tunnel
// (translated like it), dropped with a blocked flow, or passed when its datagram is not
// the game's.
Verdict follow_outbound_fragment(EngineShared& s, const ParsedPacket& p, std::span<std::uint8_t> ip,
                                 SendBatch* sends) {
  ip = ip.first(static_cast<std::size_t>(p.total_len));
  const auto fragment = fragment_id(ip);
  if (!fragment) return Verdict::kPass;
  const Instant now = s.system.now();
  const auto known = s.outbound_fragments.with(
      [&](const FragmentTable<OutboundFragments>& t) -> std::optional<OutboundFragments> {
        const OutboundFragments* found = t.find(*fragment, now);
        return found ? std::optional(*found) : std::nullopt;
      });
  if (!known) return Verdict::kPass;
  if (!known->tunnel) return Verdict::kConsumed;
  write_address(ip, 12, s.tunnel_address);
  if (s.dns && known->key.dport == 53) write_address(ip, 16, *s.dns);
  fix_checksums(ip);  // the header's only: a later fragment has no transport header
  s.flows.with([&](FlowTable& t) { t.on_outbound(known->key, p.total_len, std::nullopt, now); });
  if (!s.tunnel) return Verdict::kConsumed;
  send_fitted(s, sends, ip);
  return Verdict::kConsumed;
}

// A later fragment of a reply follows its first fragment into the local stack, which
// reassembles the datagram.
void follow_inbound_fragment(EngineShared& s, const ParsedPacket& p, std::span<std::uint8_t> ip,
                             Instant now, InjectBatch* batch) {
  ip = ip.first(static_cast<std::size_t>(p.total_len));
  const auto fragment = fragment_id(ip);
  if (!fragment || fragment->dst != s.tunnel_address) return;
  const auto known = s.inbound_fragments.with(
      [&](const FragmentTable<InboundFragments>& t) -> std::optional<InboundFragments> {
        const InboundFragments* found = t.find(*fragment, now);
        return found ? std::optional(*found) : std::nullopt;
      });
  if (!known) return;
  s.flows.with(
      [&](FlowTable& t) { (void)t.on_inbound(known->reverse, now, false, p.total_len, {}); });
  write_address(ip, 16, known->nat.local_addr);
  if (known->nat.remote_addr != fragment->src) write_address(ip, 12, known->nat.remote_addr);
  fix_checksums(ip);
  inject(s, known->nat.reply_header, ip, batch);
  s.counters.in.fetch_add(1);
}

// An ICMP error about a tunnelled flow's packet (port unreachable, fragmentation needed on
// the path) goes to the program as if its own packet had met it: the quoted packet is
// translated back to the PC's address and the one the program addressed.
void handle_icmp_error(EngineShared& s, std::span<std::uint8_t> packet, Instant now,
                       InjectBatch* batch) {
  const auto quote = parse_icmp_error(packet);
  if (!quote || quote->inner_src != s.tunnel_address) return;
  const Ipv4Address outer_dst{{packet[16], packet[17], packet[18], packet[19]}};
  if (outer_dst != s.tunnel_address) return;
  const ReverseKey reverse{quote->inner_dst, quote->inner_dst_port, quote->inner_src_port,
                           quote->protocol};
  const std::size_t total =
      std::min<std::size_t>(packet.size(), static_cast<std::size_t>(packet[2] << 8 | packet[3]));
  std::uint64_t sent_in_round = 0;
  const auto nat = s.flows.with(
      [&](FlowTable& t) { return t.on_inbound(reverse, now, false, total, {}, &sent_in_round); });
  if (!nat) {
    s.counters.unmatched.fetch_add(1);
    return;
  }
  const auto ip = packet.first(total);
  translate_icmp_error(ip, nat->local_addr, nat->local_addr, nat->remote_addr);
  // An error about a packet is related to its connection: it waits for the drop as a reply.
  await_drop(s, sent_in_round);
  inject(s, nat->reply_header, ip, batch);
  s.counters.in.fetch_add(1);
}

}  // namespace

std::string process_name_of(std::string_view image_path) {
  // Windows paths use "\"; the Linux stand-in reports native paths with "/".
  const auto cut = image_path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? image_path : image_path.substr(cut + 1));
}

FlowState route_to_tunnel(EngineShared& s, const ParsedPacket& p, const FlowKey& key,
                          std::span<const std::uint8_t> eth,
                          std::shared_ptr<const std::string> process, Instant now) {
  const Ipv4Address* src = v4(p.src);
  const Ipv4Address* dst = v4(p.dst);
  if (!src || !dst) return FlowState::Blocked;
  NatInfo nat;
  nat.local_addr = *src;
  nat.remote_addr = *dst;
  nat.sent_to = (s.dns && p.dst_port == 53) ? *s.dns : *dst;
  nat.local_port = p.src_port;
  nat.remote_port = p.dst_port;
  nat.reply_header = reply_header_of(eth);
  nat.protocol = p.protocol;
  s.flows.with([&](FlowTable& t) {
    t.insert_tunnel_flow(key, nat, std::move(process), now);
    if (FlowEntry* e = t.get(key)) {
      note_confirming_packet(*e, s.deciding_round.load(std::memory_order_relaxed), now);
    }
  });
  return FlowState::Tunnel;
}

Verdict handle_outbound(EngineShared& s, ProcessOwners& owners, std::span<std::uint8_t> frame,
                        const std::optional<NewFlowBudget>& budget, SendBatch* sends) {
  if (frame.size() > kMaxFrame) frame = frame.first(kMaxFrame);
  if (frame.size() < kEthernetHeader) return Verdict::kPass;
  const std::uint16_t ether_type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
  if (ether_type != kEtherIpv4 && ether_type != kEtherIpv6) return Verdict::kPass;
  const auto ip = frame.subspan(kEthernetHeader);
  const auto parsed = parse_packet(ip);
  if (!parsed) return is_echo_request(ip) ? Verdict::kPassBypass : Verdict::kPass;
  const ParsedPacket& p = *parsed;
  if (p.non_first_fragment) {
    s.counters.frag.fetch_add(1);
    return follow_outbound_fragment(s, p, ip, sends);
  }
  // The tunnel's own datagrams to the node.
  if (s.endpoint && p.protocol == kProtocolUdp && p.dst_port == s.endpoint->port) {
    if (const auto* d = v4(p.dst); d && *d == s.endpoint->address) return Verdict::kPass;
  }

  const FlowKey key{p.protocol, p.src, p.src_port, p.dst, p.dst_port};
  Instant now = s.system.now();
  const std::uint64_t round = s.deciding_round.load(std::memory_order_relaxed);
  std::optional<Decision> decision;
  // A pure SYN is always decided afresh: a new connection on a reused port.
  if (!(p.is_tcp() && p.is_pure_syn())) {
    decision = s.flows.with([&](FlowTable& t) -> std::optional<Decision> {
      FlowEntry* e = t.get(key);
      if (!e) return std::nullopt;
      e->last_seen = now;
      e->closing = e->closing || (p.is_tcp() && (p.tcp_flags & (kTcpFin | kTcpRst)) != 0);
      if (e->state == FlowState::Tunnel) note_confirming_packet(*e, round, now);
      return Decision{e->state, e->settled};
    });
  }
  if (!decision) {
    decision = decide_new_flow(s, owners, p, key, frame, now, budget, sends);
    if (!decision) return Verdict::kHeld;
    // The decision may have asked the system; a round trip timed from this packet starts
    // when it leaves, not before the owner was looked up.
    now = s.system.now();
  }

  switch (decision->state) {
    case FlowState::Direct:
      s.counters.direct.fetch_add(1);
      return decision->settled ? Verdict::kPassBypass : Verdict::kPass;
    case FlowState::Blocked:
      if (const auto fragment = fragment_id(ip)) {
        s.outbound_fragments.with([&](FragmentTable<OutboundFragments>& t) {
          t.remember(*fragment, {.key = key, .tunnel = false}, now);
        });
      }
      return Verdict::kConsumed;
    case FlowState::Tunnel:
      if (!v4(p.dst)) return Verdict::kConsumed;
      return send_into_tunnel(s, p, key, frame, ip, now, sends);
  }
  return Verdict::kPass;
}

void handle_inbound(EngineShared& s, std::span<std::uint8_t> packet, InjectBatch* batch) {
  const Instant now = s.system.now();
  // Probe replies from the node.
  if (packet.size() >= 28 && (packet[0] >> 4) == 4 && packet[9] == 1) {
    const std::size_t icmp = std::size_t{packet[0] & 0x0Fu} * 4;
    if (packet.size() >= icmp + 8 && packet[icmp] == 0) {
      const Ipv4Address source{{packet[12], packet[13], packet[14], packet[15]}};
      if (packet[icmp + 4] != kProbeIdentifier[0] || packet[icmp + 5] != kProbeIdentifier[1] ||
          source != s.node_address) {
        return;
      }
      const auto sequence = static_cast<std::uint16_t>(packet[icmp + 6] << 8 | packet[icmp + 7]);
      s.probes.with([&](ProbeTracker& t) { t.on_reply(sequence, now); });
      return;
    }
  }

  const auto parsed = parse_packet(packet);
  if (!parsed) {
    handle_icmp_error(s, packet, now, batch);
    return;
  }
  if (parsed->non_first_fragment) {
    follow_inbound_fragment(s, *parsed, packet, now, batch);
    return;
  }
  const ParsedPacket& p = *parsed;
  const Ipv4Address* src = v4(p.src);
  const Ipv4Address* dst = v4(p.dst);
  if (!src || !dst || *dst != s.tunnel_address) return;

  const ReverseKey reverse{*src, p.src_port, p.dst_port, p.protocol};
  const bool closing = p.is_tcp() && (p.tcp_flags & (kTcpFin | kTcpRst)) != 0;
  const auto tcp = tcp_details(p);
  std::uint64_t sent_in_round = 0;
  const auto nat = s.flows.with([&](FlowTable& t) {
    return t.on_inbound(reverse, now, closing, p.total_len, tcp, &sent_in_round);
  });
  if (!nat) {
    s.counters.unmatched.fetch_add(1);
    return;
  }
  await_drop(s, sent_in_round);
  const auto ip = packet.first(static_cast<std::size_t>(p.total_len));
  if (const auto fragment = fragment_id(ip)) {
    // The first fragment of a reply: the rest follow it by the datagram's identity, and
    // the local stack reassembles them. Its transport checksum covers the whole datagram.
    rewrite_address(ip, 16, nat->local_addr);
    if (nat->remote_addr != *src) rewrite_address(ip, 12, nat->remote_addr);
    s.inbound_fragments.with([&](FragmentTable<InboundFragments>& t) {
      t.remember(*fragment, {.reverse = reverse, .nat = *nat}, now);
    });
  } else {
    write_address(ip, 16, nat->local_addr);
    // Undoes the DNS redirection: the reply seems to come from the server the program asked.
    if (nat->remote_addr != *src) write_address(ip, 12, nat->remote_addr);
    if (p.is_tcp() && (p.tcp_flags & kTcpSyn)) clamp_mss(ip, s.mss);
    fix_checksums(ip);
  }
  inject(s, nat->reply_header, ip, batch);
  s.counters.in.fetch_add(1);
}

namespace {

// Marks packet i of the batch by its verdict; true when it is to be passed on.
bool apply(PacketBatch& batch, std::size_t i, Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return true;
    case Verdict::kPassBypass:
      batch.let_bypass(i);
      return true;
    case Verdict::kConsumed:
    case Verdict::kHeld:  // never after a decision without a budget
      batch.consume(i);
      return false;
  }
  return false;
}

// How the driver answers DROP_PACKETS, and a round whose drop it refused for a while. A
// driver known not to take the request is never sent it (FilterDriver::drop_consumed).
struct Drops {
  bool supported = true;  // cleared once the driver failed the request as unknown
  // A round whose consumed packets the driver still holds after a failed drop: the next read
  // lets go of them, and only then may their replies go.
  std::optional<std::uint64_t> pending;
  bool failing = false;  // the last drop failed (logged once per run of failures)
};

// Sends the batch's tunnel datagrams, drops its consumed packets and gives its passed
// packets back, then begins the next round. A driver that takes DROP_PACKETS (the Linux
// stand-in) holds each read packet until it hears its fate, and that fate is what confirms a
// new connection in connection tracking (for a new flow, about 0.14 ms of the system's work):
// the datagrams leave first, and a reply that comes back before the drop is done waits for it
// in handle_inbound (a stateful firewall would refuse it as unasked for). Any other driver's
// consumed packets are gone with the read, and the round is done at once. Passed packets
// leave after the batch's tunnelled ones; with none passed, the next read starts while a
// flood's last datagrams may still be leaving.
void give_back(EngineShared& s, PacketBatch& batch, std::optional<SendBatch>& sends, bool passed,
               Drops& drops) {
  if (sends && passed) {
    sends->flush();
  } else if (sends) {
    sends->release();
  }
  const std::uint64_t round = s.deciding_round.load(std::memory_order_relaxed);
  bool dropped = true;
  if (drops.supported) {
    if (auto r = s.driver.drop_consumed(s.adapter, batch); !r) {
      if (platform::is_unknown_request(r.error())) {
        // A driver that does not know the request: its read packets are ours already.
        engine_log().info("consumed packets go with the next read: {}", r.error());
        drops.supported = false;
      } else {
        // The driver still holds them: the next read lets go of them. Later rounds drop
        // theirs again.
        if (!drops.failing) engine_log().warn("dropping consumed packets failed: {}", r.error());
        drops.failing = true;
        dropped = false;
      }
    } else {
      drops.failing = false;
    }
  }
  // Rounds are done in order: behind a round that waits for the next read, this one waits too.
  if (dropped && !drops.pending) {
    s.dropped.publish(round);
  } else {
    drops.pending = round;
  }
  s.deciding_round.store(round + 1, std::memory_order_relaxed);
  if (auto r = s.driver.send_packets_to_adapter(s.adapter, batch); !r) {
    engine_log().warn("send to adapter failed: {}", r.error());
  }
}

// Reads that fail. A failure that passes changes nothing: the read is tried again after a
// pause. Once every read has failed for kReadFailureLimit, the capture ends.
class ReadFailures {
 public:
  // After a failed read: the error to end the capture with, or none to try again.
  std::optional<Error> failed(EngineShared& s, const Error& error) {
    const Instant now = s.system.now();
    if (!failing_) {
      failing_ = true;
      since_ = now;
      engine_log().warn("reading packets failed: {}", error);
    } else if (now - since_ >= kReadFailureLimit) {
      return error;
    }
    return std::nullopt;
  }

  void succeeded() {
    if (!failing_) return;
    failing_ = false;
    engine_log().info("reading packets again");
  }

 private:
  bool failing_ = false;
  Instant since_{};  // the first failure since the last read that worked
};

// After a read: a round whose drop failed is done now, as the read let go of its packets.
void read_done(EngineShared& s, Drops& drops) {
  if (!drops.pending) return;
  s.dropped.publish(*drops.pending);
  drops.pending.reset();
}

}  // namespace

Result<void> capture_loop(EngineShared& s) {
  auto event = platform::Event::create();
  if (!event) return fail(std::move(event.error()).context("CreateEvent failed"));
  // Published for stop_run while this function runs (and the event lives).
  s.capture_wake.with([&](platform::Event*& e) { e = &*event; });
  struct Unpublish {
    EngineShared& s;
    ~Unpublish() {
      s.capture_wake.with([](platform::Event*& e) { e = nullptr; });
    }
  } unpublish{s};
  // A stop that came before the event was published.
  if (!s.running->load()) (void)event->set();
  if (auto r = s.driver.set_event(s.adapter, *event); !r) return fail(r.error());
  if (auto r = s.driver.set_adapter_mode(s.adapter, ndisrd::kModeDivertSent); !r) {
    return fail(r.error());
  }
  engine_log().info("capturing outbound traffic");
  s.deciding_round.store(s.dropped.dropped() + 1, std::memory_order_relaxed);
  s.capture_began.raise();

  ProcessOwners owners = s.system.make_owners();
  PacketBatch batch;
  std::vector<std::size_t> held;
  held.reserve(PacketBatch::kCapacity);
  Drops drops;
  // The tunnel's datagrams of one read batch, sent together when it is done (the head of a
  // burst first, see SendBatch::after_idle).
  std::optional<SendBatch> sends;
  if (s.tunnel) sends.emplace(*s.tunnel);
  ReadFailures read_failures;
  std::optional<Error> failure;
  while (s.running->load() && !failure) {
    (void)event->wait(kCaptureWait);
    (void)event->reset();
    if (sends) sends->after_idle();
    for (;;) {
      const auto n = s.driver.read_packets(s.adapter, batch);
      if (!n) {
        failure = read_failures.failed(s, n.error());
        if (failure) break;
        // Tried again without waiting for the event: it was reset before this read, and
        // the packets that signalled it may still wait.
        std::this_thread::sleep_for(kReadRetryPause);
        if (!s.running->load()) break;
        continue;
      }
      read_failures.succeeded();
      read_done(s, drops);
      if (*n == 0) break;
      const NewFlowBudget budget{s.system.now() + kNewFlowBudget};
      held.clear();
      bool passed = false;
      for (std::size_t i = 0; i < *n; ++i) {
        const Verdict verdict =
            handle_outbound(s, owners, batch.frame(i), budget, sends ? &*sends : nullptr);
        if (verdict == Verdict::kHeld) {
          batch.hold(i);
          held.push_back(i);
          continue;
        }
        passed |= apply(batch, i, verdict);
      }
      give_back(s, batch, sends, passed, drops);
      // The flows the budget left undecided, now that the batch's other packets are on
      // their way: asked without a budget, so none of them is lost on a slow machine.
      if (!held.empty()) {
        passed = false;
        for (const std::size_t i : held) {
          batch.release(i);
          passed |= apply(
              batch, i,
              handle_outbound(s, owners, batch.frame(i), std::nullopt, sends ? &*sends : nullptr));
        }
        give_back(s, batch, sends, passed, drops);
      }
    }
  }

  if (auto r = s.driver.set_adapter_mode(s.adapter, ndisrd::kModeNone); !r) {
    engine_log().warn("could not restore adapter mode: {}", r.error());
  }
  (void)s.driver.flush_adapter_queue(s.adapter);
  engine_log().info("capture stopped, adapter restored");
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace pomu::engine
