/*
 * Checks pacing of datagrams against a manual clock. RatePacer spaces sends by intervalUs, which
 * it derives from the rate and the datagram size. update recomputes the rate only after markSent
 * and once a minimum gap has passed, or at once when the size or maximum changes. The rate starts
 * at 1,024 B/s with a one-second first gap and is lifted to a 125,000 B/s floor. After start-up it
 * grows one datagram per step and is cut by loss. The PacedSend fixture drives DatagramSender
 * through an in-memory path whose write result the tests force.
 */
#include "rate_pacer.h"

#include <gtest/gtest.h>

#include "manual_clock.h"
#include "memory_datagram_link.h"
#include "stream_test_wire.h"

namespace {

using hvtest::ManualClock;
using hvtest::MemoryDatagramEnd;
using namespace hvtest::wire;

class Pacer : public ::testing::Test {
protected:
    // Declared before the pacer, so it exists when the pacer is built; the first one-second gap
    // runs from that moment.
    ManualClock clock;
    hv::RatePacer pacer{1, 100, 1, 1024};

    // One datagram goes out, then ms pass, then the tick's update.
    void sendAndUpdate(int64_t ms, int32_t max = 100, int32_t size = 1024, int32_t rtt = 20) {
        // markSent comes first because update recomputes nothing unless a datagram went out since
        // the last step.
        pacer.markSent();
        // With the default rtt of 20, 21 ms is just past the shortest gap between steps, so each
        // call is one step.
        ManualClock::advanceMs(ms);
        pacer.update(max, size, rtt);
    }
};

TEST_F(Pacer, FirstGapIsOneSecondFromConstruction) {
    EXPECT_EQ(pacer.intervalUs(), 1000000u);
    pacer.update(100, 1024, 20);  // nothing sent yet: no recomputation
    EXPECT_EQ(pacer.rateBps(), 1024u);
    // 1 us short of the gap: the send is not due, and timeToNextUs reports the 1 us left.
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
    EXPECT_EQ(pacer.phase(), 0);
    // The gap is 1,000,000 / (125,000 / 1,024) = 1,000,000 / 122 = 8,196 us, with integer division
    // at each stage.
    EXPECT_EQ(pacer.intervalUs(), 8196u);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), 125000u);
    // The second step keeps the floor but moves to phase 1; from then on each step adds one
    // datagram size, 1,024 B/s.
    EXPECT_EQ(pacer.phase(), 1);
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
    // Each case pairs an rtt with the longest wait that is still too early: 15 ms for rtt 5 and 40
    // ms for rtt 40. One more millisecond lets the step happen.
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
        EXPECT_EQ(p.phase(), 0) << c.rtt;
    }
}

TEST_F(Pacer, RateStaysBetweenTheFloorAndTheMaximum) {
    struct Case {
        int32_t max;
        uint64_t ceiling;
    };
    // The ceiling is the maximum times 125,000 B/s, so 2 gives 250,000; zero and negative maxima
    // leave only the floor, 125,000.
    for (const Case c : {Case{100, 12500000}, Case{0, 125000}, Case{-5, 125000}, Case{2, 250000}}) {
        hv::RatePacer p(1, c.max, 1, 1024);
        uint64_t highest = 0;
        // 13,000 steps are enough to climb from the floor to the highest ceiling at 1,024 per
        // step: (12,500,000 - 125,000) / 1,024 is about 12,085.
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
    // The new size forces a step even though nothing was sent and the one-second gap is not over.
    pacer.update(100, 1472, 20);  // no datagram sent, gap not over: forced
    EXPECT_EQ(pacer.rateBps(), 125000u);
    EXPECT_EQ(pacer.datagramSize(), 1472);
    // 1,000,000 / (125,000 / 1,472) = 1,000,000 / 84 = 11,904 us.
    EXPECT_EQ(pacer.intervalUs(), 1000000u / (125000u / 1472u));
    pacer.update(100, 1472, 20);
    EXPECT_EQ(pacer.phase(), 0);
    // A changed maximum forces a step, which moves to phase 1 and sets the ceiling to 50 x 125,000
    // = 6,250,000 B/s.
    pacer.update(50, 1472, 20);  // relayed maximum differs
    EXPECT_EQ(pacer.phase(), 1);
    EXPECT_EQ(pacer.maxRateBps(), 50u * 125000u);
}

TEST_F(Pacer, LossDecreasesAndHolds) {
    pacer.setLoss(0.05f);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.phase(), 1);  // start-up ends without doubling
    EXPECT_EQ(pacer.rateBps(), 125000u);  // only the floor lifted it
    for (int i = 0; i < 100; ++i) sendAndUpdate(21);
    const uint64_t before = pacer.rateBps();
    // 100 additive steps give 125,000 + 100 x 1,024 = 227,400.
    ASSERT_EQ(before, 125000u + 100u * 1024u);
    pacer.setLoss(0.05f);
    sendAndUpdate(21);
    // Loss cuts the rate to 85 %, computed in float and truncated: 227,400 x 0.85 = 193,290.
    EXPECT_EQ(pacer.rateBps(), static_cast<uint64_t>(static_cast<float>(before) * 0.85f));
    const uint64_t decreased = pacer.rateBps();
    // Held for a second: no increase.
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), decreased);
    // A small loss ends the hold.
    pacer.setLoss(0.001f);
    // Of the two steps after the small loss, only one adds 1,024.
    sendAndUpdate(21);
    sendAndUpdate(21);
    EXPECT_EQ(pacer.rateBps(), decreased + 1024u);
}

TEST_F(Pacer, FixedRate) {
    // 10 gives 10 x 125,000 = 1,250,000 B/s; with 1,000-byte datagrams the gap is 1,000,000 /
    // 1,250 = 800 us.
    pacer.setFixedRate(10);
    pacer.update(100, 1000, 20);
    EXPECT_EQ(pacer.rateBps(), 1250000u);
    EXPECT_EQ(pacer.intervalUs(), 800u);
}

class PacedSend : public ::testing::Test {
protected:
    ManualClock clock;
    MemoryDatagramEnd path;
    hv::DatagramSender sender{1, 100, 1, 1024};
    // At a payload MTU of 1,000, the tests expect this message to take four datagrams.
    Bytes message = cat({Bytes{6}, le32(2995), Bytes(2995, 0x41)});

    // The batch must be opened, filled through batch(), then finished before send has anything to
    // pace.
    void start() {
        sender.beginBatch();
        sender.batch().insert(sender.batch().end(), message.begin(), message.end());
        sender.finishBatch(1);
    }
};

TEST_F(PacedSend, OneDatagramPerGap) {
    path.payloadMtuValue = 1000;
    start();
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_TRUE(path.written.empty());  // one second from construction
    ManualClock::advanceMs(1000);
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 1u);
    sender.pacer().update(100, 1000, 20);  // forced by the size: 125,000 B/s
    const uint64_t gap = sender.pacer().intervalUs();
    // The gap is 1,000,000 / (125,000 / 1,000) = 8,000 us, so at 7,999 us the second datagram is
    // still held back.
    ManualClock::advanceUs(static_cast<int64_t>(gap) - 1);
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 1u);
    ManualClock::advanceUs(1);
    sender.send(path);
    EXPECT_EQ(path.written.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        ManualClock::advanceUs(static_cast<int64_t>(gap));
        sender.send(path);
    }
    EXPECT_EQ(path.written.size(), 4u);
    EXPECT_FALSE(sender.inProgress());
}

TEST_F(PacedSend, ADatagramThatCannotLeaveFor100MsEndsItsMessage) {
    path.payloadMtuValue = 1000;
    start();
    ManualClock::advanceMs(1000);
    // Every write refuses; each refusal moves the manual clock about 1 ms, so roughly 100 attempts
    // fill the 100 ms before the message is given up.
    path.writeResult = hv::IoResult::WouldBlock;
    EXPECT_EQ(sender.send(path), hv::IoResult::WouldBlock);
    EXPECT_GE(path.writeAttempts, 100);
    EXPECT_LE(path.writeAttempts, 102);
    EXPECT_FALSE(sender.inProgress());

    path.writeResult.reset();
    start();  // the next tick begins a new message
    ManualClock::advanceMs(1000);
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    ASSERT_EQ(path.written.size(), 1u);
    // The new message starts at offset 0 under a new index, so nothing of the dropped one is
    // resent.
    EXPECT_EQ(path.written[0][0], 1);  // next message index
    EXPECT_EQ(splitDatagram(path.written[0]).offset, 0u);
}

TEST_F(PacedSend, AFatalWriteIsRetriedThenAnswered) {
    start();
    ManualClock::advanceMs(1000);
    // A closed path is written to more than once before Closed is returned and the message
    // dropped.
    path.writeResult = hv::IoResult::Closed;
    EXPECT_EQ(sender.send(path), hv::IoResult::Closed);
    EXPECT_GT(path.writeAttempts, 1);
    EXPECT_FALSE(sender.inProgress());
}

TEST_F(PacedSend, AShortBlockIsRiddenOut) {
    start();
    ManualClock::advanceMs(1000);
    path.writeResult = hv::IoResult::WouldBlock;
    // The first refusal costs 1 ms on the manual clock; then the path frees up.
    struct Unblock : hv::DatagramConnection {
        MemoryDatagramEnd& inner;
        int refusals = 3;
        explicit Unblock(MemoryDatagramEnd& p) : inner(p) {}
        hv::IoResult read(uint8_t* b, int32_t& l) override { return inner.read(b, l); }
        hv::IoResult write(const uint8_t* d, int32_t l) override {
            // The first three writes reach the path while it still refuses; the fourth clears the
            // forced result and goes out.
            if (refusals-- > 0) return inner.write(d, l);
            inner.writeResult.reset();
            return inner.write(d, l);
        }
        uint8_t origin() override { return 3; }
        int32_t mtu() override { return 1037; }
        uint32_t payloadMtu() override { return 1000; }
        int32_t rttMs() override { return 20; }
    } unblock(path);
    // Three refusals cost far less than 100 ms, so send returns Ok with one datagram out and the
    // rest still pending.
    EXPECT_EQ(sender.send(unblock), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 1u);
    EXPECT_TRUE(sender.inProgress());  // more datagrams to come
}

}  // namespace
