// The transport on loopback with a hand-driven clock: test peers are plain
// UDP sockets that play relays and peer endpoints, written from the wire
// formats.
#include "multipath/mimo.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "mimo_harness.h"
#include "mimo_wire.h"
#include "multipath/mimo_bio.h"
#include "multipath/mimo_controls.h"
#include "net/address.h"
#include "udp_peer.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::MiMoType;
using hvtest::Bytes;
using hvtest::ManualClock;
using hvtest::queryInputs;
using hvtest::TransportInputs;
using hvtest::UdpPeer;

// Counts matches of what in text, letting matches overlap because each search restarts one
// character past the last hit: countOf("aaa", "aa") is 2. The tests use it to count log lines such
// as removals or status prints.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets a fresh transport that is bound in SetUp and driven only through poll, receive,
// send and the BIO pair, while time moves only when a test advances the ManualClock.
class Transport : public testing::Test {
protected:
    void SetUp() override {
        // The first argument is the source port to bind: the bind failure test passes a port
        // already in use. With 0, the check below requires that some nonzero port results.
        mimo = MiMo::create(0, hv::TlsConfig{});
        ASSERT_NE(mimo, nullptr);
        ASSERT_NE(mimo->internalPort(), 0);
    }

    // Advances the clock one millisecond at a time and polls; each runs
    // after every poll. Answers the first poll result that was not GoOn.
    hv::MiMoPoll run(int64_t ms, const std::function<void()>& each = {}) {
        // The callback runs after the poll of each step, even on the step whose result ends the
        // loop. So run(3000) advances the clock 3000 ms and polls 3000 times unless a poll answers
        // something other than GoOn first.
        for (int64_t i = 0; i < ms; ++i) {
            ManualClock::advanceMs(1);
            const hv::MiMoPoll result = mimo->poll();
            if (each) each();
            if (result != hv::MiMoPoll::GoOn) return result;
        }
        return hv::MiMoPoll::GoOn;
    }

    // Sends from a test peer and lets the transport read it.
    void deliver(const UdpPeer& from, const Bytes& datagram) {
        // ASSERT inside a void helper returns only from the helper. A failed send marks the test
        // failed, but the caller goes on.
        ASSERT_TRUE(from.sendTo(mimo->internalPort(), datagram));
    }

    // size is in and out: the buffer offers capacity bytes and then shrinks to what receive wrote.
    // On WouldBlock the tests expect it to end empty.
    IoResult receive(Bytes& datagram, int32_t capacity = 2048) {
        datagram.assign(static_cast<size_t>(capacity), 0);
        int32_t size = capacity;
        const IoResult result = mimo->receive(datagram.data(), size);
        datagram.resize(static_cast<size_t>(size));
        return result;
    }

    // The next ping the transport sent to peer, skipping anything else.
    std::optional<Bytes> nextPing(const UdpPeer& peer) {
        // Each wait uses the peer's receive limit of 5000. The loop stops at the first ping or
        // when a wait yields nothing, so pongs, acknowledgements and DTLS sent before the ping are
        // discarded.
        while (const auto d = peer.receive(5000)) {
            if (hvtest::isProbe(d->data) && hvtest::probeType(d->data) == hvtest::kPing) return d->data;
        }
        return std::nullopt;
    }

    // An endpoint at peer that has answered the transport's first ping and
    // leads the list.
    void liveEndpoint(const UdpPeer& peer) {
        // The hand-over, one poll so the first ping is sent, a pong built from that ping, then a
        // receive that consumes the pong as control traffic. That receive has no data for the
        // caller, hence WouldBlock.
        ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(peer.address())}),
                  hv::HandOver::Taken);
        ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
        const std::optional<Bytes> ping = nextPing(peer);
        ASSERT_TRUE(ping.has_value());
        deliver(peer, hvtest::pongFor(*ping, 1));
        Bytes ignored;
        // The pong is what makes the endpoint active; a datagram alone does not, as the stranger
        // test shows.
        EXPECT_EQ(receive(ignored), IoResult::WouldBlock);
        ASSERT_TRUE(mimo->active());
        // Drops whatever the transport sent in reply to the pong, so tests start with an empty
        // peer queue; the statistics test counts that reply as sent bytes.
        peer.drain();
    }

    // Declared before mimo, so the clock is built before the transport and destroyed after it.
    ManualClock clock;
    std::unique_ptr<MiMo> mimo;
};

TEST_F(Transport, HandOverAnswersThroughARelaysLife) {
    UdpPeer relay;
    TransportInputs in = queryInputs(*mimo);
    // A fresh transport answers Written with zero relays and echoes its own port.
    EXPECT_EQ(in.answer, hv::InputsQuery::Written);  // nothing handed over, nothing pending
    EXPECT_EQ(in.internalPort, mimo->internalPort());
    EXPECT_EQ(in.relayCount, 0);

    // Interface addresses beyond the capacity are left out.
    TransportInputs none;
    // internalCount is the capacity on entry and the number written on return. A capacity of 0 is
    // not an error: the answer stays Written and nothing is written.
    none.internalCount = 0;
    EXPECT_EQ(mimo->queryInputs(none.internalPort, none.internal, none.internalCount, none.relays,
                                none.relayPorts, none.reflexive, none.reflexivePorts, none.rtts,
                                none.origins, none.relayCount),
              hv::InputsQuery::Written);
    EXPECT_EQ(none.internalCount, 0);

    // Thirty-three records are one more than the 32 outputs a transport holds, so this is refused
    // outright, before anything is published.
    std::vector<MiMoOutput> tooMany(33, hvtest::endpointRecord(relay.address()));
    EXPECT_EQ(mimo->queueOutputs(tooMany.data(), 33), hv::HandOver::Refused);

    const std::vector<MiMoOutput> relays = {
        hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)};
    // A hand-over is answered in two steps: the first call publishes the records and answers Busy,
    // the next poll takes them, and the same call made again then learns Taken.
    EXPECT_EQ(mimo->queueOutputs(relays.data(), 1),
              hv::HandOver::Busy);  // published, not taken yet
    EXPECT_EQ(mimo->queueOutputs(tooMany.data(), 33),
              hv::HandOver::Busy);  // busy wins over the size
    // While a hand-over waits for the poll, the inputs cannot be read.
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
    EXPECT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    EXPECT_EQ(mimo->queueOutputs(relays.data(), 1), hv::HandOver::Taken);  // taken and added
    EXPECT_EQ(mimo->outputCount(), 1);

    // While the relay is being asked peer outputs are refused and the
    // inputs are not ready.
    const std::vector<MiMoOutput> peers = {hvtest::endpointRecord(relay.address())};
    // Endpoint records are refused while a relay is still being asked for its reflexive address.
    EXPECT_EQ(mimo->queueOutputs(peers.data(), 1), hv::HandOver::Refused);
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
    const sockaddr_in6 address = relay.address();
    const int32_t prio = 0;
    const uint8_t origin = 0;
    // This conversion is published now and only reported as taken after later polls.
    EXPECT_EQ(mimo->queueConversions(&address, &prio, &origin, 1), hv::HandOver::Busy);

    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto request = relay.receive(5000);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(hvtest::isRelayRequest(request->data));
    // 0x1f90 is 8080, the reflexive port expected below. requestEcho copies the request's own
    // field back so the transport can match the reply.
    deliver(relay, hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 50), 0x1f90,
                                      hvtest::requestEcho(request->data)));
    ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);

    in = queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    ASSERT_EQ(in.relayCount, 1);
    // Addresses come back IPv4-mapped, so the loopback relay reads as ::ffff:127.0.0.1.
    EXPECT_EQ(hv::addressText(in.relays[0]).text, std::string("::ffff:127.0.0.1"));
    EXPECT_EQ(in.relayPorts[0], relay.port());
    EXPECT_EQ(hv::addressText(in.reflexive[0]).text, std::string("::ffff:203.0.113.50"));
    EXPECT_EQ(in.reflexivePorts[0], 8080);
    EXPECT_EQ(in.rtts[0], 1);  // sent 1 ms in, read at the next poll
    EXPECT_EQ(in.origins[0], 0);

    {
        hvtest::LogCapture capture;
        // Passing 0 to the harness query makes it fail, and the transport logs that the relays
        // could not all be resolved.
        EXPECT_EQ(queryInputs(*mimo, 0).answer, hv::InputsQuery::Failed);
        EXPECT_NE(capture.take().find(" Could not resolve all relays\n"), std::string::npos);
    }
    // This is the verdict for the conversion published earlier while the relay was still being
    // asked.
    EXPECT_EQ(mimo->queueConversions(&address, &prio, &origin, 1), hv::HandOver::Taken);
    EXPECT_EQ(mimo->queueConversions(&address, &prio, &origin, 1),
              hv::HandOver::Busy);  // not taken yet
    mimo->poll();
    // An empty conversion list needs no poll and is answered Taken at once.
    EXPECT_EQ(mimo->queueConversions(&address, &prio, &origin, 0), hv::HandOver::Taken);
    // An endpoint at the converted relay's address is a duplicate, so the count stays 1.
    EXPECT_EQ(hvtest::handOver(*mimo, peers),
              hv::HandOver::Taken);  // the relay became that endpoint
    EXPECT_EQ(mimo->outputCount(), 1);
}

TEST_F(Transport, ASourcePortInUseFailsTheConstruction) {
    const int nextBefore = hvtest::nextFreeDescriptor();  // before the capture's own
    hvtest::LogCapture capture;
    // Binding the same source port a second time fails, and create answers null after logging both
    // the bind error and the overall failure.
    const std::unique_ptr<MiMo> second = MiMo::create(mimo->internalPort(), hv::TlsConfig{});
    EXPECT_EQ(second, nullptr);
    const std::string log = capture.take();
    EXPECT_NE(log.find(" Could not bind src, error: "), std::string::npos) << log;
    EXPECT_NE(log.find(" Could not create MiMo\n"), std::string::npos) << log;
    // Nothing of the failed transport is left open.
    EXPECT_EQ(hvtest::nextFreeDescriptor(), nextBefore);
}

// Shows that logInputs prints what queryInputs wrote, one line per internal and relay input, and a
// single line when there is nothing.
TEST_F(Transport, InputsAreLoggedAsTheCallerReadsThem) {
    UdpPeer relay;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto request = relay.receive(5000);
    ASSERT_TRUE(request.has_value());
    deliver(relay, hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 50), 9000, hvtest::requestEcho(request->data)));
    ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);
    TransportInputs in = queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    // Adds one internal address by hand, so the log has a known internal line whatever interfaces
    // the test host has.
    in.internalCount = 1;
    const Bytes internal = hvtest::mappedIpv4(10, 1, 2, 3);
    std::copy(internal.begin(), internal.end(), in.internal[0]);

    hvtest::LogCapture capture;
    MiMo::logInputs(in.internalPort, in.internal, in.internalCount, in.relays, in.relayPorts,
                    in.reflexive, in.reflexivePorts, in.rtts, in.origins, in.relayCount);
    // With null arrays and zero counts, logInputs prints only that there are no inputs.
    MiMo::logInputs(0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    const std::string log = capture.take();
    const std::string expected[] = {
        " MiMo has 1 internal inputs bound to port " + std::to_string(in.internalPort) + "\n",
        " 0: ::ffff:10.1.2.3\n", " MiMo has 1 relay inputs\n",
        " 0: udp_proxy with source [::ffff:127.0.0.1]:" + std::to_string(relay.port()) +
            ", reflexive address: [::ffff:203.0.113.50]:9000, rtt: 1\n",
        " MiMo has no inputs\n"};
    // The expected lines must appear in this order. The search for each starts just after the
    // previous match.
    size_t at = 0;
    for (const std::string& line : expected) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
        at = found + line.size();
    }
}

TEST_F(Transport, AVerdictIsOnlyGivenToTheHandOverItBelongsTo) {
    UdpPeer a;
    UdpPeer b;
    const std::vector<MiMoOutput> first = {hvtest::endpointRecord(a.address())};
    const std::vector<MiMoOutput> second = {hvtest::endpointRecord(b.address())};
    // Publishes a, and the poll takes it, but this caller never asks again, so a's Taken verdict
    // is never collected.
    EXPECT_EQ(mimo->queueOutputs(first.data(), 1), hv::HandOver::Busy);
    mimo->poll();
    // The caller of the first hand-over gave up; a new one is published, not
    // answered with the old verdict.
    EXPECT_EQ(mimo->queueOutputs(second.data(), 1), hv::HandOver::Busy);
    mimo->poll();
    EXPECT_EQ(mimo->queueOutputs(second.data(), 1), hv::HandOver::Taken);
    // Both hand-overs were added, so the count is 2.
    EXPECT_EQ(mimo->outputCount(), 2);
    // An empty hand-over has nothing to take.
    EXPECT_EQ(mimo->queueOutputs(nullptr, 0), hv::HandOver::Taken);
}

TEST_F(Transport, AHandOverWithoutRoomIsRefusedWhole) {
    // Thirty endpoints at loopback ports; the clock stands still, so none is
    // pinged.
    std::vector<MiMoOutput> thirty;
    for (uint16_t i = 0; i < 30; ++i) {
        thirty.push_back(
            hvtest::endpointRecord(hvtest::mappedLoopback(static_cast<uint16_t>(40000 + i))));
    }
    // The clock stands still, so no ping is due and none of the 30 is removed.
    ASSERT_EQ(hvtest::handOver(*mimo, thirty), hv::HandOver::Taken);
    ASSERT_EQ(mimo->outputCount(), 30);

    std::vector<MiMoOutput> three = {hvtest::endpointRecord(hvtest::mappedLoopback(41000)),
                                     hvtest::endpointRecord(hvtest::mappedLoopback(41001)),
                                     hvtest::endpointRecord(hvtest::mappedLoopback(41002))};
    {
        hvtest::LogCapture capture;
        // 30 present plus 3 new exceeds 32, so the whole hand-over is refused. The missing "Added"
        // log shows that no part of it went in.
        EXPECT_EQ(hvtest::handOver(*mimo, three), hv::HandOver::Refused);
        EXPECT_EQ(capture.take().find("Added"), std::string::npos);
    }
    EXPECT_EQ(mimo->outputCount(), 30);

    // Duplicates of present outputs do not take room.
    three[2] = thirty[0];
    // Only two records are new now, and 30 + 2 = 32 fits exactly.
    EXPECT_EQ(hvtest::handOver(*mimo, three), hv::HandOver::Taken);
    EXPECT_EQ(mimo->outputCount(), 32);

    // With 32 outputs a datagram from an unknown source is dropped.
    UdpPeer stranger;
    // Unlike the stranger test, a full list leaves no room for a new discovered endpoint, so the
    // datagram is dropped and nothing is returned.
    deliver(stranger, {0x17, 0xfe, 0xfd});
    Bytes datagram;
    EXPECT_EQ(receive(datagram), IoResult::WouldBlock);
    EXPECT_TRUE(datagram.empty());
    EXPECT_EQ(mimo->outputCount(), 32);
}

TEST_F(Transport, DuplicateHandOversAreNotAdded) {
    UdpPeer peer;
    UdpPeer relay;
    // Sending the same address again with a different origin updates the existing output in place.
    ASSERT_EQ(hvtest::handOver(
                  *mimo, {hvtest::endpointRecord(peer.address(), MiMoOrigin::P2pViaInternalPort)}),
              hv::HandOver::Taken);
    // The same endpoint learnt another way takes that origin.
    ASSERT_EQ(hvtest::handOver(
                  *mimo, {hvtest::endpointRecord(peer.address(), MiMoOrigin::P2pViaExternalPort)}),
              hv::HandOver::Taken);
    ASSERT_EQ(mimo->outputCount(), 1);
    EXPECT_EQ(mimo->output(0).origin, MiMoOrigin::P2pViaExternalPort);

    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto request = relay.receive(5000);
    ASSERT_TRUE(request.has_value());
    // The relay must have answered; otherwise it would still be asked and a later hand-over would
    // be refused.
    deliver(relay, hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 1, hvtest::requestEcho(request->data)));
    ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);
    // A tunnel relay at the address of a UDP relay is the same relay.
    EXPECT_EQ(
        hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::TlsTunnel)}),
        hv::HandOver::Taken);
    // One endpoint and one relay. No tunnel was opened for the TlsTunnel record, because it
    // matched the existing UDP relay.
    EXPECT_EQ(mimo->outputCount(), 2);
    EXPECT_EQ(mimo->tunnelCount(), 0);
}

TEST_F(Transport, RelayRequestsBackOffAndAnUnansweredRelayIsPrunedAfterThreeSeconds) {
    std::vector<UdpPeer> relays(4);
    std::vector<MiMoOutput> records;
    for (int32_t i = 0; i < 4; ++i) {
        // The last argument is the position. Relay 3's first request is due about 30 ms after the
        // hand-over, as checked below.
        records.push_back(hvtest::relayRecord(relays[static_cast<size_t>(i)].address(),
                                              MiMoOrigin::UdpProxy, static_cast<uint8_t>(0x10 * i),
                                              i));
    }
    const uint64_t start = ManualClock::nowMs();
    ASSERT_EQ(hvtest::handOver(*mimo, records), hv::HandOver::Taken);

    std::vector<uint64_t> sentAt;
    std::vector<uint64_t> offsets;  // of the time field from the clock
    hvtest::LogCapture capture;
    // Only relay 3's traffic is inspected. Every request must carry the fixed key field, two zero
    // fields and a time field.
    const hv::MiMoPoll result = run(3100, [&] {
        for (const auto& d : relays[3].drain()) {
            ASSERT_TRUE(hvtest::isRelayRequest(d.data));
            EXPECT_EQ(hvtest::getLe(d.data, 4, 8), 0x3736353433323130ull);  // key 30 31 .. 37
            EXPECT_EQ(hvtest::getLe(d.data, 12, 8), 0u);
            EXPECT_EQ(hvtest::getLe(d.data, 20, 4), 0u);
            // Stores the time field minus the clock. The checks below require that offset to be
            // the same for every request and never zero.
            offsets.push_back(hvtest::getLe(d.data, 24, 8) - ManualClock::nowMs());
            sentAt.push_back(ManualClock::nowMs() - start);
        }
        // While all four relays still wait for a reply, the inputs must stay NotReady.
        if (mimo->outputCount() == 4) {
            EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
        }
    });
    const std::string log = capture.take();
    ASSERT_EQ(result, hv::MiMoPoll::GoOn);

    ASSERT_GE(sentAt.size(), 10u);
    // The time behind the relay's own secret: never the bare clock.
    EXPECT_NE(offsets[0], 0u);
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), offsets[0]), static_cast<long>(offsets.size()));
    EXPECT_GE(sentAt[0], 30u);  // position 3: due 30 ms after the hand-over
    EXPECT_LE(sentAt[0], 31u);
    // Gaps double from 20–30 ms up to 320–400 ms and then hold at 500 ms. From a first request at
    // 30 ms, the earliest sends fall at 30, 50, 90, 170, 330, 650, 1150, 1650, 2150 and 2650 ms,
    // which is ten sends before the 3,000 ms limit.
    const std::vector<std::pair<uint64_t, uint64_t>> gaps = {
        {20, 30}, {40, 50}, {80, 100}, {160, 200}, {320, 400}, {500, 501}, {500, 501}};
    // i + 1 < size keeps the check within the requests actually seen.
    for (size_t i = 0; i < gaps.size() && i + 1 < sentAt.size(); ++i) {
        const uint64_t gap = sentAt[i + 1] - sentAt[i];
        EXPECT_GE(gap, gaps[i].first) << i;
        EXPECT_LE(gap, gaps[i].second) << i;
    }
    // Removed once more than 3,000 ms have passed since creation; the poll
    // after that no longer reports the relays as being resolved.
    EXPECT_EQ(mimo->outputCount(), 0);
    EXPECT_LT(sentAt.back(), 3001u);
    // All four relays are removed, each with its own log line.
    EXPECT_EQ(countOf(log, " Removed Relay (udp_proxy) with destination [::ffff:127.0.0.1]:"), 4u);
    const TransportInputs in = queryInputs(*mimo);
    EXPECT_EQ(in.answer, hv::InputsQuery::Written);
    EXPECT_EQ(in.relayCount, 0);
    // With every output gone, the all-outputs timeout is armed.
    EXPECT_TRUE(mimo->allOutputsGoneArmed());
}

TEST_F(Transport, TheRemovalTimeOfAnUnansweredRelay) {
    UdpPeer relay;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    // Removal needs strictly more than 3000 ms.
    ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
    EXPECT_EQ(mimo->outputCount(), 1);  // exactly 3,000 ms: not yet
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
    // The relay goes at 3001 ms, but the inputs stay NotReady until the following poll clears the
    // pending query.
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    EXPECT_EQ(mimo->outputCount(), 0);
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::NotReady);  // cleared by the next poll
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::Written);
}

TEST_F(Transport, InputsWaitForTheLastRelayAndANewRelayHandOverForgetsOldOnes) {
    UdpPeer answering;
    UdpPeer silent;
    ASSERT_EQ(hvtest::handOver(
                  *mimo, {hvtest::relayRecord(answering.address(), MiMoOrigin::UdpProxy, 1, 0),
                          hvtest::relayRecord(silent.address(), MiMoOrigin::UdpProxy, 2, 1)}),
              hv::HandOver::Taken);
    bool replied = false;
    int readyAt = -1;
    // Polls one millisecond at a time, so only the first request from the answering relay gets a
    // reply. The loop stops as soon as the inputs become readable.
    for (int ms = 1; ms <= 3200 && readyAt < 0; ++ms) {
        ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
        for (const auto& d : answering.drain()) {
            if (!replied) {
                deliver(answering,
                        hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 1), 1111,
                                           hvtest::requestEcho(d.data)));
                replied = true;
            }
        }
        if (queryInputs(*mimo).answer == hv::InputsQuery::Written) readyAt = ms;
    }
    // The inputs wait for every relay, so they are readable only after the silent relay is pruned
    // past 3000 ms.
    EXPECT_GT(readyAt, 3000);  // not before the silent relay was given up
    TransportInputs in = queryInputs(*mimo);
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(in.reflexivePorts[0], 1111);

    // A second relay hand-over: only what answers from now on is reported.
    UdpPeer next;
    // A new relay hand-over starts a fresh query, and the earlier answer with port 1111 is no
    // longer reported.
    ASSERT_EQ(
        hvtest::handOver(*mimo, {hvtest::relayRecord(next.address(), MiMoOrigin::UdpProxy, 3)}),
        hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto request = next.receive(5000);
    ASSERT_TRUE(request.has_value());
    deliver(next, hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 2), 2222,
                                     hvtest::requestEcho(request->data)));
    ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);
    in = queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(in.reflexivePorts[0], 2222);
    EXPECT_EQ(in.relayPorts[0], next.port());
}

TEST_F(Transport, ARelayThatAnswersTwiceCountsTheSecondReplyOnly) {
    UdpPeer relay;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto request = relay.receive(5000);
    ASSERT_TRUE(request.has_value());
    // Each reply is 32 bytes: a datagram of 31 or 33 bytes is not taken as a reply.
    const Bytes reply = hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 5, hvtest::requestEcho(request->data));
    deliver(relay, reply);
    deliver(relay, reply);
    ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);
    // Both copies are counted as received bytes, 2 × 32 = 64, yet the relay is reported only once.
    EXPECT_EQ(mimo->output(0).relay.bytesReceived, 64u);
    EXPECT_EQ(queryInputs(*mimo).relayCount, 1);
}

TEST_F(Transport, ASilentEndpointIsPingedThenDroppedAndTheTransportTimesOut) {
    UdpPeer peer;
    const uint64_t start = ManualClock::nowMs();
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(peer.address())}),
              hv::HandOver::Taken);
    std::vector<uint64_t> pingAt;
    hvtest::LogCapture capture;
    // 10001 ms covers the whole silence limit. Each callback records the arrival time of every
    // ping.
    ASSERT_EQ(run(10001,
                  [&] {
                      for (const auto& d : peer.drain()) {
                          ASSERT_TRUE(hvtest::isProbe(d.data));
                          // Pings are padded to the 1024-byte starting MTU.
                          EXPECT_EQ(d.data.size(), 1024u);
                          EXPECT_EQ(hvtest::probeType(d.data), hvtest::kPing);
                          pingAt.push_back(ManualClock::nowMs() - start);
                      }
                  }),
              hv::MiMoPoll::GoOn);
    // With the first ping at 1 ms and the minimum gaps, pings fall at 1, 21, 61, 141, 301, 621,
    // 1121 and 1621 ms. That is eight, enough for the seven gaps checked.
    ASSERT_GE(pingAt.size(), 8u);
    EXPECT_LE(pingAt[0], 1u);
    const std::vector<std::pair<uint64_t, uint64_t>> gaps = {
        {20, 30}, {40, 50}, {80, 100}, {160, 200}, {320, 400}, {500, 501}, {500, 501}};
    for (size_t i = 0; i < gaps.size(); ++i) {
        const uint64_t gap = pingAt[i + 1] - pingAt[i];
        EXPECT_GE(gap, gaps[i].first) << i;
        EXPECT_LE(gap, gaps[i].second) << i;
    }
    EXPECT_EQ(mimo->outputCount(), 0);  // more than 10,000 ms without a datagram
    EXPECT_TRUE(mimo->allOutputsGoneArmed());
    // The timeout was armed when the endpoint went at 10001 ms. It fails the transport only after
    // more than 10,000 further ms, so the failure comes on the next 1 ms step.
    ASSERT_EQ(run(10000), hv::MiMoPoll::GoOn);
    EXPECT_EQ(run(1), hv::MiMoPoll::Failed);
    const std::string log = capture.take();
    EXPECT_EQ(countOf(log, " Removed Endpoint [::ffff:127.0.0.1]:"), 1u);
    EXPECT_EQ(countOf(log, " MiMo timed out because all outputs timed out\n"), 1u);
    // Once it has fired, the timeout is no longer armed.
    EXPECT_FALSE(mimo->allOutputsGoneArmed());
}

TEST_F(Transport, AHandOverDisarmsTheAllOutputsTimeOut) {
    UdpPeer peer;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(peer.address())}),
              hv::HandOver::Taken);
    // The silent endpoint is gone after 10001 ms, and the timeout is armed.
    ASSERT_EQ(run(10001), hv::MiMoPoll::GoOn);
    ASSERT_TRUE(mimo->allOutputsGoneArmed());
    ASSERT_EQ(run(5000), hv::MiMoPoll::GoOn);
    UdpPeer other;
    // Any accepted hand-over disarms the timeout, even one 5000 ms into its wait.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(other.address())}),
              hv::HandOver::Taken);
    EXPECT_FALSE(mimo->allOutputsGoneArmed());
    // The new endpoint has been silent only 9000 ms, under its limit, so it stays.
    EXPECT_EQ(run(9000), hv::MiMoPoll::GoOn);
    EXPECT_EQ(mimo->outputCount(), 1);
}

TEST_F(Transport, ADatagramFromAnUnknownSourceBecomesAStrangersEndpoint) {
    UdpPeer stranger;
    hvtest::LogCapture capture;
    // The unknown source is added as an endpoint, and its bytes are still passed up as data.
    deliver(stranger, {0x17, 0xfe, 0xfd, 1, 2, 3});
    Bytes datagram;
    ASSERT_EQ(receive(datagram), IoResult::Ok);
    EXPECT_EQ(datagram, (Bytes{0x17, 0xfe, 0xfd, 1, 2, 3}));
    ASSERT_EQ(mimo->outputCount(), 1);
    const MiMoOutput& found = mimo->output(0);
    EXPECT_EQ(found.type, MiMoType::Endpoint);
    EXPECT_EQ(found.origin, MiMoOrigin::P2pDiscovered);
    EXPECT_EQ(found.endpoint.bytesReceived, 6u);
    // What it sent proves nothing: it carries nothing until it answers.
    EXPECT_FALSE(mimo->active());

    // A second datagram reuses the same output and adds its 2 bytes to reach 8.
    deliver(stranger, {0x17, 9});
    ASSERT_EQ(receive(datagram), IoResult::Ok);
    EXPECT_EQ(mimo->outputCount(), 1);
    EXPECT_EQ(mimo->output(0).endpoint.bytesReceived, 8u);
    const std::string log = capture.take();
    EXPECT_NE(log.find(" Added 1 outputs:\n"), std::string::npos) << log;
    EXPECT_NE(
        log.find(" 0: Endpoint [::ffff:127.0.0.1]:" + std::to_string(stranger.port()) +
                 ", mtu: 1024, rtt: 0.00, s/r: 0.00MB/0.00MB, prio: 0, origin: p2p_discovered\n"),
        std::string::npos)
        << log;

    // Receiving from it is not enough for it to count as validated.
    EXPECT_FALSE(mimo->output(0).validated);

    // No ping goes to it: eight bytes came from it, and a ping is 1,024.
    ASSERT_EQ(run(100), hv::MiMoPoll::GoOn);
    EXPECT_FALSE(stranger.receive(0).has_value());
    // Nothing was sent to it at all.
    EXPECT_EQ(mimo->output(0).endpoint.bytesSent, 0u);
}

TEST_F(Transport, ALiveFirstPathCarriesDtlsWithinItsMtu) {
    UdpPeer peer;
    liveEndpoint(peer);
    const Bytes record(1024, 0x17);
    // The live endpoint's MTU is 1024, so a 1024-byte record goes out whole and unchanged.
    EXPECT_EQ(mimo->send(record.data(), 1024), IoResult::Ok);
    const auto got = peer.receive(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, record);
    const Bytes tooLarge(1025, 0x17);
    // A record one byte over the MTU is not split. It is refused with WouldBlock and nothing
    // reaches the peer.
    EXPECT_EQ(mimo->send(tooLarge.data(), 1025), IoResult::WouldBlock);
    EXPECT_FALSE(peer.receive(50).has_value());

    const hv::SessionStats stats = mimo->stats();
    EXPECT_EQ(stats.origin, 3);
    EXPECT_EQ(stats.mtu, 1024);
    EXPECT_EQ(stats.family, 0);
    EXPECT_EQ(stats.network, 0);
    // The first ping, the acknowledgement of its pong, then the record.
    EXPECT_EQ(stats.sentBytes, 3072u);
    // Only the 1024-byte pong was received.
    EXPECT_EQ(stats.receivedBytes, 1024u);
    ManualClock::advanceMs(1234);
    // The session length follows the clock: advancing 1234 ms adds exactly 1234.
    EXPECT_EQ(mimo->stats().sessionLengthMs, stats.sessionLengthMs + 1234u);
}

TEST_F(Transport, StatisticsWithoutAnEndpointAndForEachAddressKind) {
    hv::SessionStats stats = mimo->stats();
    // Without any endpoint, origin reads 2 and every other figure is 0.
    EXPECT_EQ(stats.origin, 2);
    EXPECT_EQ(stats.mtu, 0);
    EXPECT_EQ(stats.rtt, 0);
    EXPECT_EQ(stats.family, 0);
    EXPECT_EQ(stats.network, 0);
    EXPECT_EQ(stats.sentBytes + stats.receivedBytes + stats.sessionLengthMs, 0u);

    // Nothing may ever be sent to these addresses: their first ping is never
    // due and the clock stands still.
    struct Case {
        const char* address;
        int32_t family;
        int32_t network;
    };
    // The four cases give every combination: a mapped private IPv4 address gives 0/0, ::1 gives
    // 1/0, 2001:db8::1 gives 1/1 and a mapped public IPv4 address gives 0/1.
    for (const Case& c : {Case{"::ffff:10.0.0.5", 0, 0}, Case{"::1", 1, 0},
                          Case{"2001:db8::1", 1, 1}, Case{"::ffff:203.0.113.9", 0, 1}}) {
        const std::unique_ptr<MiMo> created = MiMo::create(0, hv::TlsConfig{});
        ASSERT_NE(created, nullptr);
        MiMo& fresh = *created;
        uint8_t bytes[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.address, bytes), 1);
        sockaddr_in6 address{};
        // Builds the endpoint address with port 9 in network byte order.
        hv::toSockaddrIn6(bytes, htons(9), address);
        MiMoOutput record = hvtest::endpointRecord(address);
        // Setting nextPing to INT64_MAX means the first ping is never due, so nothing is sent to
        // these addresses.
        record.endpoint.nextPing = INT64_MAX;
        ASSERT_EQ(hvtest::handOver(fresh, {record}), hv::HandOver::Taken);
        stats = fresh.stats();
        EXPECT_EQ(stats.origin, 3) << c.address;
        EXPECT_EQ(stats.mtu, 1024) << c.address;
        EXPECT_EQ(stats.family, c.family) << c.address;
        EXPECT_EQ(stats.network, c.network) << c.address;
        // Statistics describe the first endpoint even though it never answered and is not active.
        EXPECT_FALSE(fresh.active());
    }
}

TEST_F(Transport, ASendErrorRemovesTheFirstPathAndTheTransportTimesOut) {
    UdpPeer peer;
    liveEndpoint(peer);
    // Once the socket is closed, every send fails.
    ASSERT_EQ(mimo->closeSocket(), hv::NetResult::Ok);  // every send fails from now on
    hvtest::LogCapture capture;
    const Bytes record(100, 0x17);
    // The failed send removes the only endpoint. The caller sees WouldBlock rather than an error,
    // and the all-outputs timeout is armed.
    EXPECT_EQ(mimo->send(record.data(), 100), IoResult::WouldBlock);
    EXPECT_EQ(mimo->outputCount(), 0);
    EXPECT_FALSE(mimo->active());
    EXPECT_TRUE(mimo->allOutputsGoneArmed());
    // With no endpoint left, a send is again WouldBlock.
    EXPECT_EQ(mimo->send(record.data(), 100), IoResult::WouldBlock);
    ASSERT_EQ(run(10000), hv::MiMoPoll::GoOn);
    EXPECT_EQ(run(1), hv::MiMoPoll::Failed);
    const std::string log = capture.take();
    EXPECT_NE(log.find(" Removed Endpoint [::ffff:127.0.0.1]:"), std::string::npos);
    EXPECT_NE(log.find(" MiMo timed out because all outputs timed out\n"), std::string::npos);
}

TEST_F(Transport, TheStatusLineAtMostEveryThreeSecondsAndOnlyAfterAChange) {
    UdpPeer peer;
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(peer.address())}),
              hv::HandOver::Taken);
    hvtest::LogCapture capture;
    // Each mark asks for a status line, but a line is printed at most once per 3000 ms.
    mimo->markOutputsChanged();
    // No line has been printed before, so the first mark is printed on the next poll.
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);  // long since the last print: printed at once
    mimo->markOutputsChanged();
    ASSERT_EQ(run(1500), hv::MiMoPoll::GoOn);
    mimo->markOutputsChanged();
    ASSERT_EQ(run(1500), hv::MiMoPoll::GoOn);  // 3,000 ms exactly: not yet
    const std::string early = capture.take();
    EXPECT_EQ(countOf(early, " MiMo has 1 outputs:\n"), 1u);
    hvtest::LogCapture later;
    // One more ms passes 3000 ms, and a single line covers both marks made during the wait.
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);     // the two changes of the wait, in one print
    // No marks in these 4000 ms, so no further line.
    ASSERT_EQ(run(4000), hv::MiMoPoll::GoOn);  // nothing changed since
    const std::string log = later.take();
    EXPECT_EQ(countOf(log, " MiMo has 1 outputs:\n"), 1u);
    EXPECT_NE(log.find(" 0: Endpoint [::ffff:127.0.0.1]:"), std::string::npos);
}

class Conversion : public Transport {
protected:
    // Every Conversion test starts with one UDP relay that has answered once and inputs that can
    // be read.
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(
            hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy)}),
            hv::HandOver::Taken);
        ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
        const auto request = relay.receive(5000);
        ASSERT_TRUE(request.has_value());
        deliver(relay, hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 5, hvtest::requestEcho(request->data)));
        ASSERT_EQ(run(2), hv::MiMoPoll::GoOn);
        ASSERT_EQ(mimo->output(0).relay.replyCount, 1);
        ASSERT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::Written);
    }

    UdpPeer relay;
};

TEST_F(Conversion, AnAnsweredUdpRelayBecomesALiveEndpointOfItsOrigin) {
    const uint64_t sent = mimo->output(0).relay.bytesSent;
    BIO* bio = mimo->bioPair().writeBio;
    // Before conversion, the only output is a relay, and the BIO reports origin 2 as for no
    // endpoint.
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_ORIGIN, 0, nullptr), 2);
    // Converts the relay into an endpoint with priority -12 and origin code 0.
    ASSERT_EQ(hvtest::convert(*mimo, {relay.address()}, {-12}, {0}), hv::HandOver::Taken);
    const MiMoOutput& converted = mimo->output(0);
    EXPECT_EQ(converted.type, MiMoType::Endpoint);
    EXPECT_EQ(converted.origin, MiMoOrigin::UdpProxy);
    EXPECT_EQ(converted.endpoint.prio, -12);
    // The converted endpoint keeps the relay's sent count and its 32 received bytes from the
    // reply.
    EXPECT_EQ(converted.endpoint.bytesSent, sent);
    EXPECT_EQ(converted.endpoint.bytesReceived, 32u);
    EXPECT_EQ(converted.endpoint.mtu, 1024);
    // It starts at MTU 1024 with room to probe up to 1472.
    EXPECT_EQ(converted.endpoint.mtuCeiling, 1472);
    EXPECT_TRUE(converted.endpoint.probing);
    EXPECT_TRUE(mimo->active());
    // Once converted, the relay's path is the live endpoint, and the BIO and stats both report
    // origin 0.
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_ORIGIN, 0, nullptr), 0);
    EXPECT_EQ(mimo->stats().origin, 0);

    // It pings at once, and what arrives from the relay is now DTLS.
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const auto ping = relay.receive(5000);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(hvtest::probeType(ping->data), hvtest::kPing);
    // After conversion, datagrams from the relay address are passed up as data instead of being
    // parsed as relay replies.
    deliver(relay, {0x17, 1, 2});
    Bytes datagram;
    EXPECT_EQ(receive(datagram), IoResult::Ok);
    EXPECT_EQ(datagram, (Bytes{0x17, 1, 2}));
}

TEST_F(Conversion, ConvertingAnEndpointAgainKeepsItsOwnCounts) {
    ASSERT_EQ(hvtest::convert(*mimo, {relay.address()}, {-12}, {0}), hv::HandOver::Taken);
    // One poll sends a 1024-byte ping, so bytesSent passes 1000.
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);  // a ping goes out
    const uint64_t sent = mimo->output(0).endpoint.bytesSent;
    const uint64_t received = mimo->output(0).endpoint.bytesReceived;
    ASSERT_GT(sent, 1000u);
    // Converting an output that is already an endpoint only changes its priority. Its byte counts
    // stay.
    ASSERT_EQ(hvtest::convert(*mimo, {relay.address()}, {5}, {0}), hv::HandOver::Taken);
    const MiMoOutput& again = mimo->output(0);
    EXPECT_EQ(again.type, MiMoType::Endpoint);
    EXPECT_EQ(again.endpoint.prio, 5);
    EXPECT_EQ(again.endpoint.bytesSent, sent);
    EXPECT_EQ(again.endpoint.bytesReceived, received);
}

TEST_F(Conversion, ConversionsThatFindNothingAreLoggedAndTheListIsReordered) {
    hvtest::LogCapture capture;
    // No output exists at loopback port 9. The three origin codes each lead to a different one of
    // the three log lines.
    ASSERT_EQ(hvtest::convert(
                  *mimo,
                  {hvtest::mappedLoopback(9), hvtest::mappedLoopback(9), hvtest::mappedLoopback(9)},
                  {1, 2, 3}, {0, 1, 7}),
              hv::HandOver::Taken);
    // The relay has answered, so it survives past 3000 ms. The status line from the logged change
    // gets its chance to print.
    ASSERT_EQ(run(3001), hv::MiMoPoll::GoOn);
    const std::string log = capture.take();
    EXPECT_NE(log.find(" Could not find udp proxy for conversion into endpoint\n"),
              std::string::npos);
    EXPECT_NE(log.find(" Could not find TLS tunnel output for conversion into endpoint\n"),
              std::string::npos);
    EXPECT_NE(log.find(" Unexpected MimoType of output queued for conversion into endpoint\n"),
              std::string::npos);
    // Failed conversions leave the relay unchanged.
    EXPECT_EQ(mimo->output(0).type, MiMoType::Relay);
    EXPECT_EQ(countOf(log, " MiMo has 1 outputs:\n"), 1u);  // the change is printed
}

TEST_F(Conversion, AtMostThirtyTwoConversionsAreTaken) {
    std::vector<sockaddr_in6> addresses(40, hvtest::mappedLoopback(9));
    std::vector<int32_t> priorities(40, 0);
    std::vector<uint8_t> origins(40, 0);
    hvtest::LogCapture capture;
    ASSERT_EQ(hvtest::convert(*mimo, addresses, priorities, origins), hv::HandOver::Taken);
    // Of 40 conversions, only the first 32 are processed and each logs one miss.
    EXPECT_EQ(countOf(capture.take(), "Could not find udp proxy"), 32u);
}

TEST_F(Transport, MiMoBioBeforeAnyPathIsLive) {
    BIO* bio = mimo->bioPair().writeBio;
    ASSERT_NE(bio, nullptr);
    // One BIO serves both directions.
    EXPECT_EQ(mimo->bioPair().readBio, bio);
    // With no live path, the BIO still reports the 1024-byte starting MTU for both queries, an RTT
    // of 0 and origin 2.
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 1024);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_GET_FALLBACK_MTU, 0, nullptr), 1024);
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_RTT, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_ORIGIN, 0, nullptr), 2);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr), 1);

    const char record[] = "\x17record";
    // Writes fail with a retry and write flag set, so the DTLS layer waits instead of failing.
    EXPECT_EQ(BIO_write(bio, record, 7), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_write(bio));
    char buffer[1500];
    // Reads fail the same way with a read retry.
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_read(bio));
}

TEST_F(Transport, MiMoBioAnswersForTheLiveFirstPath) {
    UdpPeer peer;
    liveEndpoint(peer);
    BIO* bio = mimo->bioPair().writeBio;
    // The peer's 1,360-byte ping comes back acknowledged after 10 ms, which
    // raises the MTU; a second one after 15 ms: samples of 10 and 15 ms.
    Bytes ignored;
    for (const auto& [size, delay] : {std::pair<size_t, int64_t>{1360, 10}, {1024, 15}}) {
        // The peer pings with a given size, the transport answers with a pong, and the
        // acknowledgement comes back after the delay. That gives one RTT sample per round. The
        // 1360-byte round is what raises the MTU.
        deliver(peer, hvtest::probePacket(hvtest::kPing, 1, 0, size));
        EXPECT_EQ(receive(ignored), IoResult::WouldBlock);
        const auto pong = peer.receive(5000);
        ASSERT_TRUE(pong.has_value());
        ManualClock::advanceMs(delay);
        deliver(peer, hvtest::pongAckFor(pong->data));
        EXPECT_EQ(receive(ignored), IoResult::WouldBlock);
    }
    // The MTU rises to the largest ping acknowledged, 1360, and the later 1024-byte round does not
    // lower it.
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 1360);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_GET_FALLBACK_MTU, 0, nullptr), 1360);
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_RTT, 0, nullptr),
              13);  // 12.5, away from zero
    // With a live endpoint, origin reads 3 as in the stats tests.
    EXPECT_EQ(BIO_ctrl(bio, hv::BIO_CTRL_MIMO_ORIGIN, 0, nullptr), 3);

    const char record[] = "\x17record";
    // Writes now go to the live path in full, with no retry flag.
    EXPECT_EQ(BIO_write(bio, record, 7), 7);
    EXPECT_FALSE(BIO_should_retry(bio));
    bool seen = false;
    while (auto d = peer.receive(1000)) seen = seen || d->data == Bytes(record, record + 7);
    EXPECT_TRUE(seen);
}

TEST_F(Transport, TheStashIsReadFirstAndKeptWhenTheBufferIsTooSmall) {
    UdpPeer peer;
    liveEndpoint(peer);
    Bytes first(1200, 0x17);
    first[1] = 1;
    deliver(peer, first);
    // The poll reads the datagram and keeps it in the stash instead of returning it.
    ASSERT_EQ(mimo->poll(), hv::MiMoPoll::GoOn);
    ASSERT_EQ(mimo->stashLength(), 1200);

    BIO* bio = mimo->bioPair().readBio;
    char small[1000];
    hvtest::LogCapture capture;
    // A buffer smaller than the stashed datagram gives -1 without a retry flag, logs the shortage
    // and keeps all 1200 bytes.
    EXPECT_EQ(BIO_read(bio, small, sizeof small), -1);
    EXPECT_FALSE(BIO_should_retry(bio));
    EXPECT_NE(capture.take().find(" Not enough space for MiMoBio::recv\n"), std::string::npos);
    EXPECT_EQ(mimo->stashLength(), 1200);

    Bytes second(300, 0x17);
    deliver(peer, second);
    char buffer[1500];
    // The stash is returned before newer network data.
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 1200);
    EXPECT_EQ(Bytes(buffer, buffer + 1200), first);
    EXPECT_EQ(mimo->stashLength(), 0);
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 300);  // from the network
    // With nothing stashed or waiting, reads ask for a retry.
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_read(bio));
}

TEST_F(Transport, AStashedDatagramDoesNotStopRepliesAndPings) {
    // The peer starts its handshake before a DTLS session exists here.
    UdpPeer relay;
    UdpPeer peer;
    // The relay is at position 0 and the endpoint has priority 1. The endpoint's early handshake
    // bytes arrive before any DTLS session reads them.
    ASSERT_EQ(
        hvtest::handOver(
            *mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy, 1, 0),
                    hvtest::endpointRecord(peer.address(), MiMoOrigin::P2pViaInternalPort, 1)}),
        hv::HandOver::Taken);
    Bytes hello(200, 0x16);
    deliver(peer, hello);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    ASSERT_EQ(mimo->stashLength(), 200);

    // The relay answers, the peer pings and sends a second flight: the
    // reply and the ping are handled, the stash keeps the first datagram.
    const auto request = relay.receive(5000);
    ASSERT_TRUE(request.has_value());
    deliver(relay, hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 77,
                                      hvtest::requestEcho(request->data)));
    deliver(peer, hvtest::probePacket(hvtest::kPing, 5, 0, 1024));
    deliver(peer, Bytes(150, 0x16));
    // The next poll steps handle the relay reply and the ping even though the stash is full. The
    // second flight does not replace the stashed first one.
    ASSERT_EQ(run(3), hv::MiMoPoll::GoOn);
    const TransportInputs in = queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(in.reflexivePorts[0], 77);
    bool pong = false;
    for (const auto& d : peer.drain())
        pong = pong || (hvtest::isProbe(d.data) && hvtest::probeType(d.data) == hvtest::kPong);
    EXPECT_TRUE(pong);
    EXPECT_EQ(mimo->stashLength(), 200);
    char buffer[1500];
    // The stashed datagram is returned unchanged.
    EXPECT_EQ(BIO_read(mimo->bioPair().readBio, buffer, sizeof buffer), 200);
    EXPECT_EQ(Bytes(buffer, buffer + 200), hello);
}

TEST_F(Transport, MalformedAndOddDatagramsAreHandledWithoutHarm) {
    UdpPeer relay;
    UdpPeer peer;
    // No poll runs here, so no request or ping is sent. Datagrams are sorted only by source and
    // content.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::UdpProxy),
                                       hvtest::endpointRecord(peer.address())}),
              hv::HandOver::Taken);
    Bytes datagram;
    // From a relay anything that is not exactly a reply is the peer's
    // traffic through it.
    for (const Bytes& odd : {Bytes(31, 0), Bytes(33, 0), Bytes{0x16, 0, 0, 0}}) {
        deliver(relay, odd);
        ASSERT_EQ(receive(datagram), IoResult::Ok);
        EXPECT_EQ(datagram, odd);
    }
    // The echo value 6 and a changed first byte make this a non-reply. It is passed up, and the
    // reply count stays 0.
    Bytes marked = hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 5, 6);
    marked[0] = 1;
    deliver(relay, marked);
    ASSERT_EQ(receive(datagram), IoResult::Ok);
    EXPECT_EQ(mimo->output(0).relay.replyCount, 0);

    // An empty datagram carries nothing.
    deliver(relay, {});
    EXPECT_EQ(receive(datagram), IoResult::WouldBlock);

    // From an endpoint: short or unmarked datagrams are DTLS; a datagram
    // larger than the buffer is cut to it.
    for (const Bytes& odd : {Bytes(1, 0), Bytes(1023, 0), Bytes(1024, 0xff)}) {
        deliver(peer, odd);
        ASSERT_EQ(receive(datagram), IoResult::Ok);
        EXPECT_EQ(datagram.size(), odd.size());
    }
    deliver(peer, Bytes(3000, 0x17));
    // Receiving with capacity 1472 cuts the 3000-byte datagram to the buffer size.
    ASSERT_EQ(receive(datagram, 1472), IoResult::Ok);
    EXPECT_EQ(datagram.size(), 1472u);

    // A flood of pseudo-random datagrams from both.
    uint32_t seed = 12345;
    for (int i = 0; i < 300; ++i) {
        // A fixed linear congruential generator makes the flood the same on every run. Lengths
        // range from 0 to 1599.
        seed = seed * 1103515245 + 12345;
        Bytes junk((seed >> 8) % 1600);
        for (auto& b : junk) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(seed >> 24);
        }
        // Zeroes the first four bytes of every third datagram, so part of the flood shares that
        // prefix.
        if (junk.size() > 4 && i % 3 == 0) junk[0] = junk[1] = junk[2] = junk[3] = 0;
        // Alternates sources so both the relay and the endpoint parsers see the junk. Some polls
        // run in between.
        deliver(i % 2 ? relay : peer, junk);
        if (i % 7 == 0) {
            ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
        }
        // Draining the stash keeps later datagrams from piling up behind a stashed one.
        if (mimo->stashLength() > 0) {
            char buffer[2048];
            BIO_read(mimo->bioPair().readBio, buffer, sizeof buffer);
        }
    }
    // The only requirement is that the transport keeps running.
    ASSERT_EQ(run(50), hv::MiMoPoll::GoOn);
}

TEST_F(Transport, OneReceiveHandlesAtMostEightPassesOfControlTraffic) {
    UdpPeer peer;
    liveEndpoint(peer);
    // Twenty pings queued at once.
    for (int i = 0; i < 20; ++i)
        deliver(peer, hvtest::probePacket(hvtest::kPing, static_cast<uint64_t>(i), 0, 1024));
    Bytes datagram;
    // Each receive handles at most eight control datagrams, which gives eight pongs. Twenty pings
    // take three receives: 8, 8 and 4.
    EXPECT_EQ(receive(datagram), IoResult::WouldBlock);
    EXPECT_EQ(peer.drain().size(), 8u);
    EXPECT_EQ(receive(datagram), IoResult::WouldBlock);
    EXPECT_EQ(peer.drain().size(), 8u);
    EXPECT_EQ(receive(datagram), IoResult::WouldBlock);
    EXPECT_EQ(peer.drain().size(), 4u);
}

TEST_F(Transport, ATunnelRelayWithoutAUsableTunnelIsRemovedAtItsFirstRequest) {
    // The default tunnel configuration trusts no certificate: no tunnel.
    UdpPeer relay;
    hvtest::LogCapture capture;
    ASSERT_EQ(
        hvtest::handOver(*mimo, {hvtest::relayRecord(relay.address(), MiMoOrigin::TlsTunnel)}),
        hv::HandOver::Taken);
    // The record is accepted, but no tunnel is opened.
    EXPECT_EQ(mimo->tunnelCount(), 0);
    // A tunnel relay is not being asked for a reflexive address, so the inputs stay readable.
    EXPECT_EQ(queryInputs(*mimo).answer, hv::InputsQuery::Written);  // nothing is being asked
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    // At its first request the relay needs a tunnel, fails to add one, and is removed and logged.
    EXPECT_EQ(mimo->outputCount(), 0);
    const std::string log = capture.take();
    EXPECT_NE(log.find(" Could not add tls tunnel\n"), std::string::npos);
    EXPECT_NE(log.find(" Removed Relay (tls_tunnel) with destination [::ffff:127.0.0.1]:"),
              std::string::npos);
}

}  // namespace
