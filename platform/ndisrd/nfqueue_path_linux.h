#pragma once

// The routed part of the nfqueue device's path: its TUN, the route of its routing table into
// the TUN, and the routing rules to that table. Consumed packets (kConsumedMark) die in the
// TUN once connection tracking has confirmed them, and what the TUN injects (its
// injected_mark) finds its reverse path back through it. All of it is the kernel's, which
// other programs change at any time: a thread of the path's own (the keeper) asks the kernel
// what it will do with the device's packets, puts back what another program took, and checks
// that what the device injects reaches the host (platform/ndisrd/README.md, "Holding the
// path"). The threads that carry packets only tell it what they consumed and injected.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/ndisrd/path_keeping.h"
#include "platform/netlink_linux.h"
#include "platform/unique_fd_linux.h"

struct nlmsghdr;

namespace pomu::platform::ndisrd::nfq {

class Netlink;
struct Placement;

// The flow of a TCP or UDP packet (protocol 0: none that the device remembers).
struct FlowKey {
  std::array<std::uint8_t, 32> addresses{};  // source, destination (IPv4: the first 4 of each)
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint8_t protocol = 0;
  bool ipv6 = false;
  bool operator==(const FlowKey&) const = default;
};

// The TUN's descriptor, which the injecting thread writes into while the path may replace
// the TUN.
struct TunSlot {
  std::mutex mutex;
  UniqueFd fd;
};

// What the kernel answered for one of the device's packets.
struct RouteAnswer {
  int error = 0;            // the kernel's error; 0: routed
  std::uint32_t oif = 0;    // the interface it leaves through (or arrives for)
  std::uint32_t table = 0;  // the routing table the route came from, where the kernel says
};

// Asks the kernel, as `ip route get` does, where a packet of `family` from `source` to
// `destination` (network order, 4 or 16 bytes) with `mark` goes: leaving this host (no
// `iif`), or arriving on interface `iif`, which includes the reverse-path check of that
// interface's settings. Protocol and ports (0: none) match rules that select on them.
RouteAnswer ask_route(Netlink& route, int family, const std::uint8_t* source,
                      const std::uint8_t* destination, std::uint32_t mark, std::uint32_t iif = 0,
                      std::uint8_t protocol = 0, std::uint16_t source_port = 0,
                      std::uint16_t destination_port = 0);

// Whether a kernel's announcement may concern the path: a change of links, routes, routing
// rules or interface settings, but not one made through the routing socket with port
// `own_port` (the keeper's own).
bool concerns_path(const nlmsghdr* message, std::uint32_t own_port);

class DevicePath {
 public:
  using Clock = PathClock;
  // Hands each of the kernel's announcements that the keeper takes to the device too (for
  // the adapters' gateways), on the keeper's thread; nullptr when some were lost.
  using Listener = std::function<void(const nlmsghdr*)>;

  // The path of the device whose first queue number `id` names its TUN, routing table and
  // nftables tables, with its TUN in `tun` (which outlives the path). Opens the keeper's
  // sockets and starts it, in the calling thread's network namespace.
  static Result<std::unique_ptr<DevicePath>> open(std::uint16_t id, TunSlot& tun,
                                                  Listener listener);
  // Stops the keeper.
  ~DevicePath();
  DevicePath(const DevicePath&) = delete;
  DevicePath& operator=(const DevicePath&) = delete;

  // Puts the path in place: a TUN, the table's route into it and the rules (for IPv6 too, with
  // `ipv6`, where the namespace has it and while it is on); the device's tables must be in
  // place. Once made, it stays, and the keeper keeps it, until remove().
  Result<void> make(bool ipv6);
  bool made() const { return made4_.load(std::memory_order_acquire); }
  // Consumed IPv6 packets have their path too (IPv6 may be off, or switched off for now).
  bool made6() const { return made6_.load(std::memory_order_acquire); }
  // Stops the keeper and removes the routing rules of the device's table (the routes go with
  // the TUN).
  void remove();

  // Readable, and staying so, once the path is lost: for the caller's event set, so that a
  // waiting reader learns at once.
  int lost_fd() const { return lost_fd_.get(); }
  // Why the path is lost (null while it is not): it could not be held (repairs failing, or
  // needed again and again, or the kernel routing the device's packets elsewhere whatever it
  // does), or what the device injects does not arrive. Every later read fails with it. Set
  // once, from the keeper.
  const Error* lost() const {
    return lost_set_.load(std::memory_order_acquire) ? &*lost_ : nullptr;
  }
  // Changes when the keeper changed the path (moved the rules, put something back): a consumed
  // packet checked before may have met the path as it was.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // A flow whose packets the device consumed just now (any thread): the kernel is asked about
  // its packets, at once when the flow is new.
  void sampled(const FlowKey& flow, Clock::time_point now);
  // `packets` packets of the family were written into the TUN (any thread).
  void injected(bool ipv6, std::uint64_t packets) {
    written_[ipv6].fetch_add(packets, std::memory_order_relaxed);
    if (injecting_quiet_.load(std::memory_order_relaxed) &&
        injecting_quiet_.exchange(false, std::memory_order_relaxed)) {
      wake();
    }
  }

 private:
  struct Sample {
    FlowKey flow;
    Clock::time_point seen{};
  };
  struct Held;  // what one look did
  struct Miss;  // a question the kernel answered wrongly

  DevicePath(std::uint16_t id, TunSlot& tun, Listener listener);

  void wake();
  void keep();  // the keeper's thread
  void stop();
  void take_samples(Clock::time_point now);
  void take_announcements(Clock::time_point now);
  void look(Clock::time_point now);
  void watch_delivery(Clock::time_point now);
  std::optional<Clock::time_point> next_wake() const;

  std::string tun_name() const;
  Result<void> check(Clock::time_point now, Held& held);
  Result<void> keep_tun(Held& held);
  Result<void> remake_tun();
  Result<bool> keep_ipv6(Held& held);
  Result<void> make_family(int family, Held& held);
  Result<void> keep_route(int family, Held& held);
  Result<Placement> keep_rules(int family, Held& held);
  Result<void> move_rules(int family, std::uint32_t to);
  Result<void> ask(int family, const Placement& placement, Clock::time_point now, Held& held);
  std::optional<Miss> first_miss(int family, const std::set<std::uint32_t>& sinks,
                                 Clock::time_point now, bool fresh_only);
  void lose(Error why);

  const std::uint16_t id_;
  TunSlot& tun_;
  const Listener listener_;
  std::unique_ptr<Netlink> route_;      // the keeper's changes and questions
  std::unique_ptr<Netlink> netfilter_;  // the counts of delivered packets
  std::optional<netlink::RouteWatch> watch_;
  UniqueFd wake_fd_;
  UniqueFd lost_fd_;

  // Shared with the threads that carry packets.
  std::atomic<bool> made4_{false};
  std::atomic<bool> made6_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::array<std::atomic<std::uint64_t>, 2> written_{};  // IPv4, IPv6
  std::atomic<bool> injecting_quiet_{true};  // the keeper waits for a write to watch delivery
  std::atomic<bool> lost_set_{false};
  std::optional<Error> lost_;  // written once, before lost_set_
  std::mutex inbox_mutex_;
  std::vector<Sample> inbox_;  // consumed flows the keeper has not taken yet
  std::atomic<bool> stopping_{false};

  // The keeper's own, but for make() and remove() (under keeping_, as every look is).
  std::mutex keeping_;
  std::uint32_t tun_index_ = 0;
  bool want6_ = false;
  std::array<std::uint32_t, 2> priority_{};  // IPv4, IPv6
  std::vector<Sample> samples_;
  LookSchedule schedule_;
  Tally repairs_;     // looks that put something back
  Tally advances_;    // looks that moved the rules ahead, none since back where they were
  int failures_ = 0;  // looks in a row that could not hold the path
  std::array<DeliveryWatch, 2> delivery_{};
  std::optional<Clock::time_point> delivery_due_;

  std::thread keeper_;  // last: started once everything above is in place
};

}  // namespace pomu::platform::ndisrd::nfq
