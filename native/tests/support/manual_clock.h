// Test support: the library's steady clock driven by hand. While a
// ManualClock exists every clock read of the library returns its time, which
// moves only when the test advances it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace hvtest {

class ManualClock {
public:
    explicit ManualClock(int64_t startNs = 1000000000000) {
        now().store(startNs);
        hv::setClockSourceForTesting(&ManualClock::read);
    }
    ~ManualClock() { hv::setClockSourceForTesting(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    static void advanceNs(int64_t ns) { now().fetch_add(ns); }
    static void advanceUs(int64_t us) { advanceNs(us * 1000); }
    static void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }
    static int64_t nowNs() { return now().load(); }
    static uint64_t nowMs() { return static_cast<uint64_t>(nowNs() / 1000000); }

private:
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t read() { return now().load(); }
};

}  // namespace hvtest
