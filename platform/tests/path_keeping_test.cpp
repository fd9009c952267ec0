// What the keeper of the nfqueue device's path decides from what it saw, on a clock of the
// test's own: when it looks, when packets it injects count as not arriving, when changes of
// another program's are a fight, and which of the kernel's announcements concern the path.

#include "platform/ndisrd/path_keeping.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndisrd/nfqueue_path_linux.h"

namespace pomu::platform::ndisrd {
namespace {

using namespace std::chrono_literals;

// Puts the test's zero an hour past the clock's epoch, so every instant the cases use, and those a
// millisecond before them, lies after the epoch.
PathClock::time_point at(int ms) {
  return PathClock::time_point{} + 1h + std::chrono::milliseconds(ms);
}

// Gives the expected form of Case::next: milliseconds since at(0), so at(1020) reads "1020", and
// an empty schedule reads "never".
std::string shown(const std::optional<PathClock::time_point>& when) {
  if (!when) return "never";
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(*when - at(0)).count());
}

TEST(LookSchedule, LooksWhenTheKernelAnnouncesAFlowIsNewALookFailedOrOnceASecondWhileConsuming) {
  // The flow kinds reach consumed() with true for a new flow, false for a known one; the look
  // kinds reach looked() with true when the path was held, false when the look failed.
  enum Kind { kAnnounced, kNewFlow, kKnownFlow, kHeld, kFailed };
  struct Event {
    int ms;
    Kind kind;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    const char* next;  // ms, or "never"
  } cases[] = {
      {"an idle device is looked at for nothing but announcements", {{0, kHeld}}, "never"},
      {"a burst of announcements: once, when its first has settled",
       {{0, kHeld}, {1000, kAnnounced}, {1005, kAnnounced}, {1015, kAnnounced}},
       "1020"},
      {"a look takes what was announced before it", {{0, kAnnounced}, {20, kHeld}}, "never"},
      {"a new flow: at once", {{0, kHeld}, {5000, kNewFlow}}, "5000"},
      {"a new flow right after a look: a little later", {{0, kHeld}, {30, kNewFlow}}, "100"},
      {"a new flow on a device never looked at: at once", {{70, kNewFlow}}, "70"},
      {"a known flow: at the next second", {{0, kNewFlow}, {0, kHeld}, {400, kKnownFlow}}, "1000"},
      {"consuming: once a second after the last look",
       {{0, kNewFlow}, {0, kHeld}, {300, kAnnounced}, {320, kHeld}, {900, kKnownFlow}},
       "1320"},
      {"no longer consuming: no look but for announcements",
       {{0, kNewFlow}, {0, kHeld}, {9500, kHeld}},
       "never"},
      {"a look that could not hold the path: again soon", {{0, kFailed}}, "300"},
      {"an announcement does not put a retry off", {{0, kFailed}, {290, kAnnounced}}, "300"},
      {"a retry does not put an announcement off", {{0, kFailed}, {100, kAnnounced}}, "120"},
      {"a retry comes before the next second's look",
       {{0, kNewFlow}, {0, kHeld}, {800, kKnownFlow}, {900, kFailed}},
       "1200"},
  };
  // Each case replays its events, in order, on a fresh schedule. The expected times follow from
  // the cases: a burst starting at 1000 settles 20 ms later (1020), a failed look is retried 300
  // ms on (300), and consuming looks one second after the last look (320 gives 1320).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LookSchedule schedule;
    for (const Event& e : c.events) {
      switch (e.kind) {
        case kAnnounced:
          schedule.announced(at(e.ms));
          break;
        case kNewFlow:
        case kKnownFlow:
          schedule.consumed(e.kind == kNewFlow, at(e.ms));
          break;
        case kHeld:
        case kFailed:
          schedule.looked(e.kind == kHeld, at(e.ms));
          break;
      }
    }
    // Beyond the time itself, due() must turn true exactly at next(): still false one millisecond
    // before.
    EXPECT_EQ(shown(schedule.next()), c.next);
    if (const auto next = schedule.next()) {
      EXPECT_FALSE(schedule.due(*next - 1ms));
      EXPECT_TRUE(schedule.due(*next));
    }
  }
}

// Three adds within 10 s are allowed; only a fourth returns true. At 10 500 the add from 0 is
// older than 10 s and drops out, leaving three; at 10 600 the window holds 1000, 2000, 10 500 and
// 10 600, four. clear() empties it, so the next add counts one.
TEST(Tally, MoreThanTheLimitWithinTheWindowAndNoFewer) {
  Tally tally(3, 10s);
  EXPECT_FALSE(tally.add(at(0)));
  EXPECT_FALSE(tally.add(at(1000)));
  EXPECT_FALSE(tally.add(at(2000)));
  EXPECT_FALSE(tally.add(at(10'500))) << "the first has left the window";
  EXPECT_TRUE(tally.add(at(10'600)));
  tally.clear();
  EXPECT_FALSE(tally.add(at(10'700)));
  EXPECT_EQ(tally.count(), 1u);
}

TEST(DeliveryWatch, WritingOnWithNothingDeliveredForLongEnoughIsFailing) {
  struct Sample {
    int ms;
    std::uint64_t written;
    std::uint64_t delivered;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    bool failing;
    std::uint64_t undelivered;
  } cases[] = {
      {"everything delivered (the kernel counts a coalesced run once)",
       {{0, 0, 0}, {200, 10, 4}, {400, 20, 9}, {600, 30, 11}, {800, 40, 15}, {1000, 50, 22}},
       false,
       0},
      {"nothing delivered while writing goes on for 0.8 s",
       {{0, 0, 0}, {200, 10, 0}, {400, 20, 0}, {600, 30, 0}, {800, 40, 0}, {1000, 50, 0}},
       true,
       50},
      {"nothing delivered, but for 0.6 s only",
       {{0, 0, 0}, {200, 10, 0}, {400, 20, 0}, {600, 30, 0}, {800, 40, 0}},
       false,
       40},
      {"a packet delivered starts the count anew",
       {{0, 0, 0}, {200, 10, 0}, {400, 20, 0}, {600, 30, 1}, {800, 40, 1}, {1000, 50, 1}},
       false,
       20},
      {"writing stopped",
       {{0, 0, 0}, {200, 10, 0}, {400, 20, 0}, {600, 30, 0}, {1200, 30, 0}},
       false,
       30},
      {"a slow game: packets seconds apart, none delivered",
       {{0, 0, 0}, {200, 1, 0}, {1500, 1, 0}, {1700, 2, 0}, {2900, 3, 0}},
       true,
       3},
      {"too few packets to tell", {{0, 0, 0}, {200, 1, 0}, {1700, 2, 0}}, false, 2},
      {"a stretch quiet for long is forgotten",
       {{0, 0, 0}, {200, 1, 0}, {400, 2, 0}, {6000, 3, 0}, {6200, 4, 0}, {6400, 5, 0}},
       false,
       3},
      {"the kernel's count started anew: delivered",
       {{0, 0, 100}, {200, 10, 100}, {400, 20, 100}, {600, 30, 0}, {800, 40, 0}, {1000, 50, 0}},
       false,
       20},
      {"the first sample only says where the counts stand",
       {{0, 90, 0}, {200, 90, 0}, {400, 91, 0}},
       false,
       1},
  };
  // A fresh watch per case. Failing needs written to keep rising with delivered flat for long
  // enough: 200 to 1000 ms is, 200 to 800 ms is not. A rise in delivered, or a drop, as when the
  // kernel restarts its count, starts undelivered anew: 30 to 50 written gives 20. The first
  // sample is only a baseline: written 90 then 91 gives 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryWatch watch;
    for (const Sample& s : c.samples) watch.sample(s.written, s.delivered, at(s.ms));
    EXPECT_EQ(watch.failing(), c.failing);
    EXPECT_EQ(watch.undelivered(), c.undelivered);
  }
  // Replays the failing case, then checks that forget() drops both the failing state and the
  // undelivered count.
  DeliveryWatch watch;
  for (const Sample& s : cases[1].samples) watch.sample(s.written, s.delivered, at(s.ms));
  watch.forget();
  EXPECT_FALSE(watch.failing());
  EXPECT_EQ(watch.undelivered(), 0u);
}

// The keeper's own changes (made through its routing socket, whose port they carry) bring no
// look; other programs' changes of links, routes, rules and settings do, and neighbours not.
TEST(PathAnnouncements, OnlyOtherProgramsChangesOfTheRoutingConcernThePath) {
  // Messages whose sender port equals this one are the keeper's own changes; any other port, 0
  // included, counts as another program's.
  constexpr std::uint32_t kOwnPort = 4242;
  struct Case {
    std::uint16_t type;
    std::uint32_t port;
    bool concerns;
  } cases[] = {
      {RTM_NEWRULE, 0, true},         {RTM_DELRULE, 77, true},
      {RTM_NEWROUTE, 0, true},        {RTM_DELROUTE, 0, true},
      {RTM_NEWLINK, 0, true},         {RTM_DELLINK, 0, true},
      {RTM_NEWNETCONF, 0, true},      {RTM_NEWNEIGH, 0, false},
      {RTM_NEWADDR, 0, false},        {RTM_NEWRULE, kOwnPort, false},
      {RTM_DELRULE, kOwnPort, false}, {RTM_NEWROUTE, kOwnPort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " from port " << c.port);
    // A bare header without payload, so concerns_path can decide from the type and the sender port
    // alone.
    nlmsghdr message{.nlmsg_len = sizeof(nlmsghdr),
                     .nlmsg_type = c.type,
                     .nlmsg_flags = 0,
                     .nlmsg_seq = 0,
                     .nlmsg_pid = c.port};
    EXPECT_EQ(nfq::concerns_path(&message, kOwnPort), c.concerns);
  }
}

}  // namespace
}  // namespace pomu::platform::ndisrd
