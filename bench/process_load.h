// What a process costs while it waits: CPU time and wake-ups of all its
// threads (or all but one) over an interval, read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace bench {

struct Load {
    double cpuPercent = 0;     // of one core
    double wakeupsPerSecond = 0;  // voluntary and involuntary context switches
};

struct LoadSample {
    unsigned long long cpuNs = 0;
    unsigned long long switches = 0;
};

// The sum over the threads of pid, without the thread `except` (0: none).
// Nothing when the process is gone.
std::optional<LoadSample> sampleLoad(pid_t pid, pid_t except = 0);

// The load of pid over the interval, sampled before and after a sleep.
std::optional<Load> measureLoad(pid_t pid, std::chrono::milliseconds interval, pid_t except = 0);

}  // namespace bench
