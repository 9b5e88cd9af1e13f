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

// Unit tests drive time by hand; nullptr restores the steady clock.
using ClockSource = int64_t (*)();
void setClockSourceForTesting(ClockSource source);

}  // namespace hv
