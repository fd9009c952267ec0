#pragma once

// Scheduling of the threads that carry a game's packets.

#include <chrono>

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

// Names the calling thread as the system's tools show it (15 characters at most are kept).
void name_this_thread(const char* name);

}  // namespace pomu::platform
