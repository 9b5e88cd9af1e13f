#include "stream/rate_pacer.h"

#include <gtest/gtest.h>

#include "manual_clock.h"

namespace {

using hvtest::ManualClock;

class Pacer : public ::testing::Test {
protected:
    ManualClock clock;
    hv::RatePacer pacer{1, 100, 1, 1024};

    // One datagram goes out, then ms pass, then the tick's update.
    void sendAndUpdate(int64_t ms, int32_t max = 100, int32_t size = 1024, int32_t rtt = 20) {
        pacer.markSent();
        ManualClock::advanceMs(ms);
        pacer.update(max, size, rtt);
    }
};

TEST_F(Pacer, FirstGapIsOneSecondFromConstruction) {
    EXPECT_EQ(pacer.intervalUs(), 1000000u);
    pacer.update(100, 1024, 20);  // nothing sent yet: no recomputation
    EXPECT_EQ(pacer.rateBps(), 1024u);
    ManualClock::advanceUs(999999);
    EXPECT_FALSE(pacer.sendDue());
    EXPECT_EQ(pacer.timeToNextUs(), 1u);
    ManualClock::advanceUs(1);
    EXPECT_TRUE(pacer.sendDue());
    EXPECT_EQ(pacer.timeToNextUs(), 0u);
}

TEST_F(Pacer, StartUpPhaseEndsAtTheCeilingThenAddsOneDatagramPerStep) {
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), 125000u);  // 2,048 lifted by the floor
    EXPECT_EQ(pacer.phase(), hv::PacerPhase::StartUp);
    EXPECT_EQ(pacer.intervalUs(), 8196u);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), 125000u);
    EXPECT_EQ(pacer.phase(), hv::PacerPhase::Steady);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), 126024u);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), 127048u);
}

TEST_F(Pacer, RecomputesAtMostOncePerGapAndOnlyAfterASend) {
    struct Case {
        int32_t rtt;
        int64_t tooEarlyMs;
    };
    for (const Case c : {Case{5, 15}, Case{40, 40}}) {
        hv::RatePacer p(1, 100, 1, 1024);
        p.markSent();
        ManualClock::advanceMs(c.tooEarlyMs);
        p.update(100, 1024, c.rtt);
        EXPECT_EQ(p.rateBps(), 1024u) << c.rtt;
        ManualClock::advanceMs(1);
        p.update(100, 1024, c.rtt);
        EXPECT_EQ(p.rateBps(), 125000u) << c.rtt;
        // No datagram since: no further step however long it waits.
        ManualClock::advanceMs(5000);
        p.update(100, 1024, c.rtt);
        p.update(100, 1024, c.rtt);
        EXPECT_EQ(p.phase(), hv::PacerPhase::StartUp) << c.rtt;
    }
}

TEST_F(Pacer, RateStaysBetweenTheFloorAndTheMaximum) {
    struct Case {
        int32_t max;
        uint64_t ceiling;
    };
    for (const Case c : {Case{100, 12500000}, Case{0, 125000}, Case{-5, 125000}, Case{2, 250000}}) {
        hv::RatePacer p(1, c.max, 1, 1024);
        uint64_t highest = 0;
        for (int i = 0; i < 13000; ++i) {
            p.markSent();
            ManualClock::advanceMs(16);
            p.update(c.max, 1024, 1);
            highest = std::max(highest, p.rateBps());
            ASSERT_GE(p.rateBps(), 125000u) << c.max;
        }
        EXPECT_EQ(highest, c.ceiling) << c.max;
        EXPECT_EQ(p.rateBps(), c.ceiling) << c.max;
    }
}

TEST_F(Pacer, ChangeOfPathSizeOrMaximumRecomputesAtOnce) {
    pacer.update(100, 1472, 20);  // no datagram sent, gap not over: forced
    EXPECT_EQ(pacer.rateBps(), 125000u);
    EXPECT_EQ(pacer.datagramSize(), 1472);
    EXPECT_EQ(pacer.intervalUs(), 1000000u / (125000u / 1472u));
    pacer.update(100, 1472, 20);
    EXPECT_EQ(pacer.phase(), hv::PacerPhase::StartUp);
    pacer.update(50, 1472, 20);  // relayed maximum differs
    EXPECT_EQ(pacer.phase(), hv::PacerPhase::Steady);
    EXPECT_EQ(pacer.maxRateBps(), 50u * 125000u);
}

TEST_F(Pacer, LossDecreasesAndHolds) {
    pacer.setLoss(0.05f);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.phase(), hv::PacerPhase::Steady);  // start-up ends without doubling
    EXPECT_EQ(pacer.rateBps(), 125000u);  // only the floor lifted it
    for (int i = 0; i < 100; ++i) sendAndUpdate(21);
    const uint64_t before = pacer.rateBps();
    ASSERT_EQ(before, 125000u + 100u * 1024u);
    pacer.setLoss(0.05f);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), static_cast<uint64_t>(static_cast<float>(before) * 0.85f));
    const uint64_t decreased = pacer.rateBps();
    // Held for a second: no increase.
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), decreased);
    // A small loss ends the hold.
    pacer.setLoss(0.001f);
    sendAndUpdate(21);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), decreased + 1024u);
}

// While the engine says to hold (its data has waited a time-out without
// any acknowledgement) the rate does not rise, in either phase; the floor
// still applies, and it rises again once the hold ends.
TEST_F(Pacer, HeldTheRateDoesNotRise) {
    auto step = [](hv::RatePacer& p, bool hold) {
        p.markSent();
        ManualClock::advanceMs(21);
        p.update(100, 1024, 20, hold);
    };
    step(pacer, false);
    step(pacer, false);
    ASSERT_EQ(pacer.phase(), hv::PacerPhase::Steady);
    ASSERT_EQ(pacer.rateBps(), 125000u);
    for (int i = 0; i < 50; ++i) step(pacer, true);
    EXPECT_EQ(pacer.rateBps(), 125000u);
    step(pacer, false);
    EXPECT_EQ(pacer.rateBps(), 126024u);

    hv::RatePacer starting(1, 100, 1, 1024);
    step(starting, true);
    step(starting, true);
    EXPECT_EQ(starting.phase(), hv::PacerPhase::StartUp);
    EXPECT_EQ(starting.rateBps(), 125000u);  // the floor is not a rise
    step(starting, false);
    EXPECT_EQ(starting.phase(), hv::PacerPhase::Steady);
}

TEST_F(Pacer, FixedRate) {
    pacer.setFixedRate(10);
    pacer.update(100, 1000, 20);
    EXPECT_EQ(pacer.rateBps(), 1250000u);
    EXPECT_EQ(pacer.intervalUs(), 800u);
}

}  // namespace
