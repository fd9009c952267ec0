#pragma once

// The state one engine run shares between its threads (tunnel receive, delayed send,
// metrics, capture): settings fixed at the start, each structure that changes under its own
// lock, and the packet counters. engine/engine.h tells the order of the threads and of the
// locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "engine/config.h"
#include "engine/filter_driver.h"
#include "engine/flows.h"
#include "engine/fragments.h"
#include "engine/metrics.h"
#include "engine/probes.h"
#include "engine/system.h"
#include "engine/wg_tunnel.h"
#include "records/status.h"

namespace pomu::engine {

// The engine's packet counters (the seven of the status line and one more), never reset
// during a run.
struct PacketCounters {
  std::atomic<std::uint64_t> out{0};        // packets sent into the tunnel
  std::atomic<std::uint64_t> in{0};         // packets injected from the tunnel
  // Outbound packets of Direct flows passed on by the capture thread. A settled flow's
  // connection leaves without it after its first packets (FlowEntry::settled): those
  // packets are not counted.
  std::atomic<std::uint64_t> direct{0};
  std::atomic<std::uint64_t> miss{0};       // new flows without a known owner
  std::atomic<std::uint64_t> unmatched{0};  // tunnel packets with no reverse entry
  std::atomic<std::uint64_t> frag{0};       // non-first IPv4 fragments
  std::atomic<std::uint64_t> reset{0};      // existing game TCP connections reset
  // Not among the seven of the status line: new flows held for their next packet because
  // their batch had spent its owner-lookup budget.
  std::atomic<std::uint64_t> deferred{0};
};

struct EngineShared {
  std::unique_ptr<WgTunnel> tunnel;  // absent without a tunnel
  FilterDriver driver;
  std::uint64_t adapter = 0;
  std::string interface_guid;
  std::optional<SocketAddressV4> endpoint;
  Ipv4Address tunnel_address;  // 0.0.0.0 without a tunnel
  Ipv4Address node_address;    // tunnel address with the last octet 1; 0.0.0.0 without
  std::uint16_t mss = 1380;
  std::optional<Ipv4Address> dns;
  GameMatcher matcher;
  std::vector<std::string> primary;
  bool observe_only = false;
  bool log_flows = false;
  EngineSystem system;

  std::atomic<bool> link_assist{false};
  std::atomic<bool> link_assist_active{false};
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  Guarded<FlowTable> flows;
  Guarded<ProbeTracker> probes;
  Guarded<LinkAssistState> assist;
  Guarded<records::SessionStatus> status;
  Guarded<HistoryRing<records::Sample>> history{kHistoryCapacity};
  Guarded<SessionEnd> end;
  // Fragmented datagrams of tunnelled flows: outbound ones (capture thread) and replies
  // (tunnel receive thread).
  Guarded<FragmentTable<OutboundFragments>> outbound_fragments;
  Guarded<FragmentTable<InboundFragments>> inbound_fragments;
  PacketCounters counters;

  explicit EngineShared(FilterDriver d) : driver(std::move(d)) {}
  bool is_running() const { return running->load(); }
};

}  // namespace pomu::engine
