#pragma once

// The flow table: what to do with the next packets of every flow the capture thread has
// decided, the address translation that routes a tunnelled flow's replies back, and the
// traffic figures (bytes, activity weight, TCP round-trip time) the metrics thread reports.
//
// Not thread-safe by itself: the engine keeps the whole table under one mutex and every
// call below runs with it held. Time is passed in (monotonic), so callers and tests own
// the clock.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/codec.h"
#include "records/status.h"

namespace pomu::engine {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A flow in its outbound direction: the local side is `src`.
struct FlowKey {
  std::uint8_t proto = 0;
  IpAddress src;
  std::uint16_t sport = 0;
  IpAddress dst;
  std::uint16_t dport = 0;

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept;
};

enum class FlowState : std::uint8_t { Direct = 0, Tunnel = 1, Blocked = 2 };

// What a reply from the tunnel carries, to find its flow.
struct ReverseKey {
  Ipv4Address sent_to;  // the reply's source address
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::uint8_t protocol = 0;

  friend bool operator==(const ReverseKey&, const ReverseKey&) = default;
};

struct ReverseKeyHash {
  std::size_t operator()(const ReverseKey& key) const noexcept;
};

// The translation of one tunnelled IPv4 flow.
struct NatInfo {
  Ipv4Address local_addr;   // the PC's source address of the flow
  Ipv4Address remote_addr;  // the destination the program addressed
  Ipv4Address sent_to;      // where packets go: the DNS server when redirected, else remote
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // Ethernet header for injected replies: the PC's MAC, the gateway's MAC, 08 00.
  std::array<std::uint8_t, 14> reply_header{};
  std::uint8_t protocol = 0;

  ReverseKey reverse_key() const { return {sent_to, remote_port, local_port, protocol}; }

  friend bool operator==(const NatInfo&, const NatInfo&) = default;
};

// The TCP fields that round-trip timing needs from one segment.
struct TcpDetails {
  std::uint64_t payload_len = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  bool syn = false;
  bool ack_flag = false;
};

// The TCP details of a parsed packet; absent for UDP.
std::optional<TcpDetails> tcp_details(const ParsedPacket& packet);

// Bytes sent into and received from the tunnel by one program over the whole run.
struct ProcessTotals {
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  std::uint32_t connections = 0;  // scratch of flow_snapshot, 0 between calls
};

struct FlowEntry {
  std::optional<float> rtt_current;   // lowest TCP RTT (ms) of the current 5 s window
  std::optional<float> rtt_previous;  // the same for the window before
  std::optional<Instant> window_start;
  std::optional<Instant> last_rtt_at;
  std::uint32_t expected_ack = 0;  // completes the pending measurement
  std::optional<Instant> sent_at;  // send time of the timed segment; present while pending
  Instant last_seen;               // last packet in either direction
  std::shared_ptr<const std::string> process;  // Tunnel flows only
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  float weight = 0.0f;         // +1 per tunnelled packet, x 0.8 per snapshot
  std::optional<NatInfo> nat;  // Tunnel flows only
  bool closing = false;        // FIN or RST seen in either direction
  FlowState state = FlowState::Direct;
  std::uint8_t protocol = 0;
  // Never evicted to make room (a game connection that goes direct); expiry still applies.
  bool pinned = false;
  // A Direct decision that holds as long as the connection does (it rests on the
  // destination, on an owner that is not the game, or on the connection being a peer's):
  // the device may pass the connection's later packets without the capture thread, which
  // then no longer sees them (they neither refresh `last_seen` nor count as `direct`).
  bool settled = false;

  // The capture thread's round (EngineShared::deciding_round) of the flow's latest tunnelled
  // packet whose drop may confirm its connection, and when it was read: its replies wait
  // until that round's consumed packets are dropped (see note_confirming_packet).
  std::uint64_t sent_in_round = 0;
  Instant sent_in_round_at{};

  // The process's entry in the table's totals, found on the first accounted packet so
  // later packets skip the name lookup. Totals are never removed, so it stays valid.
  ProcessTotals* totals = nullptr;

  FlowEntry(FlowState state, std::uint8_t protocol, Instant now)
      : last_seen(now), state(state), protocol(protocol) {}

  // An acknowledgement from the remote side: completes the pending RTT measurement.
  void on_ack(std::uint32_t ack, Instant now);

  // The lowest RTT of the current and previous windows; absent when none was measured in
  // the last 15 s.
  std::optional<float> rtt(Instant now) const;
};

// The per-second traffic figures of the table.
struct FlowSnapshot {
  std::vector<records::ProcessStat> processes;  // most traffic first
  std::vector<records::FlowStat> flows;         // the most active open flows, at most 12
  std::optional<float> game_ping;
  std::uint64_t total_tx = 0;
  std::uint64_t total_rx = 0;
};

inline constexpr std::size_t kSnapshotFlows = 12;
// Flows the table keeps before it evicts direct ones to make room: a scan of every port
// must not grow it without bound (about 280 bytes a flow).
inline constexpr std::size_t kMaxFlows = 65'536;

class FlowTable {
 public:
  // At `max_flows` entries, a new flow first evicts the direct flows idle longest (a
  // tenth of them at once, so the cost spreads over many inserts), then, if there are
  // none, blocked ones. Tunnelled and pinned flows are never evicted: past the limit
  // with only those, the table grows.
  explicit FlowTable(std::size_t max_flows = kMaxFlows) : max_flows_(max_flows) {}
  // Entries point into the table's own process totals: a copy would account into the
  // original's. Moving keeps the totals where they are.
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;
  FlowTable(FlowTable&&) = default;
  FlowTable& operator=(FlowTable&&) = default;

  // The entry of a flow, if any. The capture thread updates `last_seen` and `closing`
  // through it and reads `state`. Valid until the table is next changed (insert, expiry).
  FlowEntry* get(const FlowKey& key);
  const FlowEntry* get(const FlowKey& key) const;

  // Records a decision without translation, replacing any earlier entry of the key.
  void insert_flow(const FlowKey& key, FlowState state, Instant now, bool pinned = false,
                   bool settled = false);

  // Records a Tunnel flow and indexes its replies under the NatInfo's reverse key.
  void insert_tunnel_flow(const FlowKey& key, const NatInfo& nat,
                          std::shared_ptr<const std::string> process, Instant now);

  // Accounts one outbound tunnelled packet of `bytes` IP bytes; starts or cancels RTT
  // timing for TCP. Unknown keys are ignored.
  void on_outbound(const FlowKey& key, std::uint64_t bytes, const std::optional<TcpDetails>& tcp,
                   Instant now);

  // Accounts one reply from the tunnel and returns the translation that routes it back;
  // absent when no tunnelled flow expects it. `sent_in_round`, when given, gets the flow's
  // FlowEntry::sent_in_round.
  std::optional<NatInfo> on_inbound(const ReverseKey& key, Instant now, bool closing,
                                    std::uint64_t bytes, const std::optional<TcpDetails>& tcp,
                                    std::uint64_t* sent_in_round = nullptr);

  // The flow belongs to one of the primary programs (ASCII letter case ignored).
  bool is_primary(const FlowKey& key, std::span<const std::string> primary) const;

  std::size_t tracked_flows() const { return slots_.size(); }
  // Flows with a reply route (the reverse index).
  std::size_t tunnelled_flows() const { return reverse_.size(); }

  // Visits the flows in table order, the order the snapshot walks them in.
  template <class F>
  void for_each(F&& visit) const {
    for (const Slot& slot : slots_) visit(slot.key, slot.entry);
  }

 private:
  struct Reverse {
    FlowKey key;
    NatInfo nat;
  };
  struct Slot {
    FlowKey key;
    FlowEntry entry;
  };

  void store(const FlowKey& key, FlowEntry entry);
  void drop_reverse(const FlowKey& key, const FlowEntry& entry);
  // Removes the entry in slot `i`; the last slot moves into its place.
  void remove_slot(std::size_t i);
  // Makes room for one more flow at the limit (see the constructor).
  void evict_for_room();
  ProcessTotals& totals_of(FlowEntry& entry);

  friend void expire_flows(FlowTable& table, Instant now);
  friend FlowSnapshot flow_snapshot(FlowTable& table, std::span<const std::string> primary,
                                    Instant now);

  // Entries sit side by side so the snapshot and the expiry walk memory in order; the
  // hash index maps a key to its slot. Removal moves the last slot into the gap.
  std::size_t max_flows_;
  std::vector<Slot> slots_;
  std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> index_;
  std::unordered_map<ReverseKey, Reverse, ReverseKeyHash> reverse_;

  // Looked up by name without building a string on the packet path.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, ProcessTotals, NameHash, std::equal_to<>> process_totals_;
};

// Removes idle flows: Direct after 120 s, Blocked after 5 s, Tunnel after 15 s once
// closing, else 7200 s for TCP and 180 s for the rest. Process totals stay.
void expire_flows(FlowTable& table, Instant now);

// The process list, the 12 most active open tunnelled flows, the game ping and the run's
// totals; decays every tunnelled flow's weight.
FlowSnapshot flow_snapshot(FlowTable& table, std::span<const std::string> primary, Instant now);

}  // namespace pomu::engine

// The debug form, as the "no owner for {}" line shows a key:
// FlowKey { proto: 6, src: 192.168.1.10, sport: 50000, dst: 203.0.113.5, dport: 443 }
template <>
struct fmt::formatter<pomu::engine::FlowKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for FlowKey");
    return it;
  }
  auto format(const pomu::engine::FlowKey& key, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};
