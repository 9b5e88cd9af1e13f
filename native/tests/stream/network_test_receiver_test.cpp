/*
 * Tests the network-test receiver by building test messages by hand, feeding them to a
 * NetworkTestState along with a segment size, and checking whether the test is active, which
 * samples it keeps and what it logs. A manual clock moves time, so transit times and the end of a
 * test come out exact.
 */
#include "stream/network_test_receiver.h"

#include <gtest/gtest.h>

#include <span>

#include "base/clock.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "stream_test_wire.h"

namespace {

using hvtest::LogCapture;
using hvtest::ManualClock;
using namespace hvtest::wire;

// The low 32 bits go first, then the high 32 bits.
Bytes le64(uint64_t v) { return cat({le32(static_cast<uint32_t>(v)), le32(static_cast<uint32_t>(v >> 32))}); }

// 14 bytes in all: rate, sequence number, send time in ms, expected count.
Bytes testMessage(uint16_t mbps, uint16_t seq, uint64_t sendMs, uint16_t expected) {
    return cat({le16(mbps), le16(seq), le64(sendMs), le16(expected)});
}

class NetworkTest : public ::testing::Test {
protected:
    ManualClock clock;
    hv::NetworkTestState state;

    void receive(uint16_t mbps, uint16_t seq, uint64_t transitMs, uint16_t expected, int32_t segmentSize) {
        // The send time is set transitMs before now, so the sample's transit equals transitMs.
        const Bytes m = testMessage(mbps, seq, hv::nowMs() - transitMs, expected);
        state.receive(m, segmentSize);
    }
};

TEST_F(NetworkTest, ReportsLossReorderingJitterAndThroughput) {
    LogCapture log;
    std::vector<uint16_t> order;
    for (uint16_t seq = 0; seq < 98; ++seq) order.push_back(seq);
    // Sequence 11 arrives before 10, so the log shows reordering.
    std::swap(order[10], order[11]);
    for (size_t i = 0; i < order.size(); ++i) {
        // Transit alternates between 10 and 12 ms, which gives the logged jitter of 2 ms; 98 of
        // 100 expected datagrams arrive, so 2 are lost.
        receive(50, order[i], i % 2 == 0 ? 10 : 12, 100, 100000);
        if (i + 1 < order.size()) ManualClock::advanceMs(1);
    }
    state.poll();
    EXPECT_TRUE(state.active());
    // The test is still active 1999 ms after the last datagram and ends 1 ms later.
    ManualClock::advanceMs(1999);
    state.poll();
    EXPECT_TRUE(state.active());
    ManualClock::advanceMs(1);
    state.poll();
    EXPECT_FALSE(state.active());

    EXPECT_TRUE(log.contains("Started receiving 100 datagrams for 50 mbps network test"));
    // 98 x 100,019 bytes = 78 whole megabits in 97 ms.
    EXPECT_TRUE(log.contains(
        "\n== Network statistics for 50 mbps ==\nNum datagrams received: 98\nDatagram segment size: 100019\n"
        "Num datagram segment bytes received: 9801862\nDatagram segment throughput: 804.12 mbps\n"
        "Num datagrams lost: 2\nPacket loss: 2.00%\nAverage jitter: 2.00 ms\nNum out of order: 3\n"
        "Out of order: 3.00%\n"))
        << log.text();
}

TEST_F(NetworkTest, EndsAsSoonAsEveryExpectedDatagramArrived) {
    LogCapture log;
    for (uint16_t seq = 0; seq < 5; ++seq) {
        // All 5 expected datagrams arrive, so poll ends the test without waiting for the quiet
        // period.
        receive(10, seq, 0, 5, 1000);
        ManualClock::advanceMs(10);
    }
    state.poll();
    EXPECT_FALSE(state.active());
    EXPECT_TRUE(log.contains("Num datagrams lost: 0\nPacket loss: 0.00%"));
}

TEST_F(NetworkTest, AnotherRateStartsANewTestAfterReportingTheRunningOne) {
    LogCapture log;
    receive(10, 0, 0, 50, 1000);
    receive(10, 1, 0, 50, 1000);
    // A new rate ends the 10 mbps run of two samples, which is too few for a report.
    receive(20, 0, 0, 50, 1000);
    EXPECT_TRUE(state.active());
    EXPECT_EQ(state.samples().size(), 1u);
    EXPECT_EQ(log.count("Not enough data points"), 1);
    EXPECT_EQ(log.count("Started receiving"), 2);
}

TEST_F(NetworkTest, FutureSendTimesCountAsNoTransit) {
    const Bytes m = testMessage(7, 0, hv::nowMs() + 500, 3);
    state.receive(m, 100);
    ASSERT_EQ(state.samples().size(), 1u);
    EXPECT_EQ(state.samples()[0].transitMs, 0u);
}

TEST_F(NetworkTest, ShortMessagesAreRejected) {
    LogCapture log;
    const Bytes m = testMessage(7, 0, 0, 3);
    // 13 bytes is one byte short of a full message.
    state.receive(std::span<const uint8_t>(m).first(13), 100);
    EXPECT_FALSE(state.active());
    EXPECT_EQ(log.count("Malformed networkTest"), 1);
}

}  // namespace
