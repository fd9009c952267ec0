#pragma once

// What the keeper of the nfqueue device's path decides from what it saw, and when: when the
// path is looked at, when what the device injects counts as not arriving, and when changes of
// another program's are a fight over the path. Times and counts only; the looking itself is
// nfqueue_path_linux.h's (platform/ndisrd/README.md, "Holding the path").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace pomu::platform::ndisrd {

using PathClock = std::chrono::steady_clock;

// Announcements come in bursts (`ip rule flush`, `ip -batch`, a network manager setting a link
// up): the path is looked at this long after the first, once they are over.
inline constexpr auto kSettle = std::chrono::milliseconds(20);
// A look that could not hold the path is tried again this soon.
inline constexpr auto kRetry = std::chrono::milliseconds(300);
// While the device consumes packets, the path is looked at this often whatever the kernel
// announced: not everything is announced (a link set down takes its IPv4 routes away
// silently; interface settings such as src_valid_mark never are).
inline constexpr auto kCheckEvery = std::chrono::seconds(1);
// A new flow has the path looked at at once, but not more often than this.
inline constexpr auto kNewFlowSpacing = std::chrono::milliseconds(100);
// The device counts as consuming packets this long after its last consumed packet.
inline constexpr auto kConsumingFor = std::chrono::seconds(10);

// When the path is looked at: after the kernel announced a change (kSettle after the first
// announcement since the last look), at once for a new flow (kNewFlowSpacing after the last
// look at the earliest), kRetry after a look that could not hold the path, and kCheckEvery
// after the last look while the device consumes packets. An idle device is never looked at but
// for announcements.
class LookSchedule {
 public:
  void announced(PathClock::time_point now);
  // A packet of a flow was consumed at `now`; `new_flow` when the flow was not known.
  void consumed(bool new_flow, PathClock::time_point now);
  // A look was done at `now`; `held` false when it could not hold the path.
  void looked(bool held, PathClock::time_point now);
  // When the next look falls due (at `now` or before: due now); none but after announcements.
  std::optional<PathClock::time_point> next() const;
  bool due(PathClock::time_point now) const {
    const auto at = next();
    return at && *at <= now;
  }

 private:
  void bring_forward(PathClock::time_point at) {
    if (!due_ || at < *due_) due_ = at;
  }

  std::optional<PathClock::time_point> due_;  // a look asked for: announcements, a flow, a retry
  std::optional<PathClock::time_point> looked_;
  std::optional<PathClock::time_point> consumed_;
};

// Events within a sliding window: more than `limit` of them within `window` is a program that
// takes the path again as fast as the device gives it back.
class Tally {
 public:
  Tally(std::size_t limit, PathClock::duration window) : limit_(limit), window_(window) {}
  // Counts one at `now`; true when they are now more than the limit within the window.
  bool add(PathClock::time_point now);
  void clear() { times_.clear(); }
  std::size_t count() const { return times_.size(); }
  PathClock::duration window() const { return window_; }

 private:
  std::size_t limit_;
  PathClock::duration window_;
  std::deque<PathClock::time_point> times_;
};

// Whether the packets the device writes into its TUN arrive, sampled while it writes: the
// device's own count of packets written set against the kernel's count of those it delivered
// past every firewall's input chain. Writing on with nothing delivered for
// kUndeliveredLimit (at least kUndeliveredMinimum packets) is a host that drops them on their
// way in. The kernel's count may count a coalesced run as one packet: only whether it moved
// matters.
class DeliveryWatch {
 public:
  // Writing on and nothing delivered for this long, after the first packet not delivered.
  static constexpr auto kUndeliveredLimit = std::chrono::milliseconds(800);
  static constexpr std::uint64_t kUndeliveredMinimum = 3;
  // A stretch of packets not delivered that saw no write for this long is forgotten: the
  // next ones are judged afresh.
  static constexpr auto kQuiet = std::chrono::seconds(5);

  // A sample at `now`: `written` packets written, `delivered` counted by the kernel (each a
  // running count; the kernel's may start anew, which counts as delivering). The first one
  // only says where the counts stand.
  void sample(std::uint64_t written, std::uint64_t delivered, PathClock::time_point now);
  // Whether the last sample saw packets written, and the count it saw.
  bool writing() const { return writing_; }
  std::uint64_t written() const { return written_; }
  // Packets written and none delivered for kUndeliveredLimit, the last sample writing still.
  bool failing() const;
  // The stretch not delivered: its packets and how long it has lasted.
  std::uint64_t undelivered() const { return stretch_ ? stretch_->written : 0; }
  PathClock::duration undelivered_for() const {
    return stretch_ ? last_ - stretch_->since : PathClock::duration{};
  }
  // Nothing to judge for a while (the path of the family is absent): start anew.
  void forget() { *this = DeliveryWatch(); }

 private:
  struct Stretch {
    PathClock::time_point since;  // the sample that first saw a packet not delivered
    PathClock::time_point last_write;
    std::uint64_t written = 0;
  };
  std::optional<PathClock::time_point> sampled_;
  PathClock::time_point last_{};
  std::uint64_t written_ = 0;
  std::uint64_t delivered_ = 0;
  bool writing_ = false;
  std::optional<Stretch> stretch_;
};

}  // namespace pomu::platform::ndisrd
