#pragma once

// One engine run: `Engine::start` opens the packet-filter driver, chooses the adapter that
// carries the route to the relay node, creates the tunnel and starts the threads;
// `Engine::stop` ends them and reports why the run ended.
//
// Threads (started in this order): tunnel receive and delayed send (with a tunnel only),
// metrics, capture. They share one `EngineShared`. Each lock below guards one structure;
// none is held while another is taken, except that the metrics thread sends each probe
// through the tunnel (peer lock) while it holds the probe-tracker lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "engine/filter_driver.h"
#include "engine/flows.h"
#include "engine/fragments.h"
#include "engine/metrics.h"
#include "engine/owners.h"
#include "engine/probes.h"
#include "engine/tunnel.h"
#include "records/status.h"

namespace pomu::engine {

// The engine's packet counters (the seven of the status line and one more), never reset
// during a run.
struct PacketCounters {
  std::atomic<std::uint64_t> out{0};        // packets sent into the tunnel
  std::atomic<std::uint64_t> in{0};         // packets injected from the tunnel
  std::atomic<std::uint64_t> direct{0};     // outbound packets of Direct flows passed on
  std::atomic<std::uint64_t> miss{0};       // new flows without a known owner
  std::atomic<std::uint64_t> unmatched{0};  // tunnel packets with no reverse entry
  std::atomic<std::uint64_t> frag{0};       // non-first IPv4 fragments
  std::atomic<std::uint64_t> reset{0};      // existing game TCP connections reset
  // Not among the seven of the status line: new flows held for their next packet because
  // their batch had spent its owner-lookup budget.
  std::atomic<std::uint64_t> deferred{0};
};

// A value under its own mutex.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs `f` on the value with the lock held, for the duration of the call only.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  mutable T value_;
};

// What the engine asks of the operating system beyond the driver, replaceable in tests.
struct EngineSystem {
  // The GUID text of the interface that routes an address (platform: best_interface_guid).
  std::function<Result<std::string>(Ipv4Address)> best_interface_guid;
  // The capture thread's process-ownership source, made when the thread starts.
  std::function<ProcessOwners()> make_owners;
  // The monotonic clock of the metrics thread: its seconds and the flow expiry.
  std::function<Instant()> now = [] { return Clock::now(); };

  static EngineSystem real();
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

class Engine {
 public:
  static Result<Engine> start(EngineConfig config, EngineSystem system = EngineSystem::real());

  Engine(Engine&&) noexcept = default;
  // Ends the run this handle held (as its destructor would) before taking the other one.
  Engine& operator=(Engine&& other) noexcept;
  ~Engine();

  // Ends the run and waits for every thread; returns the recorded end reason.
  SessionEnd stop() &&;

  records::SessionStatus status() const;
  std::vector<records::Sample> history() const;
  void set_link_assist(bool on);
  bool is_running() const;
  bool link_assist_active() const;

 private:
  Engine() = default;
  void join_all();

  std::vector<std::thread> threads_;  // tunnel receive, delayed send, metrics
  std::thread capture_;
  std::shared_ptr<EngineShared> shared_;
};

// The node address of a tunnel address: the same first three octets, last octet 1.
Ipv4Address node_address_of(Ipv4Address tunnel_address);

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis_now();

}  // namespace pomu::engine
