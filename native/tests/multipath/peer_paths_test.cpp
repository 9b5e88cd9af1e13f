#include "multipath/peer_paths.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "manual_clock.h"
#include "mimo_wire.h"
#include "multipath/mimo.h"
#include "net/address.h"
#include "udp_peer.h"

namespace {

using hv::EndpointState;
using hv::MiMoOutput;
using hv::ProbeOutcome;
using hvtest::Bytes;
using hvtest::ManualClock;

// A path that has shown a sign of life.
EndpointState liveState() {
    EndpointState state;
    hv::initEndpointState(state, 0);
    state.proven = true;
    return state;
}

TEST(PingSchedule, BackoffUntilASignOfLife) {
    ManualClock clock;
    EndpointState state;
    hv::initEndpointState(state, 0);
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {20, 29}, {40, 49}, {80, 99}, {160, 199}, {320, 399}, {500, 500}, {500, 500}};
    for (size_t i = 0; i < ranges.size(); ++i) {
        const uint32_t delay = hv::choosePingDelay(state);
        EXPECT_GE(delay, ranges[i].first) << i;
        EXPECT_LE(delay, ranges[i].second) << i;
        EXPECT_EQ(state.pingsBeforeReceive, i + 1);
        EXPECT_EQ(state.pendingProbeSize, 0);
        EXPECT_EQ(state.probeStep, 0u);
    }
}

TEST(PingSchedule, ProbeSizesAndStepsWhileProbing) {
    EndpointState state = liveState();  // mtu 1024, ceiling 1472: quarter 112
    // Steps 0..16: every 40 ms, factor 4 3 2 1 0 0 4 3 2 1 0 4 3 2 1 0 4.
    const std::vector<uint16_t> fast = {1472, 1360, 1248, 1136, 1024, 1024, 1472, 1360, 1248,
                                        1136, 1024, 1472, 1360, 1248, 1136, 1024, 1472};
    for (size_t step = 0; step < fast.size(); ++step) {
        state.pendingProbeSize = 0;  // the ping that went out took it
        EXPECT_EQ(hv::choosePingDelay(state), 40u) << step;
        EXPECT_EQ(state.pendingProbeSize, fast[step]) << step;
        EXPECT_EQ(state.probeStep, step + 1);
    }
    // From step 17 on every 2,500 ms, a probe on even steps only, with the
    // factors 2 0 3 1 4 2 0 ...
    const std::vector<uint16_t> slow = {0,    1248, 0,    1024, 0,    1360, 0,
                                        1136, 0,    1472, 0,    1248, 0,    1024};
    for (size_t i = 0; i < slow.size(); ++i) {
        state.pendingProbeSize = 0;
        EXPECT_EQ(hv::choosePingDelay(state), 2500u) << 17 + i;
        EXPECT_EQ(state.pendingProbeSize, slow[i]) << 17 + i;
        EXPECT_EQ(state.probeStep, 18 + i);
    }
    EXPECT_EQ(state.pingsBeforeReceive, 0);
}

TEST(PingSchedule, SteadyOnceTheCeilingIsReachedOrWithoutProbing) {
    EndpointState reached = liveState();
    reached.mtu = 1472;
    EXPECT_EQ(hv::choosePingDelay(reached), 2500u);
    EXPECT_EQ(reached.pendingProbeSize, 0);
    EXPECT_EQ(reached.probeStep, 0u);

    EndpointState fixed = liveState();
    fixed.probing = false;
    EXPECT_EQ(hv::choosePingDelay(fixed), 2500u);
    EXPECT_EQ(fixed.pendingProbeSize, 0);

    // A gap that is not a multiple of four: the first probe still tries the
    // ceiling's neighbourhood from below.
    EndpointState odd = liveState();
    odd.mtu = 1400;
    odd.mtuCeiling = 1410;
    hv::choosePingDelay(odd);
    EXPECT_EQ(odd.pendingProbeSize, 1408);
}

// A MiMo whose socket answers, and an endpoint record (outside its list)
// that points at a test peer.
class ProbePackets : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(created, nullptr);
        ASSERT_TRUE(peer.ok());
        endpoint.type = hv::MiMoType::Endpoint;
        endpoint.origin = hv::MiMoOrigin::P2pViaInternalPort;
        endpoint.address = peer.address();
        endpoint.validated = true;  // handed over
        hv::initEndpointState(endpoint.endpoint, 0);
        endpoint.endpoint.proven = true;
    }

    ProbeOutcome offer(Bytes& datagram) { return hv::handleProbePacket(*created, endpoint, datagram); }
    // The stamp this side writes now on the endpoint's path.
    uint64_t stampNow(hv::StampKind kind) const {
        return created->stampKey().stamp(hv::pathOf(endpoint), kind, ManualClock::nowMs());
    }

    ManualClock clock;
    std::unique_ptr<hv::MiMo> created = hv::MiMo::create(0, hv::TlsConfig{});
    hvtest::UdpPeer peer;
    MiMoOutput endpoint;
};

TEST_F(ProbePackets, APingIsAnsweredWithAPongAndOnlyItsAcknowledgementTellsTheMtu) {
    Bytes ping = hvtest::probePacket(hvtest::kPing, 777, 0, 1472);
    ping[1000] = 0x5a;  // fill is carried unchanged
    EXPECT_EQ(offer(ping), ProbeOutcome::Consumed);
    // Anyone can send a ping from the path's address: it proves nothing.
    EXPECT_EQ(endpoint.endpoint.mtu, 1024);

    const auto pong = peer.receive(5000);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->sourcePort, created->internalPort());
    ASSERT_EQ(pong->data.size(), 1472u);
    EXPECT_EQ(hvtest::probeType(pong->data), hvtest::kPong);
    EXPECT_EQ(hvtest::probeInitiatorMs(pong->data), 777u);
    // This side's time under its tag for the path's pongs.
    EXPECT_EQ(hvtest::probeResponderMs(pong->data), stampNow(hv::StampKind::Pong));
    EXPECT_EQ(static_cast<uint32_t>(hvtest::probeResponderMs(pong->data)), static_cast<uint32_t>(ManualClock::nowMs()));
    EXPECT_EQ(pong->data[1000], 0x5a);
    EXPECT_EQ(endpoint.endpoint.bytesSent, 1472u);

    // The peer's acknowledgement echoes the pong: 1,472 bytes came back.
    ManualClock::advanceMs(7);
    Bytes ack = hvtest::pongAckFor(pong->data);
    EXPECT_EQ(offer(ack), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.mtu, 1472);
    EXPECT_EQ(endpoint.endpoint.mtuCeiling, 1472);
    EXPECT_EQ(endpoint.endpoint.rtt[0], 7);
    EXPECT_FALSE(peer.receive(50).has_value());  // an acknowledgement is not answered
}

TEST_F(ProbePackets, APongThatEchoesAPingOfThisSideIsASignOfLifeOnce) {
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    ManualClock::advanceMs(23);
    Bytes pong = hvtest::pongFor(ping->data, 99);
    const Bytes replay = pong;
    EXPECT_EQ(offer(pong), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.rtt[0], 23);
    EXPECT_EQ(endpoint.endpoint.rttIndex, 1);
    auto ack = peer.receive(5000);
    ASSERT_TRUE(ack.has_value());
    ASSERT_EQ(ack->data.size(), 1024u);
    EXPECT_EQ(hvtest::probeType(ack->data), hvtest::kPongAck);
    EXPECT_EQ(hvtest::probeResponderMs(ack->data), 99u);

    // The same pong again (duplicated, or replayed by anyone who saw it) is
    // still acknowledged but proves nothing more.
    Bytes again = replay;
    EXPECT_EQ(offer(again), ProbeOutcome::Consumed);
    EXPECT_EQ(endpoint.endpoint.rttIndex, 1);
    ack = peer.receive(5000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(hvtest::probeType(ack->data), hvtest::kPongAck);
}

TEST_F(ProbePackets, EchoesOfAnythingButThisPathsOwnStampsProveNothing) {
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    const uint64_t stamp = hvtest::probeInitiatorMs(ping->data);
    // Another path's stamps: what a stranger learns by pinging from an
    // address of its own (here the next port), or through a tunnel from the
    // same address.
    hv::DatagramSource otherPort = hv::pathOf(endpoint);
    otherPort.address.sin6_port = htons(static_cast<uint16_t>(ntohs(otherPort.address.sin6_port) + 1));
    const uint64_t otherStamp = created->stampKey().stamp(otherPort, hv::StampKind::Ping, ManualClock::nowMs());
    EXPECT_NE(otherStamp, stamp);
    const hv::DatagramSource tunnel{endpoint.address, true};
    const uint64_t tunnelStamp = created->stampKey().stamp(tunnel, hv::StampKind::Ping, ManualClock::nowMs());
    EXPECT_NE(tunnelStamp, stamp);

    struct Case {
        const char* what;
        uint8_t type;
        uint64_t initiator;
        uint64_t responder;
    };
    const Case cases[] = {
        {"a pong echoing the bare clock", hvtest::kPong, ManualClock::nowMs(), 5},
        {"a pong echoing another port's stamp", hvtest::kPong, otherStamp, 5},
        {"a pong echoing a tunnel's stamp", hvtest::kPong, tunnelStamp, 5},
        {"a pong echoing the ping's stamp off by one", hvtest::kPong, stamp + 1, 5},
        {"a pong echoing the ping's tag with an earlier time", hvtest::kPong, stamp - 1, 5},
        {"a pong echoing the ping's stamp as the pong's", hvtest::kPong, stampNow(hv::StampKind::Pong), 5},
        {"an acknowledgement echoing the bare clock", hvtest::kPongAck, 0, ManualClock::nowMs()},
        {"an acknowledgement echoing a ping's stamp", hvtest::kPongAck, 0, stamp},
        {"an acknowledgement echoing nothing", hvtest::kPongAck, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes packet = hvtest::probePacket(c.type, c.initiator, c.responder, 1472);
        EXPECT_EQ(offer(packet), ProbeOutcome::Consumed) << c.what;
        EXPECT_EQ(endpoint.endpoint.rttIndex, 0) << c.what;
        EXPECT_EQ(endpoint.endpoint.mtu, 1024) << c.what;
    }
    // A pong that answers no ping of this side's is not acknowledged: it may
    // be this side's own pong come back.
    EXPECT_TRUE(peer.drain().empty());
    // The ping's own echo still counts afterwards.
    Bytes pong = hvtest::pongFor(ping->data, 1);
    EXPECT_EQ(offer(pong), ProbeOutcome::SignOfLife);
}

TEST_F(ProbePackets, ThisSidesOwnPingOrPongComeBackIsNotAnswered) {
    // A plain UDP echo at the path's address sends back the ping as it was.
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    ManualClock::advanceMs(3);
    Bytes reflected = ping->data;
    EXPECT_EQ(offer(reflected), ProbeOutcome::Consumed);
    EXPECT_FALSE(peer.receive(50).has_value());
    // Someone pings from the echo's address: the pong comes back as it was,
    // and is not acknowledged (the acknowledgement would echo this side's
    // pong).
    Bytes foreign = hvtest::probePacket(hvtest::kPing, 0x1234, 0, 1024);
    EXPECT_EQ(offer(foreign), ProbeOutcome::Consumed);
    const auto pong = peer.receive(5000);
    ASSERT_TRUE(pong.has_value());
    Bytes back = pong->data;
    EXPECT_EQ(offer(back), ProbeOutcome::Consumed);
    EXPECT_FALSE(peer.receive(50).has_value());
    EXPECT_EQ(endpoint.endpoint.rttIndex, 0);
    EXPECT_FALSE(hv::routeShown(endpoint.endpoint));
}

// Whether a packet is one of this side's own come back needs no path: the
// stamp in the field its sender writes tells it, from the address the stamp
// was made for, within the window.
TEST_F(ProbePackets, ThisSidesOwnPacketsComeBackAreKnownWithoutAPath) {
    const hv::StampKey& key = created->stampKey();
    const hv::DatagramSource path = hv::pathOf(endpoint);
    hv::DatagramSource elsewhere = path;
    elsewhere.address.sin6_port = htons(static_cast<uint16_t>(ntohs(path.address.sin6_port) + 1));
    const uint64_t now = ManualClock::nowMs();
    const uint64_t ping = key.stamp(path, hv::StampKind::Ping, now);
    const uint64_t pong = key.stamp(path, hv::StampKind::Pong, now);
    struct Case {
        const char* what;
        uint8_t type;
        uint64_t initiator;
        uint64_t responder;
        hv::DatagramSource from;
        uint64_t laterMs;
        bool reflection;
    };
    const Case cases[] = {
        {"its ping", hvtest::kPing, ping, 0, path, 300, true},
        {"its pong", hvtest::kPong, 0x1234, pong, path, 300, true},
        {"its acknowledgement", hvtest::kPongAck, ping, 0x1234, path, 300, true},
        {"its ping at the end of the window", hvtest::kPing, ping, 0, path, hv::StampKey::kWindowMs, true},
        {"its ping after the window", hvtest::kPing, ping, 0, path, hv::StampKey::kWindowMs + 1, false},
        {"its ping from another port", hvtest::kPing, ping, 0, elsewhere, 300, false},
        {"its ping through a tunnel", hvtest::kPing, ping, 0, {path.address, true}, 300, false},
        {"a ping with its pong stamp", hvtest::kPing, pong, 0, path, 300, false},
        {"the peer's ping", hvtest::kPing, now, 0, path, 300, false},
        {"the peer's pong to its ping", hvtest::kPong, ping, 0x1234, path, 300, false},
        {"the peer's acknowledgement of its pong", hvtest::kPongAck, 0x1234, pong, path, 300, false},
        {"an unknown type with its ping stamp", 3, ping, pong, path, 300, false},
    };
    for (const Case& c : cases) {
        const Bytes packet = hvtest::probePacket(c.type, c.initiator, c.responder, 1024);
        EXPECT_EQ(hv::isReflection(key, c.from, packet, now + c.laterMs), c.reflection) << c.what;
    }
    // Short, or not a control packet.
    Bytes marked = hvtest::probePacket(hvtest::kPing, ping, 0, 1024);
    marked[0] = 1;
    EXPECT_FALSE(hv::isReflection(key, path, marked, now));
    EXPECT_FALSE(hv::isReflection(key, path, Bytes(20, 0), now));
}

// A path started again at the same address (dropped and found again, or
// converted) takes no echo of a stamp written before it started, which was
// the old path's; this side's own ping of then is still known come back.
TEST_F(ProbePackets, APathStartedAgainTakesNoEchoOfTheOldPathsStamps) {
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto old = peer.receive(5000);
    ASSERT_TRUE(old.has_value());
    ManualClock::advanceMs(1);
    hv::initEndpointState(endpoint.endpoint, 0);
    Bytes late = hvtest::pongFor(old->data, 1);
    EXPECT_EQ(offer(late), ProbeOutcome::Consumed);
    Bytes reflected = old->data;
    EXPECT_EQ(offer(reflected), ProbeOutcome::Consumed);
    EXPECT_TRUE(peer.drain().empty());  // neither acknowledged nor answered
    EXPECT_FALSE(hv::routeShown(endpoint.endpoint));

    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    Bytes pong = hvtest::pongFor(ping->data, 2);
    EXPECT_EQ(offer(pong), ProbeOutcome::SignOfLife);
}

TEST_F(ProbePackets, EchoesCountByAgeNotByWhatCameBetween) {
    // A ping, then a thousand forged pings from the path's address, each
    // answered with a pong of this side's.
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto first = peer.receive(5000);
    ASSERT_TRUE(first.has_value());
    ManualClock::advanceMs(1);
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto second = peer.receive(5000);
    ASSERT_TRUE(second.has_value());
    for (int i = 0; i < 1000; ++i) {
        Bytes forged = hvtest::probePacket(hvtest::kPing, static_cast<uint64_t>(i), 0, 1024);
        ASSERT_EQ(offer(forged), ProbeOutcome::Consumed);
    }
    peer.drain();
    // The answers come within the window, the second first: it counts, the
    // first no more (acknowledged all the same), a replay neither.
    ManualClock::advanceMs(hv::StampKey::kWindowMs - 1);
    Bytes pong = hvtest::pongFor(second->data, 1);
    EXPECT_EQ(offer(pong), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.rtt[0], hv::StampKey::kWindowMs - 1);
    Bytes older = hvtest::pongFor(first->data, 1);
    EXPECT_EQ(offer(older), ProbeOutcome::Consumed);
    Bytes replay = hvtest::pongFor(second->data, 1);
    EXPECT_EQ(offer(replay), ProbeOutcome::Consumed);
    EXPECT_EQ(peer.drain().size(), 3u);  // acknowledged
    EXPECT_TRUE(hv::routeShown(endpoint.endpoint));

    // An answer that comes after the window counts as nothing at all.
    ASSERT_TRUE(hv::sendPing(*created, endpoint));
    const auto late = peer.receive(5000);
    ASSERT_TRUE(late.has_value());
    ManualClock::advanceMs(hv::StampKey::kWindowMs + 1);
    Bytes tooLate = hvtest::pongFor(late->data, 1);
    EXPECT_EQ(offer(tooLate), ProbeOutcome::Consumed);
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(ProbePackets, TheRingKeepsEightSamples) {
    for (uint16_t i = 1; i <= 9; ++i) {
        Bytes ping = hvtest::probePacket(hvtest::kPing, 0, 0, 1024);
        ASSERT_EQ(offer(ping), ProbeOutcome::Consumed);
        const auto pong = peer.receive(5000);
        ASSERT_TRUE(pong.has_value());
        ManualClock::advanceMs(i);
        Bytes ack = hvtest::pongAckFor(pong->data);
        EXPECT_EQ(offer(ack), ProbeOutcome::SignOfLife);
    }
    EXPECT_EQ(endpoint.endpoint.rtt[0], 9);  // the ninth overwrote the first
    EXPECT_EQ(endpoint.endpoint.rtt[1], 2);
    EXPECT_EQ(endpoint.endpoint.rtt[7], 8);
    EXPECT_EQ(endpoint.endpoint.rttIndex, 1);
}

TEST_F(ProbePackets, UnknownTypesAreConsumedWithoutAnswer) {
    Bytes odd = hvtest::probePacket(3, 1, 2, 1100);
    EXPECT_EQ(offer(odd), ProbeOutcome::Consumed);
    EXPECT_FALSE(peer.receive(50).has_value());
    EXPECT_EQ(endpoint.endpoint.mtu, 1024);
}

TEST_F(ProbePackets, ShortOrMarkedDatagramsAreDtls) {
    Bytes shortZero(1023, 0);
    EXPECT_EQ(offer(shortZero), ProbeOutcome::Dtls);
    Bytes marked = hvtest::probePacket(hvtest::kPing, 1, 0, 1400);
    marked[3] = 1;
    EXPECT_EQ(offer(marked), ProbeOutcome::Dtls);
    Bytes tiny(1, 0);
    EXPECT_EQ(offer(tiny), ProbeOutcome::Dtls);
    EXPECT_EQ(endpoint.endpoint.mtu, 1024);
    EXPECT_FALSE(peer.receive(50).has_value());
}

TEST_F(ProbePackets, WithoutProbingTheMtuStays) {
    endpoint.endpoint.probing = false;
    endpoint.endpoint.mtu = 1300;
    endpoint.endpoint.mtuCeiling = 1300;
    Bytes ping = hvtest::probePacket(hvtest::kPing, 1, 0, 1472);
    EXPECT_EQ(offer(ping), ProbeOutcome::Consumed);
    const auto pong = peer.receive(5000);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->data.size(), 1472u);
    Bytes ack = hvtest::pongAckFor(pong->data);
    EXPECT_EQ(offer(ack), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.mtu, 1300);
    EXPECT_EQ(endpoint.endpoint.mtuCeiling, 1300);
}

TEST_F(ProbePackets, AnEchoAtLeastAsLargeAsThePendingProbeClearsIt) {
    // The peer's pings of 1,200 and then 1,472 bytes come back acknowledged,
    // each in a millisecond of its own (a stamp tells no more than that).
    auto exchange = [&](size_t size) {
        ManualClock::advanceMs(1);
        Bytes ping = hvtest::probePacket(hvtest::kPing, 1, 0, size);
        EXPECT_EQ(offer(ping), ProbeOutcome::Consumed);
        const auto pong = peer.receive(5000);
        if (!pong) return ProbeOutcome::Dtls;
        Bytes ack = hvtest::pongAckFor(pong->data);
        return offer(ack);
    };
    endpoint.endpoint.pendingProbeSize = 1360;
    EXPECT_EQ(exchange(1200), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.pendingProbeSize, 1360);
    // A large packet that echoes nothing leaves it pending.
    Bytes stray = hvtest::probePacket(hvtest::kPong, ManualClock::nowMs(), 0, 1472);
    EXPECT_EQ(offer(stray), ProbeOutcome::Consumed);
    EXPECT_EQ(endpoint.endpoint.pendingProbeSize, 1360);
    EXPECT_EQ(exchange(1472), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.pendingProbeSize, 0);
}

TEST_F(ProbePackets, OversizedControlPacketsNeverLiftTheMtuBeyondThePingBuffer) {
    // A DTLS read with a 2,048-byte buffer can bring a larger control packet.
    Bytes big = hvtest::probePacket(hvtest::kPing, 1, 0, 2000);
    EXPECT_EQ(offer(big), ProbeOutcome::Consumed);
    const auto pong = peer.receive(5000);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->data.size(), 2000u);  // still answered at its own size
    Bytes ack = hvtest::pongAckFor(pong->data);
    EXPECT_EQ(offer(ack), ProbeOutcome::SignOfLife);
    EXPECT_EQ(endpoint.endpoint.mtu, 1472);
    EXPECT_EQ(endpoint.endpoint.mtuCeiling, 1472);

    // The next ping stays within its buffer.
    endpoint.endpoint.nextPing = 0;
    EXPECT_TRUE(hv::sendPing(*created, endpoint));
    const auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->data.size(), 1472u);
}

TEST_F(ProbePackets, PingsCarryTheTimeAndThePendingProbeSize) {
    endpoint.endpoint.pendingProbeSize = 1248;
    EXPECT_TRUE(hv::sendPing(*created, endpoint));
    auto ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    ASSERT_EQ(ping->data.size(), 1248u);
    EXPECT_EQ(hvtest::probeType(ping->data), hvtest::kPing);
    // This side's time under its tag for the path's pings, which only it
    // can make.
    EXPECT_EQ(hvtest::probeInitiatorMs(ping->data), stampNow(hv::StampKind::Ping));
    EXPECT_EQ(hvtest::probeResponderMs(ping->data), 0u);
    for (size_t i = 21; i < ping->data.size(); ++i) ASSERT_EQ(ping->data[i], 0) << i;
    EXPECT_EQ(endpoint.endpoint.bytesSent, 1248u);
    // The probe was taken; the next one (step 0) tries the ceiling.
    EXPECT_EQ(endpoint.endpoint.pendingProbeSize, 1472);
    EXPECT_EQ(endpoint.endpoint.nextPing, ManualClock::nowNs() + 40000000);

    endpoint.endpoint.pendingProbeSize = 0;
    EXPECT_TRUE(hv::sendPing(*created, endpoint));
    ping = peer.receive(5000);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->data.size(), 1024u);  // the MTU when no probe is pending
}

TEST_F(ProbePackets, APingRefusedForNowKeepsThePathAndOneThatCanNeverLeaveAsksForTheRemoval) {
    // The limited broadcast address is refused without SO_BROADCAST (EACCES),
    // as a firewall refuses a send: that may change, so the path stays and
    // its silence decides.
    const uint8_t broadcast[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255};
    hv::toSockaddrIn6(broadcast, htons(9), endpoint.address);
    EXPECT_TRUE(hv::sendPing(*created, endpoint));
    EXPECT_EQ(endpoint.endpoint.bytesSent, 0u);
    // Without a socket nothing can ever be sent.
    ASSERT_EQ(created->closeSocket(), hv::NetResult::Ok);
    EXPECT_FALSE(hv::sendPing(*created, endpoint));
}

}  // namespace
