// Steady-clock time for every protocol time stamp, interval and time-out of
// the library. The log's time stamp is the only use of the wall clock.
#pragma once

#include <cstdint>

namespace hv {

// A steady-clock time point in nanoseconds.
using Deadline = int64_t;

int64_t steadyNowNs();
uint64_t nowMs();
void deadlineIn(Deadline& deadline, uint32_t ms);
bool deadlinePassed(Deadline deadline);

// The first instant at which deadlinePassed(deadline) holds: what a thread
// that waits for the deadline sets its wake-up to.
inline Deadline passedAt(Deadline deadline) { return deadline + 1; }
// The first instant at which nowMs() reads ms.
inline Deadline instantOfMs(uint64_t ms) { return static_cast<Deadline>(ms) * 1000000; }

// Unit tests drive time by hand; nullptr restores the steady clock.
using ClockSource = int64_t (*)();
void setClockSourceForTesting(ClockSource source);

}  // namespace hv
