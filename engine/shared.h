#pragma once

// The state one engine run shares between its threads (tunnel receive, delayed send,
// metrics, capture): settings fixed at the start, each structure that changes under its own
// lock, and the packet counters. engine/engine.h tells the order of the threads and of the
// locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
#include "platform/event.h"
#include "records/status.h"

namespace pomu::engine {

// The engine's packet counters (the seven of the status line and one more), never reset
// during a run.
struct PacketCounters {
  std::atomic<std::uint64_t> out{0};  // packets sent into the tunnel
  std::atomic<std::uint64_t> in{0};   // packets injected from the tunnel
  // Outbound packets of Direct flows passed on by the capture thread. A settled flow's
  // connection leaves without it after its first packets (FlowEntry::settled): those
  // packets are not counted.
  std::atomic<std::uint64_t> direct{0};
  std::atomic<std::uint64_t> miss{0};       // new flows without a known owner
  std::atomic<std::uint64_t> unmatched{0};  // tunnel packets with no reverse entry
  std::atomic<std::uint64_t> frag{0};       // non-first IPv4 fragments
  std::atomic<std::uint64_t> reset{0};      // existing game TCP connections reset
  // Not among the seven of the status line: new flows held until their batch's other
  // packets had gone, because the batch had spent its owner-lookup budget.
  std::atomic<std::uint64_t> deferred{0};
};

// A flag one thread raises once and another waits for, with a bound.
class OneTimeFlag {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The longest a reply waits for the drop of the packet it answers (EngineShared::dropped):
// the drop takes about 0.1 ms, but a capture thread preempted on a busy machine can take
// longer; past the bound (a stalled or stopped capture thread) the reply goes.
inline constexpr auto kReplyDropWait = std::chrono::milliseconds(50);

// The capture thread's progress through its rounds, as replies wait on it (await_drop): the
// last round whose consumed packets the driver has dropped. A waiting thread sleeps until a
// round it waits for is published; the capture thread only takes the lock when one waits.
// A round that a wait has given up on is paid for: later waits for it (or an earlier round)
// return at once, so a stalled capture thread delays the replies behind it by one bound, not
// by one each.
class DropProgress {
 public:
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_acquire); }

  // Round `round`'s consumed packets are gone (and every earlier round's).
  void publish(std::uint64_t round) {
    // Sequentially consistent with the waiter's count: either the publisher sees a waiter,
    // or the waiter sees the new round before it sleeps.
    dropped_.store(round);
    if (waiters_.load() == 0) return;
    { std::lock_guard lock(mutex_); }
    published_.notify_all();
  }

  // Waits until `round` is published, for at most `bound`, unless a wait has given up on it.
  void await(std::uint64_t round, std::chrono::milliseconds bound) {
    if (dropped() >= round || given_up_.load() >= round) return;
    waiters_.fetch_add(1);
    bool done = false;
    {
      std::unique_lock lock(mutex_);
      done = published_.wait_for(lock, bound, [&] { return dropped_.load() >= round; });
    }
    waiters_.fetch_sub(1);
    if (done) return;
    std::uint64_t known = given_up_.load();
    while (known < round && !given_up_.compare_exchange_weak(known, round)) {
    }
  }

 private:
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> given_up_{0};  // the latest round a wait gave up on
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable published_;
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
  // The capture thread's event while capture_loop runs, so that a stop wakes it at once.
  Guarded<platform::Event*> capture_wake{nullptr};
  // Raised once the capture thread has put the adapter into diverting mode, or has given up:
  // Engine::start returns only then, so a game's packet sent after it is diverted however
  // late a busy machine first runs the new thread.
  OneTimeFlag capture_began;
  // The capture thread's rounds: the one whose packets it is deciding (0 outside
  // capture_loop), and the last one whose consumed packets the driver has dropped. Where the
  // driver holds read packets, a reply must not reach the stack before the packet it answers
  // is dropped (see give_back): handle_inbound waits for its flow's FlowEntry::sent_in_round.
  std::atomic<std::uint64_t> deciding_round{0};
  DropProgress dropped;
  std::atomic<std::chrono::milliseconds> reply_drop_wait{kReplyDropWait};

  explicit EngineShared(FilterDriver d) : driver(std::move(d)) {}
  bool is_running() const { return running->load(); }
};

// Ends the run: clears the running flag and wakes the threads that wait for packets (the
// capture thread, the tunnel's receive and delayed-send threads), so each notices at once.
void stop_run(EngineShared& s);

}  // namespace pomu::engine
