/*
 * Tests three pieces of the metrics code: the link-assist decision fed one loss count per second,
 * the rule that moves a session between connecting, connected and reconnecting, and a
 * fixed-capacity history ring.
 */
#include "engine/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace pomu::engine {
namespace {

using std::chrono::seconds;

// Judging by the cases, two or more losses in one second switch assist on. It goes off once 120 s
// have passed since the first quiet second after the last loss. For example, a loss at 100
// followed by a quiet second at 121 keeps it on through 240 and turns it off at 241.
TEST(LinkAssist, DecisionBySecond) {
  // Each step is one second's window count at the given time; `wanted` is the outcome.
  struct Step {
    int at_s;
    std::size_t lost;
    bool wanted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one loss alone never switches on", {{0, 1, false}, {1, 1, false}, {2, 0, false}}},
      {"two losses switch on", {{0, 2, true}, {1, 5, true}}},
      {"quiet stretch of 120 s switches off",
       {{0, 2, true}, {1, 0, true}, {120, 0, true}, {121, 0, false}}},
      {"one loss while wanted restarts the stretch",
       {{0, 2, true},
        {1, 0, true},
        {100, 1, true},
        {121, 0, true},
        {240, 0, true},
        {241, 0, false}}},
      {"losses again keep it on",
       {{0, 3, true},
        {50, 0, true},
        {60, 2, true},
        {179, 0, true},
        {298, 0, true},
        {299, 0, false}}},
  };
  for (const auto& c : cases) {
    // One state per case, carried through its steps in order, so each step sees the steps before
    // it.
    LinkAssistState state;
    for (const auto& s : c.steps) {
      // Instant{} serves as time zero, and each step's time is an offset from it in whole seconds.
      const bool wanted = decide_link_assist(state, s.lost, Instant{} + seconds(s.at_s));
      EXPECT_EQ(wanted, s.wanted) << c.name << " at " << s.at_s << " s";
    }
  }
}

// Connected needs an age present and under 180 s with the last five not all lost. Otherwise a
// connecting session stays connecting, while a connected or reconnecting one becomes reconnecting.
// 179 and 180 mark the boundary.
TEST(ConnectionState, Rule) {
  using S = records::SessionState;
  struct Case {
    S previous;
    std::optional<std::uint64_t> age_s;
    bool last_five_lost;
    S expected;
  };
  const Case cases[] = {
      {S::Connecting, std::nullopt, false, S::Connecting},
      {S::Connecting, 0, false, S::Connected},
      {S::Connecting, 179, false, S::Connected},
      {S::Connecting, 180, false, S::Connecting},
      {S::Connecting, 5, true, S::Connecting},
      {S::Connected, 180, false, S::Reconnecting},
      {S::Connected, 5, true, S::Reconnecting},
      {S::Connected, std::nullopt, false, S::Reconnecting},
      {S::Reconnecting, 179, true, S::Reconnecting},
      {S::Reconnecting, 179, false, S::Connected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_session_state(c.previous, c.age_s, c.last_five_lost), c.expected)
        << state_name(c.previous) << " age=" << (c.age_s ? std::to_string(*c.age_s) : "none")
        << " last_five_lost=" << c.last_five_lost;
  }
}

// Capacity 900: the 901st push drops 1. After 2000 pushes in all, the oldest kept is 2000 − 900 +
// 1 = 1101.
TEST(HistoryRing, KeepsNewestOldestFirst) {
  HistoryRing<int> ring(900);
  EXPECT_TRUE(ring.copy().empty());
  for (int i = 1; i <= 901; ++i) ring.push(i);
  const auto items = ring.copy();
  ASSERT_EQ(items.size(), 900u);
  EXPECT_EQ(items.front(), 2);
  EXPECT_EQ(items.back(), 901);
  for (std::size_t i = 1; i < items.size(); ++i) ASSERT_EQ(items[i], items[i - 1] + 1);
  for (int i = 902; i <= 2000; ++i) ring.push(i);
  EXPECT_EQ(ring.copy().front(), 1101);
}

}  // namespace
}  // namespace pomu::engine
