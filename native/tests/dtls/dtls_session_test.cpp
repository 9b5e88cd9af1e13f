// The session's DTLS state machine over an in-memory datagram link, with a
// client end standing in for the agent.
#include "dtls/dtls_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <optional>
#include <string>

#include "dtls_config.h"
#include "log_capture.h"
#include "memory_link.h"
#include "session_identities.h"

namespace {

using hv::DtlsSession;
using hv::DtlsState;
using hv::IoResult;
using hv::SslMode;
using hv::TlsConfig;
using hvtest::dtlsConfig;
using hvtest::ids;

hv::SslOptions options(SslMode mode) {
    hv::SslOptions o;
    o.mode = mode;
    return o;
}

class DtlsSessionTest : public testing::Test {
protected:
    void TearDown() override { ERR_clear_error(); }

    // The agent's side: a DTLS client session over the other end.
    void makeAgent(const hv::Credentials& agentId) {
        agent = DtlsSession::create(&link.client().bioPair(),
                                    dtlsConfig(agentId, ids().commander.certPem),
                                    options(SslMode::Connect), 30);
        ASSERT_NE(agent, nullptr);
    }
    void makeServer() {
        server = DtlsSession::create(&link.server().bioPair(),
                                     dtlsConfig(ids().commander, ids().agent.certPem),
                                     options(SslMode::Accept), 30);
        ASSERT_NE(server, nullptr);
    }

    // Steps both until the server reports an event other than Handshaking
    // or gives up; the server's events are collected.
    void run(int rounds = 50) {
        for (int i = 0; i < rounds; ++i) {
            std::optional<DtlsState> event;
            agent->step(event);
            const IoResult answer = server->step(event);
            answers.push_back(answer);
            if (event) events.push_back(*event);
            if (answer == IoResult::Error || server->state() == DtlsState::Established ||
                server->state() == DtlsState::Failed)
                return;
        }
    }

    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Datagram};
    std::unique_ptr<DtlsSession> agent;
    std::unique_ptr<DtlsSession> server;
    std::vector<DtlsState> events;
    std::vector<IoResult> answers;
};

TEST_F(DtlsSessionTest, NewThenHandshakingThenEstablished) {
    ASSERT_NO_FATAL_FAILURE(makeServer());
    ASSERT_NO_FATAL_FAILURE(makeAgent(ids().agent));
    EXPECT_EQ(server->state(), DtlsState::New);
    EXPECT_EQ(server->connection(), nullptr);

    std::optional<DtlsState> event;
    EXPECT_EQ(server->step(event), IoResult::Ok);
    EXPECT_EQ(event, DtlsState::Handshaking);
    EXPECT_NE(server->connection(), nullptr);
    // Waiting for the peer: no event.
    EXPECT_EQ(server->step(event), IoResult::WouldBlock);
    EXPECT_EQ(event, std::nullopt);
    EXPECT_EQ(server->state(), DtlsState::Handshaking);

    run();
    ASSERT_EQ(events, std::vector<DtlsState>{DtlsState::Established});
    // Established stays, quietly.
    EXPECT_EQ(server->step(event), IoResult::Ok);
    EXPECT_EQ(event, std::nullopt);
    EXPECT_EQ(server->state(), DtlsState::Established);

    // The connection now carries records.
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(server->connection()->write(hello, 2, hv::Asks::No), IoResult::Ok);
    for (int i = 0; i < 5; ++i) agent->step(event);  // the agent finishes too
    uint8_t buffer[2048];
    int32_t length = sizeof buffer;
    ASSERT_EQ(agent->connection()->read(buffer, length), IoResult::Ok);
    EXPECT_EQ(length, 2);

    // Close: close_notify goes out at the first attempt.
    EXPECT_EQ(server->shutdown(true), IoResult::Ok);
    length = sizeof buffer;
    EXPECT_EQ(agent->connection()->read(buffer, length), IoResult::Closed);
}

TEST_F(DtlsSessionTest, PeerWithAnotherCertificateFails) {
    ASSERT_NO_FATAL_FAILURE(makeServer());
    ASSERT_NO_FATAL_FAILURE(makeAgent(ids().stranger));
    hvtest::LogCapture log;
    std::optional<DtlsState> event;
    server->step(event);
    ASSERT_EQ(event, DtlsState::Handshaking);
    run();
    EXPECT_EQ(answers.back(), IoResult::Error);
    EXPECT_EQ(events, std::vector<DtlsState>{DtlsState::Failed});
    EXPECT_EQ(server->state(), DtlsState::Failed);
    // Failed stays, and closing does not wait.
    EXPECT_EQ(server->step(event), IoResult::Ok);
    EXPECT_EQ(event, std::nullopt);
    EXPECT_EQ(server->shutdown(true), IoResult::Ok);
    EXPECT_TRUE(log.contains("OpenSSL X509 verification error: ")) << log.text();
}

TEST_F(DtlsSessionTest, SilentPeerFailsWithTimedOut) {
    ASSERT_NO_FATAL_FAILURE(makeServer());
    // A session whose limit is below the first retransmission interval
    // times out at its first wait for the peer.
    server.reset();
    server = DtlsSession::create(&link.server().bioPair(),
                                 dtlsConfig(ids().commander, ids().agent.certPem),
                                 options(SslMode::Connect), 0);
    ASSERT_NE(server, nullptr);
    hvtest::LogCapture log;
    std::optional<DtlsState> event;
    EXPECT_EQ(server->step(event), IoResult::Ok);
    EXPECT_EQ(event, DtlsState::Handshaking);
    EXPECT_EQ(server->step(event), IoResult::TimedOut);
    EXPECT_EQ(event, DtlsState::Failed);
    EXPECT_TRUE(log.contains("Connection timed out. DTLS timeout limit: 0 seconds")) << log.text();
}

TEST_F(DtlsSessionTest, RejectedConfigurationIsAContextError) {
    TlsConfig config = dtlsConfig(ids().commander, "not a certificate");
    hvtest::LogCapture log;
    const std::unique_ptr<DtlsSession> session =
        DtlsSession::create(&link.server().bioPair(), config, options(SslMode::Accept), 30);
    EXPECT_EQ(session, nullptr);
    const std::string lines = log.take();
    const size_t cause = lines.find("Could not load peer certificate: 17 bytes beginning \"not a certificat\"\n");
    const size_t summary = lines.find("Could not create SSL Context\n");
    ASSERT_NE(cause, std::string::npos) << lines;
    ASSERT_NE(summary, std::string::npos) << lines;
    EXPECT_LT(cause, summary);
    // Nothing was handed to the TLS library: the link keeps its BIO.
    EXPECT_FALSE(link.server().bioPair().ownedBySsl);
}

}  // namespace
