#include "engine/flows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <variant>

#include "engine/game_matcher.h"  // to_lower

namespace pomu::engine {
namespace {

constexpr std::uint8_t kTcp = 6;

constexpr auto kRttWindow = std::chrono::seconds(5);
constexpr auto kRttStale = std::chrono::seconds(15);
constexpr float kWeightDecay = 0.8f;

// Idle limits after the last packet of a flow.
constexpr auto kIdleDirect = std::chrono::seconds(120);
constexpr auto kIdleBlocked = std::chrono::seconds(5);
constexpr auto kIdleClosing = std::chrono::seconds(15);
constexpr auto kIdleTcp = std::chrono::seconds(7200);
constexpr auto kIdleOther = std::chrono::seconds(180);

// Whether `to - from`, in whole seconds, has reached `limit`; for a positive limit that is
// the same as the exact difference reaching it. `to` may lie a little before `from`: the
// capture and receive threads read the clock before taking the table lock.
bool reached(Instant from, Instant to, std::chrono::seconds limit) {
  return to > from && to - from >= limit;
}

// Milliseconds as f32, rounded the way the reported figures are defined: whole seconds
// plus the nanoseconds over 1e9, in f32, times 1000 (not the nearest f32 to the exact
// value, which differs in the last place for about a third of all durations).
float elapsed_ms(Instant from, Instant to) {
  if (to <= from) return 0.0f;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - seconds;
  return (static_cast<float>(seconds.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
}

// Sequence-space comparison (RFC 1982): `a` lies before `b` when the 32-bit difference,
// read as signed, is negative.
bool seq_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// Hash mixing in the style of a 64-bit finaliser: cheap, and every input bit reaches
// every output bit, so keys that differ only in a port spread over the buckets.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint64_t mix_address(std::uint64_t h, const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return mix(h, v4->to_u32());
  const auto& v6 = std::get<Ipv6Address>(address).octets;
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, v6.data(), 8);
  std::memcpy(&lo, v6.data() + 8, 8);
  return mix(mix(h ^ 0x6, hi), lo);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The total order of f32 values as a signed integer (IEEE 754 totalOrder).
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::uint64_t h =
      mix(0, std::uint64_t{key.proto} << 32 | std::uint64_t{key.sport} << 16 | key.dport);
  h = mix_address(h, key.src);
  h = mix_address(h, key.dst);
  return static_cast<std::size_t>(h);
}

std::size_t ReverseKeyHash::operator()(const ReverseKey& key) const noexcept {
  const std::uint64_t ports_proto =
      std::uint64_t{key.remote_port} << 24 | std::uint64_t{key.local_port} << 8 | key.protocol;
  return static_cast<std::size_t>(mix(mix(0, key.sent_to.to_u32()), ports_proto));
}

std::optional<TcpDetails> tcp_details(const ParsedPacket& packet) {
  if (packet.protocol != kProtocolTcp) return std::nullopt;
  return TcpDetails{
      .payload_len = packet.payload_len,
      .seq = packet.seq,
      .ack = packet.ack,
      .syn = (packet.tcp_flags & kTcpSyn) != 0,
      .ack_flag = (packet.tcp_flags & kTcpAck) != 0,
  };
}

void FlowEntry::on_ack(std::uint32_t ack, Instant now) {
  if (!sent_at || seq_before(ack, expected_ack)) return;
  const float rtt = elapsed_ms(*sent_at, now);
  sent_at.reset();
  if (!window_start || reached(*window_start, now, kRttWindow)) {
    rtt_previous = rtt_current;
    window_start = now;
    rtt_current = rtt;
  } else {
    rtt_current = rtt_current ? std::min(*rtt_current, rtt) : rtt;
  }
  last_rtt_at = now;
}

std::optional<float> FlowEntry::rtt(Instant now) const {
  if (!last_rtt_at || reached(*last_rtt_at, now, kRttStale)) return std::nullopt;
  if (rtt_current && rtt_previous) return std::min(*rtt_current, *rtt_previous);
  return rtt_current ? rtt_current : rtt_previous;
}

FlowEntry* FlowTable::get(const FlowKey& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &slots_[it->second].entry;
}

const FlowEntry* FlowTable::get(const FlowKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &slots_[it->second].entry;
}

void FlowTable::store(const FlowKey& key, FlowEntry entry) {
  if (auto it = index_.find(key); it != index_.end()) {
    slots_[it->second].entry = std::move(entry);
    return;
  }
  if (slots_.size() >= max_flows_) evict_for_room();
  index_.emplace(key, static_cast<std::uint32_t>(slots_.size()));
  slots_.push_back(Slot{key, std::move(entry)});
}

void FlowTable::remove_slot(std::size_t i) {
  drop_reverse(slots_[i].key, slots_[i].entry);
  index_.erase(slots_[i].key);
  if (i + 1 != slots_.size()) {
    slots_[i] = std::move(slots_.back());
    index_.find(slots_[i].key)->second = static_cast<std::uint32_t>(i);
  }
  slots_.pop_back();
}

void FlowTable::evict_for_room() {
  // Candidates: the direct flows, or the blocked ones when there is no direct flow.
  for (const FlowState state : {FlowState::Direct, FlowState::Blocked}) {
    std::vector<std::pair<Instant, std::uint32_t>> idle;  // last seen, slot
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const FlowEntry& e = slots_[i].entry;
      if (e.state == state && !e.pinned)
        idle.emplace_back(e.last_seen, static_cast<std::uint32_t>(i));
    }
    if (idle.empty()) continue;
    const std::size_t count = std::max<std::size_t>(1, std::min(idle.size(), max_flows_ / 10));
    std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     idle.end());
    idle.resize(count);
    // Highest slot first: the last slot moved into a gap is then never one still to go.
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [seen, slot] : idle) remove_slot(slot);
    return;
  }
}

// A reverse entry belongs to the flow that put it there last; a flow that was displaced
// from its reverse key by a newer one must not take the newer flow's reply route with it.
void FlowTable::drop_reverse(const FlowKey& key, const FlowEntry& entry) {
  if (!entry.nat) return;
  auto it = reverse_.find(entry.nat->reverse_key());
  if (it != reverse_.end() && it->second.key == key) reverse_.erase(it);
}

ProcessTotals& FlowTable::totals_of(FlowEntry& entry) {
  if (!entry.totals) {
    auto it = process_totals_.find(std::string_view(*entry.process));
    if (it == process_totals_.end())
      it = process_totals_.emplace(*entry.process, ProcessTotals{}).first;
    entry.totals = &it->second;
  }
  return *entry.totals;
}

void FlowTable::insert_flow(const FlowKey& key, FlowState state, Instant now, bool pinned,
                            bool settled) {
  if (const FlowEntry* old = get(key)) drop_reverse(key, *old);
  FlowEntry entry(state, key.proto, now);
  entry.pinned = pinned;
  entry.settled = settled && state == FlowState::Direct;
  store(key, std::move(entry));
}

void FlowTable::insert_tunnel_flow(const FlowKey& key, const NatInfo& nat,
                                   std::shared_ptr<const std::string> process, Instant now) {
  if (const FlowEntry* old = get(key)) drop_reverse(key, *old);
  reverse_.insert_or_assign(nat.reverse_key(), Reverse{key, nat});
  FlowEntry entry(FlowState::Tunnel, key.proto, now);
  entry.nat = nat;
  entry.process = std::move(process);
  store(key, std::move(entry));
}

void FlowTable::on_outbound(const FlowKey& key, std::uint64_t bytes,
                            const std::optional<TcpDetails>& tcp, Instant now) {
  FlowEntry* entry = get(key);
  if (!entry) return;
  entry->tx_bytes += bytes;
  entry->weight += 1.0f;
  if (tcp && (tcp->payload_len != 0 || tcp->syn)) {
    if (!entry->sent_at) {
      // Sequence space wraps: the segment's end is taken modulo 2^32.
      entry->expected_ack =
          tcp->seq + static_cast<std::uint32_t>(tcp->payload_len) + (tcp->syn ? 1u : 0u);
      entry->sent_at = now;
    } else if (tcp->payload_len != 0 && seq_before(tcp->seq, entry->expected_ack)) {
      // Karn: a retransmission's acknowledgement cannot be matched to one send time.
      entry->sent_at.reset();
    }
  }
  if (entry->process) totals_of(*entry).tx += bytes;
}

std::optional<NatInfo> FlowTable::on_inbound(const ReverseKey& key, Instant now, bool closing,
                                             std::uint64_t bytes,
                                             const std::optional<TcpDetails>& tcp,
                                             std::uint64_t* sent_in_round) {
  auto it = reverse_.find(key);
  if (it == reverse_.end()) return std::nullopt;
  if (FlowEntry* entry = get(it->second.key)) {
    entry->last_seen = now;
    entry->closing |= closing;
    entry->rx_bytes += bytes;
    entry->weight += 1.0f;
    if (tcp && tcp->ack_flag) entry->on_ack(tcp->ack, now);
    if (entry->process) totals_of(*entry).rx += bytes;
    if (sent_in_round) *sent_in_round = entry->sent_in_round;
  }
  return it->second.nat;
}

bool FlowTable::is_primary(const FlowKey& key, std::span<const std::string> primary) const {
  const FlowEntry* entry = get(key);
  if (!entry || !entry->process) return false;
  return std::any_of(primary.begin(), primary.end(),
                     [&](const std::string& name) { return ascii_iequal(*entry->process, name); });
}

void expire_flows(FlowTable& table, Instant now) {
  auto limit = [](const FlowEntry& entry) {
    switch (entry.state) {
      case FlowState::Direct:
        return kIdleDirect;
      case FlowState::Blocked:
        return kIdleBlocked;
      case FlowState::Tunnel:
        break;
    }
    if (entry.closing) return kIdleClosing;
    return entry.protocol == kTcp ? kIdleTcp : kIdleOther;
  };
  auto& slots = table.slots_;
  for (std::size_t i = 0; i < slots.size();) {
    if (!reached(slots[i].entry.last_seen, now, limit(slots[i].entry))) {
      ++i;
      continue;
    }
    table.remove_slot(i);  // slot i now holds an entry not yet looked at
  }
}

FlowSnapshot flow_snapshot(FlowTable& table, std::span<const std::string> primary, Instant now) {
  // The most active open flows so far, best first: weight highest first, then table
  // order, i.e. the head of a stable sort, kept without sorting the whole table.
  struct Line {
    std::int32_t weight;  // total_order_key of the weight before the decay
    const FlowKey* key;
    const FlowEntry* entry;
    std::optional<float> rtt;
  };
  std::array<Line, kSnapshotFlows> top;
  std::size_t shown = 0;
  auto offer = [&](const Line& line) {
    // A later flow of equal weight ranks after the ones met before it.
    if (shown == top.size() && line.weight <= top[shown - 1].weight) return;
    std::size_t at = std::min(shown, top.size() - 1);
    while (at > 0 && top[at - 1].weight < line.weight) {
      top[at] = top[at - 1];
      --at;
    }
    top[at] = line;
    shown = std::min(shown + 1, top.size());
  };

  std::vector<std::string> primary_lower;
  primary_lower.reserve(primary.size());
  for (const auto& name : primary) primary_lower.push_back(to_lower(name));
  // Flows of one program share its name; lower each name once per snapshot.
  std::unordered_map<std::string_view, bool> is_game_name;
  auto is_game = [&](const std::string& name) {
    auto [it, fresh] = is_game_name.try_emplace(name, false);
    if (fresh) {
      const std::string lower = to_lower(name);
      it->second =
          std::find(primary_lower.begin(), primary_lower.end(), lower) != primary_lower.end();
    }
    return it->second;
  };

  std::optional<float> game_ping;
  float game_ping_weight = 0.0f;
  for (auto& [key, entry] : table.slots_) {
    if (entry.state != FlowState::Tunnel || !entry.process) continue;
    if (!entry.closing) {
      // A program without accounted bytes has no totals and so no line to count on.
      if (!entry.totals) {
        auto it = table.process_totals_.find(std::string_view(*entry.process));
        if (it != table.process_totals_.end()) entry.totals = &it->second;
      }
      if (entry.totals) ++entry.totals->connections;
    }
    const std::optional<float> rtt = entry.rtt(now);
    if (rtt && entry.protocol == kTcp && (!game_ping || entry.weight > game_ping_weight) &&
        is_game(*entry.process)) {
      game_ping = rtt;
      game_ping_weight = entry.weight;
    }
    if (!entry.closing) offer({total_order_key(entry.weight), &key, &entry, rtt});
    entry.weight *= kWeightDecay;
  }

  FlowSnapshot snapshot;
  snapshot.flows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const Line& line = top[i];
    snapshot.flows.push_back(records::FlowStat{
        .process = *line.entry->process,
        .protocol = line.entry->protocol == kTcp ? "TCP" : "UDP",
        .remote = fmt::format("{}:{}", line.key->dst, line.key->dport),
        .rtt_ms = line.rtt,
        .tx_bytes = line.entry->tx_bytes,
        .rx_bytes = line.entry->rx_bytes,
    });
  }

  snapshot.processes.reserve(table.process_totals_.size());
  for (auto& [name, totals] : table.process_totals_) {
    snapshot.total_tx += totals.tx;
    snapshot.total_rx += totals.rx;
    snapshot.processes.push_back(records::ProcessStat{
        .name = name,
        .connections = totals.connections,
        .tx_bytes = totals.tx,
        .rx_bytes = totals.rx,
    });
    totals.connections = 0;
  }
  std::stable_sort(snapshot.processes.begin(), snapshot.processes.end(),
                   [](const records::ProcessStat& a, const records::ProcessStat& b) {
                     return a.tx_bytes + a.rx_bytes > b.tx_bytes + b.rx_bytes;
                   });
  snapshot.game_ping = game_ping;
  return snapshot;
}

}  // namespace pomu::engine

auto fmt::formatter<pomu::engine::FlowKey>::format(const pomu::engine::FlowKey& key,
                                                   fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(),
                        "FlowKey {{ proto: {}, src: {}, sport: {}, dst: {}, dport: {} }}",
                        key.proto, key.src, key.sport, key.dst, key.dport);
}
