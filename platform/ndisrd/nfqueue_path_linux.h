#pragma once

// The routed part of the nfqueue device's path: its TUN, the route of its routing table into
// the TUN, and the routing rules to that table. Consumed packets (kConsumedMark) die in the
// TUN once connection tracking has confirmed them, and what the TUN injects (its
// injected_mark) finds its reverse path back through it. All of it is the kernel's, which
// other programs change at any time; the path asks the kernel what it will do with the
// device's packets and puts back what another program took (platform/ndisrd/README.md,
// "Holding the path").

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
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

class DevicePath {
 public:
  using Clock = std::chrono::steady_clock;

  // The path of the device whose first queue number `id` names its TUN and routing table, set
  // through `route`, the device's routing socket (the changes made through it are its own),
  // with its TUN in `tun`. Both outlive the path.
  static Result<std::unique_ptr<DevicePath>> open(Netlink& route, std::uint16_t id, TunSlot& tun);
  ~DevicePath();
  DevicePath(const DevicePath&) = delete;
  DevicePath& operator=(const DevicePath&) = delete;

  // Puts the path in place: a TUN, the table's route into it and the rules (for IPv6 too, with
  // `ipv6`, where the namespace has it). Once made, it stays until remove().
  Result<void> make(bool ipv6);
  bool made() const { return made4_; }
  // Consumed IPv6 packets have their path too (IPv6 may be off).
  bool made6() const { return made6_; }
  // Removes the routing rules of the device's table (the routes go with the TUN).
  void remove();

  // Readable when the path is due to be looked at before the caller would look anyway
  // (announcements that settled, a repair to try again): for the caller's event set.
  int timer_fd() const { return timer_.get(); }

  // An announcement of the kernel's about links, routes, routing rules or interface settings.
  void note(const nlmsghdr* message, std::uint32_t own_port);
  // Announcements were lost (too many at once): anything may have changed.
  void note_lost() { news_ = true; }
  // A flow whose packets the device consumed just now: the kernel is asked about its packets.
  void sampled(const FlowKey& flow, Clock::time_point now);

  // Looks at the path when it is due: after announcements, after a new flow, once a second
  // while the device consumes packets, and soon again after a repair failed. Puts back what
  // another program took, moves the rules before another program's rule that takes the
  // device's packets elsewhere, and back when it is gone. A path that cannot be held is lost
  // (see lost()).
  void look(Clock::time_point now);

  // Why the path is lost: it could not be held (repairs failing, or needed again and again,
  // or the kernel routing the device's packets elsewhere whatever it does). Every later read
  // fails with it.
  const std::optional<Error>& lost() const { return lost_; }

 private:
  struct Sample {
    FlowKey flow;
    Clock::time_point seen{};
  };
  struct Held;  // what one look did

  DevicePath(Netlink& route, std::uint16_t id, TunSlot& tun, UniqueFd timer)
      : route_(route), id_(id), tun_(tun), timer_(std::move(timer)) {}

  std::string tun_name() const;
  Result<void> check(Clock::time_point now, Held& held);
  Result<void> keep_tun(Held& held);
  Result<void> remake_tun();
  Result<void> keep_route(int family, Held& held);
  Result<Placement> keep_rules(int family, Held& held);
  Result<void> move_rules(int family, std::uint32_t to);
  Result<void> ask(int family, const Placement& placement, Clock::time_point now, Held& held);
  void schedule(Clock::time_point at, Clock::time_point now);
  void lose(Error why);

  Netlink& route_;
  std::uint16_t id_ = 0;
  TunSlot& tun_;
  UniqueFd timer_;
  std::uint32_t tun_index_ = 0;
  bool made4_ = false;
  bool made6_ = false;
  std::array<std::uint32_t, 2> priority_{};  // IPv4, IPv6
  std::vector<Sample> samples_;
  bool news_ = false;
  std::optional<Clock::time_point> due_;
  std::optional<Clock::time_point> timer_at_;  // when the armed timer fires
  Clock::time_point looked_{};
  std::deque<Clock::time_point> repairs_;  // of the last window
  int failures_ = 0;                       // looks in a row that could not hold the path
  std::optional<Error> lost_;
};

}  // namespace pomu::platform::ndisrd::nfq
