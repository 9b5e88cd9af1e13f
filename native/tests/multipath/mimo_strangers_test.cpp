// Strangers on the network against the transport, in memory: datagrams go
// in through the receive step, everything the transport sends to UDP paths
// is caught by a sink, and time is the hand-driven clock. A stranger must
// not be able to use the transport as an amplifier, steer the session's
// records, fill its table, keep it alive or end it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "in_memory_transport.h"
#include "mimo_harness.h"
#include "mimo_sink.h"
#include "mimo_wire.h"
#include "multipath/mimo.h"
#include "net/address.h"
#include "udp_peer.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::Received;
using hvtest::Bytes;
using hvtest::ManualClock;
using hvtest::Sink;
using hvtest::at;
using hvtest::key;

Bytes clientHelloShaped(size_t length) {
    // A DTLS 1.2 handshake record of epoch 0 carrying a ClientHello.
    Bytes d(length, 0x42);
    const uint8_t header[] = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(std::begin(header), std::end(header), d.begin());
    return d;
}

class Strangers : public hvtest::InMemoryTransport {
protected:
    Received from(const sockaddr_in6& source, Bytes datagram) override {
        sentBy[key(source)] += datagram.size();
        return InMemoryTransport::from(source, std::move(datagram));
    }
    Received read(const sockaddr_in6& source, Bytes datagram) override {
        sentBy[key(source)] += datagram.size();
        return InMemoryTransport::read(source, std::move(datagram));
    }

    // The peer at address answers the last ping the transport sent it.
    void answerPing(const sockaddr_in6& address) {
        const std::optional<Bytes> ping = sink.lastPingTo(address);
        ASSERT_TRUE(ping.has_value());
        EXPECT_EQ(from(address, hvtest::pongFor(*ping, 1)), Received::Consumed);
    }

    // The agent's endpoint, handed over and live: it answered a ping.
    void liveAgent() {
        ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent)}), hv::HandOver::Taken);
        ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
        answerPing(agent);
        ASSERT_TRUE(mimo->active());
        ASSERT_TRUE(hv::sameEndpoint(mimo->output(0).address, agent));
    }

    // The session's records sent to address: datagrams other than probes.
    size_t recordsTo(const sockaddr_in6& address) const {
        size_t n = 0;
        for (const Bytes& d : sink.to(address)) n += hvtest::isProbe(d) ? 0 : 1;
        return n;
    }

    int32_t indexOf(const sockaddr_in6& address) const {
        for (int32_t i = 0; i < mimo->outputCount(); ++i) {
            if (hv::sameEndpoint(mimo->output(i).address, address)) return i;
        }
        return -1;
    }

    std::map<std::string, uint64_t> sentBy;
    const sockaddr_in6 agent = at(10, 4000);
    const sockaddr_in6 stranger = at(66, 6666);
};

TEST_F(Strangers, NoMoreThanThreeTimesWhatAStrangerSentGoesBackToIt) {
    struct Case {
        const char* name;
        Bytes first;
        int64_t everyMs;  // the same datagram again; 0: once
    };
    const Case cases[] = {
        {"one byte", Bytes{0x17}, 0},
        {"a ping", hvtest::probePacket(hvtest::kPing, 7, 0, 1024), 0},
        {"a ping every 2 s", hvtest::probePacket(hvtest::kPing, 7, 0, 1024), 2000},
        {"a large ping", hvtest::probePacket(hvtest::kPing, 7, 0, 1472), 0},
        {"a ClientHello", clientHelloShaped(180), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sentBy.clear();
        sink.sent.clear();
        from(stranger, c.first);
        // The DTLS layer writes all the while: a stranger that spoke first
        // is its only possible peer.
        const Bytes record(200, 0x16);
        ASSERT_EQ(run(12000,
                      [&](int64_t ms) {
                          if (c.everyMs > 0 && ms % c.everyMs == 0) from(stranger, c.first);
                          mimo->send(record.data(), static_cast<int32_t>(record.size()));
                      }),
                  hv::MiMoPoll::GoOn);
        const uint64_t in = sentBy[key(stranger)];
        const uint64_t out = sink.bytesTo(stranger);
        EXPECT_LE(out, 3 * in) << "in " << in << ", out " << out;
        if (c.first.size() >= 1024) {
            // A ping is still answered: the peer behind a NAT may be it.
            EXPECT_GE(out, c.first.size());
            EXPECT_EQ(hvtest::probeType(sink.to(stranger).front()), hvtest::kPong);
        }
        if (c.everyMs == 0) {
            EXPECT_EQ(mimo->outputCount(), 0);  // silent for 10 s: pruned
        }
    }
}

TEST_F(Strangers, NoRecordToAStrangerWhileAValidatedPathIsLive) {
    liveAgent();
    sink.sent.clear();
    // A stranger speaks first on a better-looking path, over and over.
    const sockaddr_in6 local = [] {
        sockaddr_in6 a{};
        hv::toSockaddrIn6(hvtest::mappedIpv4(192, 168, 1, 9).data(), htons(7), a);
        return a;
    }();
    for (const sockaddr_in6& source : {stranger, local}) {
        EXPECT_EQ(from(source, clientHelloShaped(300)), Received::Dropped);
        EXPECT_EQ(from(source, hvtest::probePacket(hvtest::kPing, 1, 0, 1472)),
                  Received::Consumed);
        EXPECT_EQ(from(source, Bytes(900, 0x17)), Received::Dropped);
    }
    const Bytes record(500, 0x17);
    ASSERT_EQ(run(5000,
                  [&](int64_t ms) {
                      if (ms % 100 == 0) {
                          EXPECT_EQ(mimo->send(record.data(), 500), IoResult::Ok);
                      }
                      if (ms % 1000 == 0) from(stranger, Bytes(50, 0x17));
                  }),
              hv::MiMoPoll::GoOn);
    EXPECT_TRUE(hv::sameEndpoint(mimo->output(0).address, agent));
    EXPECT_GE(sink.to(agent).size(), 50u);
    // Until the session is established a stranger is sent nothing at all.
    EXPECT_EQ(sink.bytesTo(stranger), 0u);
    EXPECT_EQ(sink.bytesTo(local), 0u);

    // Established: a stranger is answered within its allowance, but the
    // session's records still go only to the validated path.
    mimo->onHandshakeDone();
    sink.sent.clear();
    from(stranger, hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(mimo->send(record.data(), 500), IoResult::Ok);
    ASSERT_EQ(sink.to(stranger).size(), 1u);
    EXPECT_EQ(hvtest::probeType(sink.to(stranger)[0]), hvtest::kPong);
    EXPECT_EQ(sink.to(agent).size(), 20u);
}

TEST_F(Strangers, TheFirstStrangerCarriesTheHandshakeOnlyWhileNoValidatedPathIsLive) {
    // Behind a NAT the agent's source is only known from its traffic: with
    // nothing validated live, the first stranger's DTLS is heard; a second
    // one is not heard.
    EXPECT_EQ(from(stranger, clientHelloShaped(400)), Received::Dtls);
    EXPECT_EQ(from(at(67, 1), clientHelloShaped(400)), Received::Dropped);
    // Its flight proves nothing about the path: the first record goes out
    // once the stranger has answered, here by acknowledging the pong to
    // its ping, and within its allowance.
    EXPECT_FALSE(mimo->active());
    EXPECT_EQ(from(stranger, hvtest::probePacket(hvtest::kPing, 1, 0, 1024)), Received::Consumed);
    ASSERT_EQ(sink.to(stranger).size(), 1u);
    EXPECT_EQ(from(stranger, hvtest::pongAckFor(sink.to(stranger)[0])), Received::Consumed);
    EXPECT_TRUE(mimo->active());
    const Bytes record(1000, 0x16);
    while (mimo->send(record.data(), 1000) == IoResult::Ok) {
    }
    EXPECT_LE(sink.bytesTo(stranger), 3 * sentBy[key(stranger)]);
    EXPECT_GE(recordsTo(stranger), 1u);
    const size_t toStranger = recordsTo(stranger);
    EXPECT_EQ(sink.bytesTo(at(67, 1)), 0u);

    // The agent's path is handed over and answers: the stranger's
    // handshake gives way at once, the agent's datagram waits for the new
    // attempt, and the stranger is heard no more.
    EXPECT_FALSE(mimo->takeHandshakeRestart());
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent)}), hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    EXPECT_FALSE(mimo->takeHandshakeRestart());
    answerPing(agent);
    EXPECT_EQ(from(agent, clientHelloShaped(250)), Received::Consumed);
    EXPECT_TRUE(mimo->takeHandshakeRestart());
    EXPECT_FALSE(mimo->takeHandshakeRestart());
    EXPECT_EQ(mimo->stashLength(), 250);
    EXPECT_EQ(from(stranger, clientHelloShaped(400)), Received::Dropped);
    EXPECT_EQ(from(agent, Bytes(100, 0x16)), Received::Dtls);
    EXPECT_EQ(mimo->send(record.data(), 1000), IoResult::Ok);
    EXPECT_EQ(recordsTo(stranger), toStranger);
    EXPECT_EQ(recordsTo(agent), 1u);
    EXPECT_FALSE(mimo->forgetStrangerHandshake());  // the handshake is the agent's
}

TEST_F(Strangers, AFailedHandshakeWithAStrangerIsForgotten) {
    EXPECT_EQ(from(stranger, clientHelloShaped(400)), Received::Dtls);
    EXPECT_TRUE(mimo->forgetStrangerHandshake());
    EXPECT_FALSE(mimo->takeHandshakeRestart());  // the session restarts it itself
    EXPECT_FALSE(mimo->active());
    // Another source may now begin, the first no longer carries anything.
    EXPECT_EQ(from(at(67, 1), clientHelloShaped(400)), Received::Dtls);
    EXPECT_EQ(from(stranger, clientHelloShaped(400)), Received::Dropped);
}

TEST_F(Strangers, AtMostEightAndAHandOverAlwaysFindsRoom) {
    hvtest::LogCapture capture;
    for (uint8_t i = 0; i < 40; ++i) {
        ManualClock::advanceMs(1);
        from(at(static_cast<uint8_t>(100 + i), 9), Bytes{0x17, i});
    }
    EXPECT_EQ(mimo->outputCount(), 8);
    for (int32_t i = 0; i < 8; ++i) EXPECT_FALSE(mimo->output(i).validated);
    // The first eight hold their slots; later ones found no room.
    EXPECT_GE(indexOf(at(100, 9)), 0);
    EXPECT_LT(indexOf(at(108, 9)), 0);
    const std::string log = capture.take();
    EXPECT_EQ(capture.count(" Added 1 outputs:\n"), 8);

    // Thirty handed-over endpoints: the six oldest strangers give way.
    std::vector<MiMoOutput> thirty;
    for (uint16_t i = 0; i < 30; ++i) {
        thirty.push_back(hvtest::endpointRecord(at(10, static_cast<uint16_t>(5000 + i))));
    }
    hvtest::LogCapture removals;
    ASSERT_EQ(hvtest::handOver(*mimo, thirty), hv::HandOver::Taken);
    EXPECT_EQ(mimo->outputCount(), 32);
    EXPECT_EQ(removals.count(" Removed Endpoint [::ffff:203.0.113."), 6);
    EXPECT_LT(indexOf(at(100, 9)), 0);
    EXPECT_LT(indexOf(at(105, 9)), 0);
    EXPECT_GE(indexOf(at(106, 9)), 0);
    EXPECT_GE(indexOf(at(107, 9)), 0);
    EXPECT_FALSE(mimo->allOutputsGoneArmed());

    // Two more: the last strangers go; a table full of validated outputs
    // has no room for a stranger, and refuses a hand-over that cannot fit.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(at(11, 1)),
                                       hvtest::endpointRecord(at(11, 2))}),
              hv::HandOver::Taken);
    EXPECT_EQ(mimo->outputCount(), 32);
    for (int32_t i = 0; i < 32; ++i) EXPECT_TRUE(mimo->output(i).validated) << i;
    EXPECT_EQ(from(at(200, 9), Bytes{0x17}), Received::Dropped);
    EXPECT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(at(11, 3))}),
              hv::HandOver::Refused);
}

TEST_F(Strangers, AHandedOverAddressVouchesForTheStrangerThere) {
    from(agent, hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
    from(stranger, Bytes{0x17});
    ASSERT_EQ(mimo->outputCount(), 2);
    // An endpoint record: the stranger there is the agent, its counts kept.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent, MiMoOrigin::P2pViaExternalPort)}),
              hv::HandOver::Taken);
    ASSERT_EQ(mimo->outputCount(), 2);
    const MiMoOutput& vouched = mimo->output(indexOf(agent));
    EXPECT_TRUE(vouched.validated);
    EXPECT_EQ(vouched.origin, MiMoOrigin::P2pViaExternalPort);
    EXPECT_EQ(vouched.endpoint.bytesReceived, 1024u);
    EXPECT_EQ(indexOf(agent), 0);
    // A relay record: the stranger at the relay's address gives way to it.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(stranger, MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    ASSERT_EQ(mimo->outputCount(), 2);
    EXPECT_EQ(mimo->output(indexOf(stranger)).type, hv::MiMoType::Relay);
    EXPECT_TRUE(mimo->output(indexOf(stranger)).validated);
}

TEST_F(Strangers, OneHandOverTakesEachAddressOnceAndRemovesOnlyTheStrangersItPushesOut) {
    // Live strangers, made one by one (the oldest first), beside validated
    // endpoints handed over before; then one hand-over. Whatever it names,
    // every address ends up in one output at most: lookups by source find
    // only the first. Vouching for a stranger moves it ahead, and must not
    // make the push-outs of the others miss.
    const auto strangerAt = [](int i) { return at(static_cast<uint8_t>(100 + i), 9); };
    const auto validatedAt = [](int i) { return at(10, static_cast<uint16_t>(5000 + i)); };
    const auto freshAt = [](int i) { return at(11, static_cast<uint16_t>(1 + i)); };
    enum class Is { Gone, Stranger, Vouched, Endpoint, Relay };
    struct Expect {
        sockaddr_in6 address;
        Is is;
        std::optional<MiMoOrigin> origin = std::nullopt;
    };
    struct Case {
        const char* name;
        int strangers;
        int validated;
        std::vector<MiMoOutput> records;
        std::vector<Expect> expected;  // strangers and validated ones not named stay as they were
        int32_t count;
        std::optional<sockaddr_in6> leads = std::nullopt;
    };
    const MiMoOrigin internal = MiMoOrigin::P2pViaInternalPort;
    const MiMoOrigin external = MiMoOrigin::P2pViaExternalPort;
    const MiMoOrigin proxy = MiMoOrigin::UdpProxy;
    const Case cases[] = {
        {"an endpoint and a relay, each named three times",
         0,
         0,
         {hvtest::endpointRecord(freshAt(0), internal), hvtest::relayRecord(freshAt(1), proxy),
          hvtest::endpointRecord(freshAt(0), external), hvtest::relayRecord(freshAt(0), proxy),
          hvtest::endpointRecord(freshAt(1)), hvtest::relayRecord(freshAt(1), MiMoOrigin::Unestablished)},
         // As if named again by a later hand-over: the endpoint takes the
         // origin it was named with last, a path of another type is not added.
         {{freshAt(0), Is::Endpoint, external}, {freshAt(1), Is::Relay, proxy}},
         2},
        {"a relay pushes a stranger out, then an endpoint names its address",
         1,
         0,
         {hvtest::relayRecord(strangerAt(0), proxy), hvtest::endpointRecord(strangerAt(0))},
         {{strangerAt(0), Is::Relay, proxy}},
         1},
        {"an endpoint vouches for a stranger, then a relay names its address",
         1,
         0,
         {hvtest::endpointRecord(strangerAt(0)), hvtest::relayRecord(strangerAt(0), proxy)},
         {{strangerAt(0), Is::Vouched}},
         1,
         strangerAt(0)},
        {"relays push out the strangers on either side of the one vouched for",
         3,
         0,
         {hvtest::relayRecord(strangerAt(0), proxy), hvtest::endpointRecord(strangerAt(1)),
          hvtest::relayRecord(strangerAt(2), proxy)},
         {{strangerAt(0), Is::Relay, proxy}, {strangerAt(1), Is::Vouched}, {strangerAt(2), Is::Relay, proxy}},
         3,
         strangerAt(1)},
        {"a full table: the oldest strangers give up their slots beside the one vouched for",
         8,
         24,
         {hvtest::endpointRecord(freshAt(0)), hvtest::endpointRecord(strangerAt(5)),
          hvtest::relayRecord(strangerAt(3), proxy), hvtest::endpointRecord(freshAt(1))},
         {{strangerAt(0), Is::Gone},
          {strangerAt(1), Is::Gone},
          {strangerAt(3), Is::Relay, proxy},
          {strangerAt(5), Is::Vouched},
          {freshAt(0), Is::Endpoint},
          {freshAt(1), Is::Endpoint}},
         32,
         strangerAt(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<Expect> expected;
        for (int i = 0; i < c.strangers; ++i) {
            ManualClock::advanceMs(1);
            // A ping, then the acknowledgement of the pong: live.
            from(strangerAt(i), hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
            from(strangerAt(i), hvtest::pongAckFor(sink.to(strangerAt(i)).back()));
            expected.push_back({strangerAt(i), Is::Stranger});
        }
        std::vector<MiMoOutput> before;
        for (int i = 0; i < c.validated; ++i) {
            before.push_back(hvtest::endpointRecord(validatedAt(i)));
            expected.push_back({validatedAt(i), Is::Endpoint});
        }
        if (!before.empty()) {
            ASSERT_EQ(hvtest::handOver(*mimo, before), hv::HandOver::Taken);
        }
        ASSERT_EQ(mimo->outputCount(), c.strangers + c.validated);

        ASSERT_EQ(hvtest::handOver(*mimo, c.records), hv::HandOver::Taken);
        EXPECT_EQ(mimo->outputCount(), c.count);
        for (const Expect& e : c.expected) {
            const auto same = [&](const Expect& x) { return hv::sameEndpoint(x.address, e.address); };
            const auto found = std::find_if(expected.begin(), expected.end(), same);
            if (found == expected.end()) {
                expected.push_back(e);
            } else {
                *found = e;
            }
        }
        for (const Expect& e : expected) {
            SCOPED_TRACE(key(e.address));
            int32_t outputs = 0;
            for (int32_t i = 0; i < mimo->outputCount(); ++i) {
                outputs += hv::sameEndpoint(mimo->output(i).address, e.address) ? 1 : 0;
            }
            if (e.is == Is::Gone) {
                EXPECT_EQ(outputs, 0);
                continue;
            }
            EXPECT_EQ(outputs, 1);
            if (outputs == 0) continue;
            const MiMoOutput& output = mimo->output(indexOf(e.address));
            EXPECT_EQ(output.type, e.is == Is::Relay ? hv::MiMoType::Relay : hv::MiMoType::Endpoint);
            EXPECT_EQ(output.validated, e.is != Is::Stranger);
            if (e.is == Is::Stranger || e.is == Is::Vouched) {
                EXPECT_EQ(output.endpoint.bytesReceived, 2048u);  // its counts kept
            }
            if (e.origin) {
                EXPECT_EQ(output.origin, *e.origin);
            }
        }
        if (c.leads) {
            EXPECT_TRUE(hv::sameEndpoint(mimo->output(0).address, *c.leads));
        }
    }
}

TEST_F(Strangers, AStrayDatagramBeforeAnyHandOverNeverEndsTheTransport) {
    from(stranger, Bytes{0x17});
    hvtest::LogCapture capture;
    ASSERT_EQ(run(25000,
                  [&](int64_t ms) {
                      EXPECT_FALSE(mimo->allOutputsGoneArmed()) << ms;
                      if (ms == 12000) from(at(67, 1), hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
                  }),
              hv::MiMoPoll::GoOn);
    EXPECT_EQ(mimo->outputCount(), 0);  // both pruned, and nothing armed
    EXPECT_EQ(capture.count(" Removed Endpoint "), 2);
    EXPECT_FALSE(capture.contains("MiMo timed out"));
}

TEST_F(Strangers, StraysDoNotKeepATransportWhoseAgentDiedAlive) {
    liveAgent();
    // The agent falls silent; a stranger keeps sending every 3 s, each time
    // from a new port as well.
    int64_t failedAt = -1;
    uint16_t port = 100;
    const hv::MiMoPoll result = run(90000, [&](int64_t ms) {
        if (ms % 3000 == 0) {
            from(stranger, hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
            from(at(67, port++), Bytes{0x17});
        }
        failedAt = ms;
    });
    EXPECT_EQ(result, hv::MiMoPoll::Failed);
    // 10 s of silence drop the agent's path, 10 s later the transport gives
    // up, strays or not.
    EXPECT_GE(failedAt, 20000);
    EXPECT_LE(failedAt, 20010);
}

TEST_F(Strangers, AStrangerDoesNotDisarmTheTimeOut) {
    liveAgent();
    ASSERT_EQ(run(10001), hv::MiMoPoll::GoOn);
    ASSERT_TRUE(mimo->allOutputsGoneArmed());
    from(stranger, hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
    EXPECT_TRUE(mimo->allOutputsGoneArmed());  // a stranger does not disarm it
    mimo->onHandshakeDone();  // the stranger's records are now the session's:
    mimo->onRecordAccepted();  // nothing was read through the BIO, nothing vouched
    EXPECT_TRUE(mimo->allOutputsGoneArmed());
}

TEST_F(Strangers, ATransientSendErrorLeavesThePath) {
    for (const int error : {EHOSTUNREACH, ENETUNREACH, EPERM, EACCES, ENOBUFS, ENETDOWN,
                            EADDRNOTAVAIL}) {
        SCOPED_TRACE(error);
        SetUp();
        sink.sent.clear();
        sink.failures.clear();
        liveAgent();
        const Bytes record(300, 0x17);
        sink.failures = {hv::datagramSendResult(error)};
        EXPECT_EQ(mimo->send(record.data(), 300), IoResult::WouldBlock);
        ASSERT_EQ(mimo->outputCount(), 1);
        EXPECT_TRUE(mimo->active());
        EXPECT_EQ(mimo->send(record.data(), 300), IoResult::Ok);
        // A ping refused for now keeps the path as well.
        sink.failures = std::vector<IoResult>(50, hv::datagramSendResult(error));
        ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
        EXPECT_EQ(mimo->outputCount(), 1);
    }
    // What can never succeed still removes the path.
    SetUp();
    sink.failures.clear();
    liveAgent();
    const Bytes record(300, 0x17);
    sink.failures = {hv::datagramSendResult(EBADF)};
    EXPECT_EQ(mimo->send(record.data(), 300), IoResult::WouldBlock);
    EXPECT_EQ(mimo->outputCount(), 0);
}

TEST_F(Strangers, ARelayReplyMustEchoAnOutstandingRequest) {
    const sockaddr_in6 relay = at(1, 3478);
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay, MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const std::vector<Bytes> requests = sink.to(relay);
    ASSERT_EQ(requests.size(), 1u);
    const auto echoed = hvtest::requestEcho(requests[0]);
    // Wrong times, from the relay's own address: consumed, nothing taken.
    for (const uint32_t wrong : {echoed + 1, echoed - 1, uint32_t{0}}) {
        EXPECT_EQ(from(relay, hvtest::relayReply(hvtest::mappedIpv4(6, 6, 6, 6), 666, wrong)),
                  Received::Consumed);
    }
    EXPECT_EQ(mimo->output(0).relay.replyCount, 0);
    EXPECT_EQ(hvtest::queryInputs(*mimo).answer, hv::InputsQuery::NotReady);
    EXPECT_EQ(from(relay, hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 77, echoed)),
              Received::Consumed);
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const hvtest::TransportInputs in = hvtest::queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(in.reflexivePorts[0], 77);
}

TEST_F(Strangers, RelayRepliesForgedAroundTheClockMatchNothing) {
    const sockaddr_in6 relay = at(1, 3478);
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay, MiMoOrigin::UdpProxy)}),
              hv::HandOver::Taken);
    // Every ms, from the relay's own address, replies that echo each of the
    // last 50 ms of this host's clock.
    hvtest::LogCapture capture;
    int64_t answeredAt = -1;
    ASSERT_EQ(run(4000,
                  [&](int64_t ms) {
                      const auto now = static_cast<uint32_t>(ManualClock::nowNs() / 1000000);
                      for (uint32_t back = 0; back < 50 && outputAt(relay) != nullptr; ++back) {
                          from(relay, hvtest::relayReply(hvtest::mappedIpv4(198, 51, 100, 66), 6666, now - back));
                      }
                      const MiMoOutput* o = outputAt(relay);
                      if (answeredAt < 0 && o != nullptr && o->relay.replyCount != 0) answeredAt = ms;
                  }),
              hv::MiMoPoll::GoOn);
    capture.take();  // standard output is the test's own again
    EXPECT_EQ(answeredAt, -1) << "a forged reply taken after " << answeredAt << " ms";
    // The silent relay is given up on time, and nothing was learnt from it.
    EXPECT_EQ(outputAt(relay), nullptr);
    EXPECT_EQ(capture.count(" Removed Relay (udp_proxy) "), 1);
    EXPECT_FALSE(capture.contains("Resolved reflexive address"));
    const hvtest::TransportInputs in = hvtest::queryInputs(*mimo);
    ASSERT_EQ(in.answer, hv::InputsQuery::Written);
    EXPECT_EQ(in.relayCount, 0) << "published " << hv::addressText(in.reflexive[0]).c_str() << ":"
                                << in.reflexivePorts[0];
}

TEST_F(Strangers, RelayKeysAreMaskedInTheLog) {
    const sockaddr_in6 relay = at(1, 3478);
    hvtest::LogCapture capture;
    // Key bytes 01 .. 08: the number 0x0807060504030201.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::relayRecord(relay, MiMoOrigin::UdpProxy, 1)}),
              hv::HandOver::Taken);
    ASSERT_EQ(run(3001), hv::MiMoPoll::GoOn);  // printed, then pruned unanswered
    const std::string log = capture.take();
    EXPECT_GE(capture.count("API key: ****0201\n"), 2) << log;  // added, removed
    EXPECT_EQ(log.find("578437695752307201"), std::string::npos) << log;
    EXPECT_EQ(log.find("807060504"), std::string::npos) << log;
}

// Through the socket: the DTLS layer's word about the datagram it read last
// is what validates a stranger.
TEST(StrangerValidation, AnAcceptedRecordValidatesItsSenderAndOrdersItFirst) {
    ManualClock clock;
    const std::unique_ptr<MiMo> mimo = MiMo::create(0, hv::TlsConfig{});
    ASSERT_NE(mimo, nullptr);
    hvtest::UdpPeer relayed;
    hvtest::UdpPeer direct;
    // Only a relay path is validated and live.
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(relayed.address())}),
              hv::HandOver::Taken);
    ASSERT_TRUE(relayed.sendTo(mimo->internalPort(), hvtest::probePacket(hvtest::kPing, 1, 0, 1024)));
    ASSERT_TRUE(direct.sendTo(mimo->internalPort(), hvtest::probePacket(hvtest::kPing, 1, 0, 1024)));
    ASSERT_TRUE(hvtest::pollUntil({mimo.get()}, [&] { return mimo->outputCount() == 2; }));
    mimo->onHandshakeDone();  // nothing was read through the BIO yet
    EXPECT_TRUE(hv::sameEndpoint(mimo->output(0).address, relayed.address()));

    // A record from the direct source is read and accepted.
    const Bytes record(60, 0x17);
    ASSERT_TRUE(direct.sendTo(mimo->internalPort(), record));
    char buffer[2048];
    int got = -1;
    ASSERT_TRUE(hvtest::pollUntil({}, [&] {
        got = BIO_read(mimo->bioPair().readBio, buffer, sizeof buffer);
        return got > 0;
    }));
    EXPECT_EQ(got, 60);
    const int32_t directAt =
        hv::sameEndpoint(mimo->output(0).address, direct.address()) ? 0 : 1;
    EXPECT_FALSE(mimo->output(directAt).validated);
    hvtest::LogCapture capture;
    mimo->onRecordAccepted();
    EXPECT_TRUE(capture.contains(" Validated Endpoint [::ffff:127.0.0.1]:" +
                                 std::to_string(direct.port())));
    for (int32_t i = 0; i < 2; ++i) EXPECT_TRUE(mimo->output(i).validated);
}

}  // namespace
