#pragma once

// Scheduling of the threads that carry a game's packets.

#include "base/error.h"

namespace pomu::platform {

// Asks the system to run the calling thread soon after it is woken, ahead of busy programs
// on the same processor, without raising its share of the processor: a thread that sleeps
// between packets and must answer each one quickly (the capture and receive threads).
// On Linux this is a short time slice for the thread (100 us instead of the usual few
// milliseconds, kernels 6.12 and later): when it wakes it preempts a program that is using
// the processor, where it would otherwise wait for that program's slice to run out.
// Failure (an older kernel): the system's error; the thread runs as before.
Result<void> favour_wake_up_latency();

// Names the calling thread as the system's tools show it (15 characters at most are kept).
void name_this_thread(const char* name);

}  // namespace pomu::platform
