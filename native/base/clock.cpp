/*
 * Every time function reads one source: a test clock when one is installed, otherwise the steady
 * clock in nanoseconds. Deadlines and milliseconds are derived from steadyNowNs, so a test clock
 * moves all of them together.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace hv {

namespace {
std::atomic<ClockSource> clockSource{nullptr};
}

int64_t steadyNowNs() {
    // The acquire load pairs with the release store in setClockSourceForTesting.
    if (ClockSource source = clockSource.load(std::memory_order_acquire)) return source();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Integer division truncates: 1,999,999 ns reads as 1 ms.
uint64_t nowMs() { return static_cast<uint64_t>(steadyNowNs() / 1000000); }

void deadlineIn(Deadline& deadline, uint32_t ms) {
    // For example, ms = 250 puts the deadline 250,000,000 ns after now.
    deadline = steadyNowNs() + static_cast<int64_t>(ms) * 1000000;
}

bool deadlinePassed(Deadline deadline) { return deadline < steadyNowNs(); }

void setClockSourceForTesting(ClockSource source) {
    clockSource.store(source, std::memory_order_release);
}

}  // namespace hv
