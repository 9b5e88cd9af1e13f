// What the network thread waits for on the transport's behalf: the UDP
// socket, and the earliest of the deadlines that the poll's steps test
// (relay requests, pings, prunings, the all-outputs time-out, the status
// line), or no wait at all when the next round has work already.
#include <gtest/gtest.h>

#include <algorithm>

#include "manual_clock.h"
#include "mimo_harness.h"
#include "mimo_wire.h"
#include "multipath/mimo.h"
#include "net/wait_set.h"
#include "udp_peer.h"

namespace {

using hv::Deadline;
using hv::MiMo;
using hv::MiMoOrigin;
using hvtest::ManualClock;
using hvtest::UdpPeer;

Deadline msInstant(uint64_t ms) { return static_cast<Deadline>(ms) * 1000000; }

class TransportWait : public testing::Test {
protected:
    void SetUp() override {
        mimo = MiMo::create(0, hv::TlsConfig{});
        ASSERT_NE(mimo, nullptr);
    }
    hv::WaitSet prepared() const {
        hv::WaitSet waits;
        mimo->prepareWait(waits);
        return waits;
    }

    ManualClock clock;
    std::unique_ptr<MiMo> mimo;
};

TEST_F(TransportWait, WithoutOutputsOnlyTheSocketCanGiveWork) {
    EXPECT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    const hv::WaitSet waits = prepared();
    EXPECT_EQ(waits.deadline(), std::nullopt);
    EXPECT_EQ(waits.watched(), 1u);
    EXPECT_TRUE(waits.watching(mimo->descriptor(), false));
    EXPECT_FALSE(waits.watching(mimo->descriptor(), true));
}

TEST_F(TransportWait, ARelayWaitsForItsNextRequestThenItsAnswerEndsTheResolving) {
    UdpPeer relay;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    // Due at the hand-over's instant: it goes out at the first poll after.
    EXPECT_EQ(prepared().deadline().value_or(0), mimo->output(0).relay.nextRequest + 1);
    ManualClock::advanceMs(1);
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    const std::vector<hvtest::UdpDatagram> requests = relay.drain();
    ASSERT_EQ(requests.size(), 1u);
    const hv::MiMoOutput& output = mimo->output(0);
    // The next request, or the pruning of a relay that never answered,
    // whichever comes first.
    const Deadline expected =
        std::min(output.relay.nextRequest + 1, msInstant(output.relay.lastReplyMs + 3001));
    EXPECT_EQ(prepared().deadline(), expected);

    // The answer arrives during a round, after that round's walk: the next
    // round ends the resolving that hv_inputs waits for, so the thread does
    // not wait for it.
    ASSERT_TRUE(relay.sendTo(mimo->internalPort(),
                             hvtest::relayReply(hvtest::mappedIpv4(127, 0, 0, 1), 4000,
                                                hvtest::requestEcho(requests[0].data))));
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    ASSERT_EQ(mimo->output(0).relay.replyCount, 1);
    EXPECT_EQ(hvtest::queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
    EXPECT_LE(prepared().deadline().value_or(INT64_MAX), ManualClock::nowNs());
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    EXPECT_EQ(hvtest::queryInputs(*mimo).answer, hv::InputsQuery::Written);
    // Answered, the relay sets no deadline of its own.
    EXPECT_GT(prepared().deadline().value_or(INT64_MAX), ManualClock::nowNs());
}

TEST_F(TransportWait, AnEndpointWaitsForItsPingAndItsSilenceAndTheEmptyListForItsTimeOut) {
    UdpPeer peer;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(peer.address())}), hv::HandOver::Taken);
    ManualClock::advanceMs(1);
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);  // the first ping goes out
    ASSERT_EQ(peer.drain().size(), 1u);
    const hv::MiMoOutput& output = mimo->output(0);
    const Deadline ping = output.endpoint.nextPing + 1;
    const Deadline silence = msInstant(output.endpoint.lastReceiveMs + 10001);
    EXPECT_EQ(prepared().deadline(), std::min(ping, silence));

    // Ten silent seconds remove it; the empty list then times out ten
    // seconds later, at the instant the wait ends.
    ManualClock::advanceNs(silence - ManualClock::nowNs());
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    ASSERT_EQ(mimo->outputCount(), 0);
    const std::optional<Deadline> gone = prepared().deadline();
    ASSERT_EQ(gone, silence + 10000000000LL + 1);
    ManualClock::advanceNs(*gone - 1 - ManualClock::nowNs());
    EXPECT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    ManualClock::advanceNs(1);
    EXPECT_EQ(mimo->poll(), hv::MiMoPoll::Failed);
}

TEST_F(TransportWait, AHandOverThatCameAfterThePollIsTakenWithoutWaiting) {
    UdpPeer peer;
    const std::vector<hv::MiMoOutput> records = {hvtest::endpointRecord(peer.address())};
    ASSERT_EQ(mimo->queueOutputs(records.data(), 1), hv::HandOver::Busy);
    EXPECT_LE(prepared().deadline().value_or(INT64_MAX), ManualClock::nowNs());
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    EXPECT_GT(prepared().deadline().value_or(INT64_MAX), ManualClock::nowNs());
}

}  // namespace
