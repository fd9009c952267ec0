#pragma once

// Scheduling of the threads that carry a game's packets.

#include <chrono>
#include <optional>

#include "base/error.h"

namespace pomu::platform {

// The time slice of a favoured thread (see favour_wake_up_latency).
inline constexpr std::chrono::nanoseconds kFavouredSlice = std::chrono::milliseconds(1);

// Asks the system to run the calling thread soon after it is woken, ahead of busy programs
// on the same processor, without raising its share of the processor: a thread that sleeps
// between packets and must answer each one quickly (the capture and receive threads).
// On Linux this is a shorter time slice for the thread (kFavouredSlice instead of the
// usual 3 ms on 8 processors, kernels 6.12 and later): when it wakes it preempts a program
// that is using the processor, where it would otherwise wait for that program's slice to
// run out. 1 ms measured better than the shortest slice the kernel grants (100 us) for a
// burst of a game's packets (50 of 1,200 bytes came back about 50 us sooner), and no worse
// for single packets or the packet rate. Programs of a higher priority that the thread
// wakes (a relay or the game on the same machine) still take the processor from it in the
// middle of a burst with either slice.
// Failure (an older kernel): the system's error; the thread runs as before.
Result<void> favour_wake_up_latency();

// The shortest slice a favoured thread asks for, while the machine is busy (see
// PacketThreadSlice).
inline constexpr std::chrono::nanoseconds kBusySlice = std::chrono::microseconds(100);

// A packet thread's slice that follows how busy the machine is. With a processor to spare,
// a woken thread seldom waits for one, and kFavouredSlice serves a burst best. On a machine
// whose processors are all taken (a game PC under load: the game keeps them busy), a woken
// thread waits for the running program's slice, or its own if shorter, to run out before it
// preempts: kFavouredSlice then makes a reply wait up to about 1 ms, kBusySlice about 0.1 ms.
// kBusySlice is not kept on a quiet machine, where it measured a tenth to a third slower
// round trips (other programs that share the thread's processor then preempt it sooner).
// Belongs to the thread that called favour; does nothing until favour succeeded.
class PacketThreadSlice {
 public:
  // As favour_wake_up_latency, for the calling thread.
  Result<void> favour();
  // Called by the thread between its batches. At most once a second, it looks at how much of
  // the processors the thread may run on stood idle since the last look (busy_after), and
  // asks for kBusySlice or kFavouredSlice when that changed.
  void follow_load();
  bool busy() const { return busy_; }

  // Whether the machine counts as busy, from whether it did at the last look and how many
  // processors' worth of time stood idle since (of `processors`, those the thread may run
  // on): busy under half a processor (a quarter where there is one), no longer busy over twice
  // that; in between, as it was.
  static bool busy_after(bool was_busy, double idle_processors, int processors);

  struct Idle {
    std::chrono::nanoseconds time;  // summed over the processors, since the system started
    int processors = 0;
  };
  // Of the processors the calling thread may run on; absent where the system does not tell.
  static std::optional<Idle> idle();

 private:
  bool favoured_ = false;
  bool busy_ = false;
  std::chrono::steady_clock::time_point last_look_{};
  std::chrono::nanoseconds last_idle_{};
};

// Names the calling thread as the system's tools show it (15 characters at most are kept).
void name_this_thread(const char* name);

}  // namespace pomu::platform
