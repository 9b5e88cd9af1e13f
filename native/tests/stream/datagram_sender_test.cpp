// The sender: framing of a tick's messages and one paced datagram at a time.
#include "stream/datagram_sender.h"

#include <gtest/gtest.h>

#include "manual_clock.h"
#include "memory_datagram_link.h"
#include "stream_test_wire.h"

namespace {

using hvtest::ManualClock;
using hvtest::MemoryDatagramEnd;
using namespace hvtest::wire;

class SenderFraming : public ::testing::Test {
protected:
    ManualClock clock;
    MemoryDatagramEnd path;
    hv::DatagramSender sender{1, 100, 1, 1024};

    void SetUp() override { ManualClock::advanceMs(1001); }  // past the first gap
};

TEST_F(SenderFraming, NothingAppendedLeavesNoMessageInProgress) {
    sender.beginBatch();
    sender.finishBatch(0);
    EXPECT_FALSE(sender.inProgress());
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_TRUE(path.written.empty());
}

TEST_F(SenderFraming, OneMessageGoesOutWithoutABatch) {
    const Bytes ack = message(7, le16(3));
    sender.beginBatch();
    sender.batch().insert(sender.batch().end(), ack.begin(), ack.end());
    sender.finishBatch(1);
    ASSERT_TRUE(sender.inProgress());
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_FALSE(sender.inProgress());
    ASSERT_EQ(path.written.size(), 1u);
    EXPECT_EQ(path.written[0], (Bytes{0, 0, 0, 0, 0, 0, 7, 2, 0, 0, 0, 3, 0}));
}

TEST_F(SenderFraming, TwoMessagesTravelAsOneBatch) {
    const Bytes ack = message(7, le16(9));
    const Bytes stream = message(6, cat({segment(0, "abcdefg")}));  // 10-byte payload
    ASSERT_EQ(stream.size(), 15u);
    sender.beginBatch();
    sender.batch().insert(sender.batch().end(), ack.begin(), ack.end());
    sender.batch().insert(sender.batch().end(), stream.begin(), stream.end());
    sender.finishBatch(2);
    ASSERT_EQ(sender.send(path), hv::IoResult::Ok);
    ASSERT_EQ(path.written.size(), 1u);
    const Bytes expected = cat({Bytes{0, 0}, le32(0), Bytes{8}, le32(22), ack, stream});
    EXPECT_EQ(path.written[0], expected);
    EXPECT_EQ(expected.size(), 6u + 27u);
}

TEST_F(SenderFraming, ResetStartsCountingAgain) {
    const Bytes ack = message(7, le16(1));
    for (int i = 0; i < 3; ++i) {
        sender.beginBatch();
        sender.batch().insert(sender.batch().end(), ack.begin(), ack.end());
        sender.finishBatch(1);
        ManualClock::advanceMs(1001);
        ASSERT_EQ(sender.send(path), hv::IoResult::Ok);
    }
    EXPECT_EQ(path.written[2][0], 2);
    sender.reset();
    EXPECT_FALSE(sender.inProgress());
    sender.beginBatch();
    sender.batch().insert(sender.batch().end(), ack.begin(), ack.end());
    sender.finishBatch(1);
    ManualClock::advanceMs(1001);
    ASSERT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_EQ(path.written[3][0], 0);
    EXPECT_EQ(path.written[3][1], 0);
}

class PacedSend : public ::testing::Test {
protected:
    ManualClock clock;
    MemoryDatagramEnd path;
    hv::DatagramSender sender{1, 100, 1, 1024};
    Bytes message = cat({Bytes{6}, le32(2995), Bytes(2995, 0x41)});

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
    path.writeResult = hv::IoResult::WouldBlock;
    // The refused datagram is held, and the sender says when it gives up.
    const int64_t firstTry = ManualClock::nowNs();
    EXPECT_EQ(sender.send(path), hv::IoResult::WouldBlock);
    EXPECT_EQ(path.writeAttempts, 1);
    EXPECT_TRUE(sender.blocked());
    EXPECT_TRUE(sender.attemptDue());
    EXPECT_EQ(sender.nextAttemptAt(), firstTry + 100 * 1000000 + 1);
    // Each later round tries it once (each refusal costs 1 ms here) until
    // 100 ms have passed; then the rest of the message is given up.
    int rounds = 1;
    while (sender.inProgress() && rounds < 1000) {
        EXPECT_EQ(sender.send(path), hv::IoResult::WouldBlock);
        ++rounds;
    }
    EXPECT_GE(rounds, 100);
    EXPECT_LE(rounds, 102);
    EXPECT_EQ(path.writeAttempts, rounds);
    EXPECT_FALSE(sender.inProgress());
    EXPECT_FALSE(sender.blocked());

    path.writeResult.reset();
    start();  // the next tick begins a new message
    ManualClock::advanceMs(1000);
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    ASSERT_EQ(path.written.size(), 1u);
    EXPECT_EQ(path.written[0][0], 1);  // next message index
    EXPECT_EQ(splitDatagram(path.written[0]).offset, 0u);
}

TEST_F(PacedSend, AFatalWriteIsRetriedThenAnswered) {
    start();
    ManualClock::advanceMs(1000);
    path.writeResult = hv::IoResult::Closed;
    // Not fatal before it has failed for 100 ms.
    EXPECT_EQ(sender.send(path), hv::IoResult::WouldBlock);
    hv::IoResult last = hv::IoResult::WouldBlock;
    for (int i = 0; i < 1000 && last == hv::IoResult::WouldBlock; ++i) last = sender.send(path);
    EXPECT_EQ(last, hv::IoResult::Closed);
    EXPECT_GT(path.writeAttempts, 1);
    EXPECT_FALSE(sender.inProgress());
}

TEST_F(PacedSend, AShortBlockIsRiddenOut) {
    start();
    ManualClock::advanceMs(1000);
    path.writeResult = hv::IoResult::WouldBlock;
    // Refused three times (1 ms each on the manual clock); then the path
    // frees up.
    struct Unblock : hv::DatagramConnection {
        MemoryDatagramEnd& inner;
        int refusals = 3;
        explicit Unblock(MemoryDatagramEnd& p) : inner(p) {}
        hv::IoResult read(uint8_t* b, int32_t& l) override { return inner.read(b, l); }
        hv::IoResult write(const uint8_t* d, int32_t l, hv::Asks asks) override {
            if (refusals-- > 0) return inner.write(d, l, asks);
            inner.writeResult.reset();
            return inner.write(d, l, asks);
        }
        uint8_t origin() override { return 3; }
        int32_t mtu() override { return 1037; }
        uint32_t payloadMtu() override { return 1000; }
        int32_t rttMs() override { return 20; }
    } unblock(path);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.send(unblock), hv::IoResult::WouldBlock);
    EXPECT_EQ(sender.send(unblock), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 1u);
    EXPECT_FALSE(sender.blocked());
    EXPECT_TRUE(sender.inProgress());  // more datagrams to come
}

TEST_F(PacedSend, SmallDatagramsAfterAPauseLeaveAtOnceFullOnesKeepTheGap) {
    sender.pacer().update(100, 1000, 20);  // forced by the size
    ManualClock::advanceMs(1000);
    sender.pacer().update(100, 1000, 20);  // 2,048 B/s lifted to the floor of 125,000 B/s
    const uint64_t gap = sender.pacer().intervalUs();
    ASSERT_EQ(gap, 8000u);
    // 100-byte datagrams (63 bytes and the path's 37 of overhead) use up
    // the allowance of one full datagram that the pause left, and one more
    // may draw on it: eleven leave back to back.
    const Bytes acks = hvtest::wire::message(7, Bytes(52, 0));  // 26 acknowledgements
    auto sendSmall = [&] {
        sender.beginBatch();
        sender.batch().insert(sender.batch().end(), acks.begin(), acks.end());
        sender.finishBatch(1);
        return sender.send(path);
    };
    for (int i = 0; i < 11; ++i) ASSERT_EQ(sendSmall(), hv::IoResult::Ok);
    ASSERT_EQ(path.written.size(), 11u);
    EXPECT_EQ(path.written[0].size(), 63u);
    // The twelfth waits for its own share of the gap: a tenth.
    EXPECT_EQ(sendSmall(), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 11u);
    EXPECT_EQ(sender.pacer().timeToNextUs(), gap / 10);
    ManualClock::advanceUs(static_cast<int64_t>(gap / 10));
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 12u);
    // Without a pause a full datagram keeps the whole gap behind it.
    ManualClock::advanceUs(static_cast<int64_t>(gap / 10));
    path.payloadMtuValue = 1000;
    start();
    EXPECT_EQ(sender.send(path), hv::IoResult::Ok);
    EXPECT_EQ(path.written.size(), 13u);
    EXPECT_EQ(sender.pacer().timeToNextUs(), gap);
}

}  // namespace
