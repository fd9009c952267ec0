/*
 * Tests Event: its manual-reset behaviour under repeated set and reset, that a move carries the
 * same native handle and signalled state, and that a wait wakes when another thread sets it.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pomu::platform {
namespace {

using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSignalledUntilReset) {
  auto event = Event::create();
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_NE(event->native_handle(), 0u);
  // A zero timeout polls the state without blocking.
  EXPECT_EQ(event->wait(0ms), false);

  ASSERT_TRUE(event->set());
  ASSERT_TRUE(event->set());  // setting twice is still one signalled state
  EXPECT_EQ(event->wait(0ms), true);
  EXPECT_EQ(event->wait(0ms), true) << "a wait must not consume the signal";

  ASSERT_TRUE(event->reset());
  EXPECT_EQ(event->wait(0ms), false);
  ASSERT_TRUE(event->reset()) << "resetting a clear event is fine";
}

TEST(Event, MoveKeepsTheSameEvent) {
  auto first = Event::create();
  ASSERT_TRUE(first);
  const auto handle = first->native_handle();
  Event moved = std::move(*first);
  EXPECT_EQ(moved.native_handle(), handle);
  ASSERT_TRUE(moved.set());
  EXPECT_EQ(moved.wait(0ms), true);

  auto other = Event::create();
  ASSERT_TRUE(other);
  *other = std::move(moved);
  EXPECT_EQ(other->native_handle(), handle);
  EXPECT_EQ(other->wait(0ms), true);
}

TEST(Event, WaitWakesWhenAnotherThreadSets) {
  auto event = Event::create();
  ASSERT_TRUE(event);
  // The jthread joins when it leaves scope, after the wait, so the captured event outlives the
  // setter.
  std::jthread setter([&] { (void)event->set(); });
  // Bounded: the setter runs at once; the long timeout only guards against a hang.
  EXPECT_EQ(event->wait(10s), true);
}

}  // namespace
}  // namespace pomu::platform
