// A session's transport with its DTLS session: the state machine and the
// hand-over of the DTLS configuration, the reason each end is given (the
// first one counts), and a whole handshake between two transports on
// loopback (one standing in for the agent).
#include "dtls/mimo_dtls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "dtls_config.h"
#include "log_capture.h"
#include "loopback.h"
#include "manual_clock.h"
#include "mimo_harness.h"
#include "multipath/mimo_types.h"
#include "session_identities.h"
#include "tls/tls_config.h"
#include "udp_peer.h"

namespace {

using hv::CloseReason;
using hv::DtlsState;
using hv::IoResult;
using hv::MiMoDTLS;
using hv::SslMode;
using hv::TlsConfig;
using hvtest::dtlsConfig;
using hvtest::ids;

const TlsConfig& relayConfig() {
    static const TlsConfig config = hv::defaultRelayTlsConfig();
    return config;
}

// Polls until the condition holds; false after ten seconds.
bool pollUntil(const std::function<void()>& pollOnce, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MiMoDtlsTest : public testing::Test {
protected:
    void TearDown() override { ERR_clear_error(); }
};

TEST_F(MiMoDtlsTest, StateMachineAndTheSessionRequest) {
    const std::unique_ptr<MiMoDTLS> created = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(created, nullptr);
    MiMoDTLS& transport = *created;
    EXPECT_TRUE(transport.isRunning());
    EXPECT_EQ(transport.state(), DtlsState::New);

    // Before the request only the transport runs.
    EXPECT_EQ(transport.poll(), std::nullopt);
    EXPECT_EQ(transport.session(), nullptr);
    EXPECT_EQ(transport.state(), DtlsState::New);

    EXPECT_EQ(
        transport.createSession(dtlsConfig(ids().commander, ids().agent.certPem), SslMode::Accept),
        hv::HandOver::Taken);
    {
        hvtest::LogCapture log;
        EXPECT_EQ(transport.createSession(dtlsConfig(ids().agent, "garbage"), SslMode::Connect),
                  hv::HandOver::Refused);
        EXPECT_EQ(log.take().substr(20), "MiMoDTLS::createSession called in unexpected state\n");
    }
    // The first request stands: a server session with the first
    // configuration, which loads fine.
    EXPECT_EQ(transport.poll(), DtlsState::Handshaking);
    ASSERT_NE(transport.session(), nullptr);
    ASSERT_NE(transport.session()->connection(), nullptr);
    EXPECT_TRUE(SSL_is_server(transport.session()->connection()->nativeHandle()));
    // Nobody answers: no event, still handshaking, still running.
    EXPECT_EQ(transport.poll(), std::nullopt);
    EXPECT_EQ(transport.state(), DtlsState::Handshaking);
    EXPECT_TRUE(transport.isRunning());

    EXPECT_EQ(transport.closeReason(), CloseReason::Orderly);
    transport.stop(CloseReason::Orderly);
    EXPECT_FALSE(transport.isRunning());
    EXPECT_EQ(transport.state(), DtlsState::Failed);
    // The caller's stop came first: what follows does not make it a failure.
    transport.stop(CloseReason::ConnectionFailed);
    EXPECT_EQ(transport.closeReason(), CloseReason::Orderly);
    // A session that never completed its handshake closes at once.
    const auto start = std::chrono::steady_clock::now();
    transport.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(transport.session(), nullptr);
}

TEST_F(MiMoDtlsTest, RejectedConfigurationFailsWithoutAnEvent) {
    const std::unique_ptr<MiMoDTLS> created = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(created, nullptr);
    MiMoDTLS& transport = *created;
    ASSERT_EQ(
        transport.createSession(dtlsConfig(ids().commander, "not a certificate"), SslMode::Accept),
        hv::HandOver::Taken);
    hvtest::LogCapture log;
    EXPECT_EQ(transport.poll(), std::nullopt);
    EXPECT_EQ(transport.state(), DtlsState::Failed);
    EXPECT_FALSE(transport.isRunning());
    EXPECT_EQ(transport.session(), nullptr);
    EXPECT_TRUE(log.contains(" Could not create SSL Context\n")) << log.text();
    EXPECT_EQ(transport.closeReason(), CloseReason::HandshakeFailed);
    // A second request is refused after the failure too.
    EXPECT_EQ(
        transport.createSession(dtlsConfig(ids().commander, ids().agent.certPem), SslMode::Accept),
        hv::HandOver::Refused);
}

TEST_F(MiMoDtlsTest, TransportThatCannotBeBuiltIsNotMade) {
    uint16_t port = 0;
    const hvtest::Fd taken = hvtest::wildcardUdpSocket(port);
    ASSERT_GE(taken.get(), 0);

    hvtest::LogCapture log;
    const std::unique_ptr<MiMoDTLS> transport = MiMoDTLS::create(port, relayConfig());
    EXPECT_EQ(transport, nullptr);
    EXPECT_TRUE(log.contains("Could not create MiMo")) << log.text();
}

// The only path goes silent: it is dropped after ten seconds, and ten
// seconds later the transport gives up, which ends the session with its
// reason; the caller's release afterwards does not change it.
TEST_F(MiMoDtlsTest, PathsThatAllGoSilentEndTheSessionWithTheirReason) {
    hvtest::ManualClock clock;
    const std::unique_ptr<MiMoDTLS> created = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(created, nullptr);
    MiMoDTLS& transport = *created;
    hvtest::UdpPeer peer;
    ASSERT_EQ(hvtest::handOver(transport.mimo(), {hvtest::endpointRecord(peer.address())}),
              hv::HandOver::Taken);
    hvtest::ManualClock::advanceMs(1);
    EXPECT_EQ(transport.poll(), std::nullopt);
    ASSERT_EQ(transport.mimo().outputCount(), 1);

    hvtest::ManualClock::advanceMs(10001);
    EXPECT_EQ(transport.poll(), std::nullopt);
    ASSERT_EQ(transport.mimo().outputCount(), 0);
    EXPECT_TRUE(transport.isRunning());
    hvtest::ManualClock::advanceMs(10001);
    EXPECT_EQ(transport.poll(), std::nullopt);
    EXPECT_FALSE(transport.isRunning());
    EXPECT_EQ(transport.state(), DtlsState::Failed);
    EXPECT_EQ(transport.closeReason(), CloseReason::PathsTimedOut);
    transport.stop(CloseReason::Orderly);
    EXPECT_EQ(transport.closeReason(), CloseReason::PathsTimedOut);
}

// Two transports on loopback, each given the other's port as a peer
// output: the agent's side (the DTLS client) and the session's (server).
class TwoTransports : public MiMoDtlsTest {
protected:
    void SetUp() override {
        server = MiMoDTLS::create(0, relayConfig());
        ASSERT_NE(server, nullptr);
        agent = MiMoDTLS::create(0, relayConfig());
        ASSERT_NE(agent, nullptr);
        ASSERT_NO_FATAL_FAILURE(point(*server, *agent));
        ASSERT_NO_FATAL_FAILURE(point(*agent, *server));
    }
    void pollBoth() {
        record(server->poll(), serverEvents);
        record(agent->poll(), agentEvents);
    }
    static void record(std::optional<DtlsState> event, std::vector<DtlsState>& events) {
        if (event) events.push_back(*event);
    }
    // Hands from the other's internal port on ::ffff:127.0.0.1 as a peer
    // output, as hv_addOutputs does.
    void point(MiMoDTLS& from, MiMoDTLS& to) {
        uint8_t address[1][16] = {};
        std::memcpy(address[0], hvtest::mappedLoopback(0).sin6_addr.s6_addr, 16);
        hv::MiMoOutput outputs[hv::kMiMoMaxOutputs];
        int32_t count = hv::kMiMoMaxOutputs;
        ASSERT_EQ(hv::buildMiMoOutputs(to.mimo().internalPort(), address, 1, nullptr, nullptr, 0,
                                       nullptr, nullptr, nullptr, nullptr, 0, outputs, count),
                  hv::OutputsBuilt::Built);
        ASSERT_EQ(count, 1);
        hv::HandOver answer = hv::HandOver::Busy;
        for (int i = 0; i < 100 && answer == hv::HandOver::Busy; ++i) {
            answer = from.mimo().queueOutputs(outputs, count);
            from.poll();
        }
        ASSERT_EQ(answer, hv::HandOver::Taken);
    }

    // The agent's side (with the given identity) connects, the session's
    // side accepts the agent's certificate.
    void requestSessions(const hv::Credentials& agentIdentity) {
        ASSERT_EQ(agent->createSession(dtlsConfig(agentIdentity, ids().commander.certPem),
                                       SslMode::Connect),
                  hv::HandOver::Taken);
        ASSERT_EQ(server->createSession(dtlsConfig(ids().commander, ids().agent.certPem),
                                        SslMode::Accept),
                  hv::HandOver::Taken);
    }

    std::unique_ptr<MiMoDTLS> server;
    std::unique_ptr<MiMoDTLS> agent;
    std::vector<DtlsState> serverEvents;
    std::vector<DtlsState> agentEvents;
};

TEST_F(TwoTransports, HandshakeRecordsAndClose) {
    ASSERT_NO_FATAL_FAILURE(requestSessions(ids().agent));
    ASSERT_TRUE(pollUntil([&] { pollBoth(); },
                          [&] {
                              return server->state() == DtlsState::Established &&
                                     agent->state() == DtlsState::Established;
                          }));
    EXPECT_EQ(serverEvents, (std::vector<DtlsState>{DtlsState::Handshaking, DtlsState::Established}));
    EXPECT_EQ(agentEvents, (std::vector<DtlsState>{DtlsState::Handshaking, DtlsState::Established}));

    // What the stream engine learns about the path.
    hv::DtlsConnection& connection = *server->session()->connection();
    EXPECT_EQ(connection.origin(), 3);  // p2p_via_internal_port
    EXPECT_GE(connection.mtu(), 1024);
    EXPECT_EQ(connection.payloadMtu(),
              static_cast<uint32_t>(connection.mtu()) -
                  static_cast<uint32_t>(SSL_max_seal_overhead(connection.nativeHandle())));

    const uint8_t record[3] = {7, 8, 9};
    ASSERT_EQ(connection.write(record, 3, hv::Asks::No), IoResult::Ok);
    uint8_t buffer[2048];
    int32_t length = 0;
    ASSERT_TRUE(pollUntil([&] { agent->poll(); },
                          [&] {
                              length = sizeof buffer;
                              return agent->session()->connection()->read(buffer, length) == IoResult::Ok;
                          }));
    EXPECT_EQ(length, 3);

    // The close_notify goes out at the first attempt; the agent reads it.
    const auto start = std::chrono::steady_clock::now();
    server->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(server->session(), nullptr);
    IoResult result = IoResult::WouldBlock;
    ASSERT_TRUE(pollUntil([&] { agent->poll(); },
                          [&] {
                              length = sizeof buffer;
                              result = agent->session()->connection()->read(buffer, length);
                              return result != IoResult::WouldBlock;
                          }));
    EXPECT_EQ(result, IoResult::Closed);
}

// The same on the hand-driven clock.
class TwoTransportsByHand : public TwoTransports {
protected:
    hvtest::ManualClock clock;
};

TEST_F(TwoTransportsByHand, ASessionWhoseAgentFellSilentEndsOnTimeAndClosesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(requestSessions(ids().agent));
    ASSERT_TRUE(pollUntil(
        [&] {
            hvtest::ManualClock::advanceMs(1);
            pollBoth();
        },
        [&] {
            return server->state() == DtlsState::Established &&
                   agent->state() == DtlsState::Established;
        }));

    // The agent falls silent for good: 10 s without a sign of life drop its
    // path, 10 s later the session ends.
    int64_t ms = 0;
    while (server->isRunning() && ms < 30000) {
        hvtest::ManualClock::advanceMs(1);
        server->poll();
        ++ms;
    }
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->closeReason(), CloseReason::PathsTimedOut);
    EXPECT_GE(ms, 19900);
    EXPECT_LE(ms, 20100);
    // The statistics tell the session as it ran.
    const hv::SessionStats stats = server->mimo().stats();
    EXPECT_EQ(stats.origin, 3);  // p2p_via_internal_port
    EXPECT_GT(stats.sentBytes, 0u);
    EXPECT_GT(stats.receivedBytes, 0u);
    EXPECT_GE(stats.sessionLengthMs, 20000u);

    // Nothing is left to carry a close_notify: the close does not wait for
    // one (were it to, it would wait for this clock, which stands still).
    auto closing = std::async(std::launch::async, [&] { server->close(); });
    const bool closed = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!closed) hvtest::ManualClock::advanceMs(2000);
    closing.get();
    EXPECT_TRUE(closed);
    EXPECT_EQ(server->session(), nullptr);
}

TEST_F(TwoTransports, AgentWithAnotherCertificateNeverEstablishes) {
    ASSERT_NO_FATAL_FAILURE(requestSessions(ids().stranger));
    hvtest::LogCapture log;
    ASSERT_TRUE(pollUntil([&] { pollBoth(); }, [&] { return !server->isRunning(); }));
    EXPECT_EQ(server->state(), DtlsState::Failed);
    // A verification failure is an error of the handshake step: the
    // session ends without a Failed event of its own.
    EXPECT_EQ(serverEvents, std::vector<DtlsState>{DtlsState::Handshaking});
    EXPECT_TRUE(log.contains("OpenSSL X509 verification error: ")) << log.text();
    // The caller's release that follows leaves the failure standing.
    EXPECT_EQ(server->closeReason(), CloseReason::HandshakeFailed);
    server->stop(CloseReason::Orderly);
    EXPECT_EQ(server->closeReason(), CloseReason::HandshakeFailed);
}

// A stranger's real DTLS client reaches the session first, with nobody's
// path validated yet: its handshake is heard (it could be the agent behind
// a NAT) and fails on the pinned certificate. That does not end the
// session, which then completes its handshake with the agent.
TEST_F(TwoTransports, AStrangersFailedHandshakeLeavesTheSessionWaitingForTheAgent) {
    // A session of its own, which knows no path yet.
    const std::unique_ptr<MiMoDTLS> session = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(session, nullptr);
    const std::unique_ptr<MiMoDTLS> stranger = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(stranger, nullptr);
    ASSERT_NO_FATAL_FAILURE(point(*stranger, *session));  // never handed to the session
    ASSERT_EQ(stranger->createSession(dtlsConfig(ids().stranger, ids().commander.certPem),
                                      SslMode::Connect),
              hv::HandOver::Taken);
    ASSERT_EQ(session->createSession(dtlsConfig(ids().commander, ids().agent.certPem),
                                     SslMode::Accept),
              hv::HandOver::Taken);
    std::vector<DtlsState> events;
    {
        hvtest::LogCapture log;
        ASSERT_TRUE(pollUntil(
            [&] {
                record(session->poll(), events);
                stranger->poll();
            },
            // The session's alert ends the stranger's attempt.
            [&] { return !stranger->isRunning(); }))
            << log.text();
        EXPECT_TRUE(log.contains("OpenSSL X509 verification error: ")) << log.text();
        EXPECT_TRUE(log.contains(" DTLS handshake with an unvalidated source failed, waiting for "
                                 "the peer\n"))
            << log.text();
    }
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(session->state(), DtlsState::Handshaking);

    // The agent (one that knows only this session) arrives.
    const std::unique_ptr<MiMoDTLS> peer = MiMoDTLS::create(0, relayConfig());
    ASSERT_NE(peer, nullptr);
    ASSERT_NO_FATAL_FAILURE(point(*session, *peer));
    ASSERT_NO_FATAL_FAILURE(point(*peer, *session));
    ASSERT_EQ(peer->createSession(dtlsConfig(ids().agent, ids().commander.certPem),
                                  SslMode::Connect),
              hv::HandOver::Taken);
    ASSERT_TRUE(pollUntil(
        [&] {
            record(session->poll(), events);
            peer->poll();
            stranger->poll();
        },
        [&] {
            return session->state() == DtlsState::Established &&
                   peer->state() == DtlsState::Established;
        }));
    EXPECT_EQ(events, (std::vector<DtlsState>{DtlsState::Handshaking, DtlsState::Established}));
}

}  // namespace
