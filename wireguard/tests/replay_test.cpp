// The window of received transport counters.

#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "wireguard/wire_format.h"

namespace pomu::wg {
namespace {

TEST(ReplayWindow, Table) {
  struct Case {
    std::vector<std::uint64_t> accepted_before;
    std::uint64_t counter;
    bool expected;
  };
  const std::uint64_t w = ReplayWindow::kWindowSize;
  const Case cases[] = {
      {{}, 0, true},
      {{0}, 0, false},
      {{5}, 3, true},
      {{w + 10}, 10, true},
      {{w + 10}, 9, false},
      {{1, 2, 3}, 2, false},
      {{100000}, 100000 - w - 1, false},
      {{0, 5000, 10000, 20000}, 19999, true},
      {{}, kRejectAfterMessages - 1, true},
      {{}, kRejectAfterMessages, false},
      {{~0ull - 1}, ~0ull - 2, false},
  };
  for (const auto& c : cases) {
    ReplayWindow window;
    for (auto n : c.accepted_before) window.accept(n, kRejectAfterMessages);
    EXPECT_EQ(window.may_accept(c.counter, kRejectAfterMessages), c.expected) << c.counter;
    EXPECT_EQ(window.accept(c.counter, kRejectAfterMessages), c.expected) << c.counter;
  }
}

// Against a plain model (every counter seen, and the highest): a counter is accepted once,
// and only while it is at most kWindowSize below the highest. Random walks around the
// window's edges, with jumps further than the whole ring.
TEST(ReplayWindow, MatchesModel) {
  const std::uint64_t w = ReplayWindow::kWindowSize;
  std::mt19937_64 random(20261214);
  for (int run = 0; run < 20; ++run) {
    ReplayWindow window;
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    std::uint64_t front = 0;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t pick = random() % 100;
      if (pick < 2) {
        front += w + random() % (3 * w);  // past the whole ring
      } else if (pick < 40) {
        front += random() % 70;
      }
      std::uint64_t back = 0;
      if (pick >= 70)
        back = w - 3 + random() % 6;  // around the far edge
      else if (pick >= 40)
        back = random() % (w + 100);
      const std::uint64_t counter = front >= back ? front - back : random() % 4;
      const bool expected =
          !seen.contains(counter) && (counter > highest || highest - counter <= w);
      ASSERT_EQ(window.may_accept(counter, kRejectAfterMessages), expected)
          << "run " << run << " step " << step << " counter " << counter << " highest " << highest;
      ASSERT_EQ(window.accept(counter, kRejectAfterMessages), expected)
          << "run " << run << " step " << step << " counter " << counter << " highest " << highest;
      if (expected) {
        seen.insert(counter);
        highest = std::max(highest, counter);
      }
    }
  }
}

}  // namespace
}  // namespace pomu::wg
