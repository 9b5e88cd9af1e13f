/*
 * Tests the clock helpers: millisecond readings truncate nanoseconds, a deadline passes only once
 * the time is strictly beyond it, and the largest delay stays in range. The fixture installs
 * fakeClock through setClockSourceForTesting so each test sets the time by writing fakeNs.
 * TearDown passes nullptr so later tests read the real steady clock again.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace {

// The fake time in nanoseconds, read by fakeClock whenever the clock helpers ask for the time.
std::atomic<int64_t> fakeNs{0};
int64_t fakeClock() { return fakeNs.load(); }

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { hv::setClockSourceForTesting(&fakeClock); }
    void TearDown() override { hv::setClockSourceForTesting(nullptr); }
};

// 1,999,999 ns gives 1 ms, not 2, because the value is truncated and never rounded up.
TEST_F(ClockTest, NowMsTruncatesNanoseconds) {
    struct Case {
        int64_t ns;
        uint64_t ms;
    } cases[] = {{0, 0}, {999999, 0}, {1000000, 1}, {1999999, 1}, {2000000, 2},
                 {INT64_C(86400000000000), 86400000}};
    for (const Case& c : cases) {
        fakeNs = c.ns;
        EXPECT_EQ(hv::nowMs(), c.ms) << c.ns << " ns";
    }
}

// Starting at 5,000,000 ns, a 3 ms delay gives 8,000,000 ns. The deadline has not passed at
// exactly 8,000,000 ns and passes at 8,000,001 ns.
TEST_F(ClockTest, DeadlinePassesOnlyStrictlyAfterItsTime) {
    fakeNs = 5000000;
    hv::Deadline deadline = 0;
    hv::deadlineIn(deadline, 3);
    EXPECT_EQ(deadline, 8000000);
    fakeNs = 7999999;
    EXPECT_FALSE(hv::deadlinePassed(deadline));
    fakeNs = 8000000;
    EXPECT_FALSE(hv::deadlinePassed(deadline)) << "a deadline equal to now has not passed";
    fakeNs = 8000001;
    EXPECT_TRUE(hv::deadlinePassed(deadline));
}

TEST_F(ClockTest, ZeroDeadlinePassesOnTheNextMovingReading) {
    fakeNs = 42;
    hv::Deadline deadline = 0;
    hv::deadlineIn(deadline, 0);
    EXPECT_FALSE(hv::deadlinePassed(deadline));
    fakeNs = 43;
    EXPECT_TRUE(hv::deadlinePassed(deadline));
}

// The expected value casts UINT32_MAX to int64_t before multiplying by 1,000,000, so the product
// (about 4.3e15) is computed in 64 bits and stays far below INT64_MAX.
TEST_F(ClockTest, LargestDelayDoesNotOverflow) {
    fakeNs = INT64_C(1) << 50;
    hv::Deadline deadline = 0;
    hv::deadlineIn(deadline, UINT32_MAX);
    EXPECT_EQ(deadline, (INT64_C(1) << 50) + static_cast<int64_t>(UINT32_MAX) * 1000000);
    EXPECT_FALSE(hv::deadlinePassed(deadline));
}

// This test has no fixture, so it clears the test source itself. It spins until a zero-delay
// deadline passes, which can only happen once the real clock moves past its reading.
TEST(SteadyClock, MovesForwardWithoutATestSource) {
    hv::setClockSourceForTesting(nullptr);
    int64_t first = hv::steadyNowNs();
    hv::Deadline deadline = 0;
    hv::deadlineIn(deadline, 0);
    while (!hv::deadlinePassed(deadline)) {
    }
    EXPECT_GT(hv::steadyNowNs(), first);
}

}  // namespace
