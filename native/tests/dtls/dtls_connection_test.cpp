// The session's DTLS connection over an in-memory datagram link: handshake
// with the library's own Ed25519 credentials, one record per read and write,
// the retransmission-timer rule on a clock the test drives, the path queries
// and the shutdown.
#include "dtls/dtls_connection.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dtls_config.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "memory_link.h"
#include "session_identities.h"
#include "tls/ssl_context.h"

namespace {

using hv::DtlsConnection;
using hv::IoResult;
using hv::SslContext;
using hv::SslMode;
using hv::TlsConfig;
using hvtest::dtlsConfig;
using hvtest::ids;

// The TLS library's clock, for its retransmission timer, follows the
// library's (manual) clock.
void libraryTime(const SSL*, timeval* out) {
    const int64_t ns = hv::steadyNowNs();
    out->tv_sec = ns / 1000000000;
    out->tv_usec = (ns % 1000000000) / 1000;
}

// One end: its context (on the test's clock) and its DtlsConnection.
struct End {
    std::optional<SslContext> context;
    std::unique_ptr<DtlsConnection> connection;

    void build(const TlsConfig& config, hv::BioPair& bio, SslMode mode) {
        context = SslContext::create(config);
        ASSERT_TRUE(context);
        SSL_CTX_set_current_time_cb(context->get(), &libraryTime);
        hv::SslOptions options;
        options.mode = mode;
        connection = DtlsConnection::create(*context, bio, options, 30);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(bio.ownedBySsl);
    }
    DtlsConnection& operator*() { return *connection; }
    DtlsConnection* operator->() { return connection.get(); }
    // Seconds and microseconds left on the retransmission timer; false when
    // none runs.
    bool timer(timeval& left) { return DTLSv1_get_timeout(connection->nativeHandle(), &left) == 1; }
};

class DtlsConnectionTest : public testing::Test {
protected:
    void TearDown() override { ERR_clear_error(); }

    void buildPinned() {
        server.build(dtlsConfig(ids().commander, ids().agent.certPem), link.server().bioPair(),
                     SslMode::Accept);
        client.build(dtlsConfig(ids().agent, ids().commander.certPem), link.client().bioPair(),
                     SslMode::Connect);
    }

    // Steps both ends until both are done or one fails; the answers of the
    // last steps stay in serverResult and clientResult.
    bool handshake() {
        bool serverDone = false;
        bool clientDone = false;
        for (int i = 0; i < 50 && !(serverDone && clientDone); ++i) {
            if (!clientDone) {
                clientResult = client->handshake();
                clientDone = clientResult == IoResult::Ok;
            }
            if (!serverDone) {
                serverResult = server->handshake();
                serverDone = serverResult == IoResult::Ok;
            }
            if (hv::isFatal(clientResult) || hv::isFatal(serverResult)) return false;
        }
        return serverDone && clientDone;
    }

    static IoResult writeText(DtlsConnection& c, const std::string& text) {
        return c.write(reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<int32_t>(text.size()), hv::Asks::No);
    }
    static IoResult readText(DtlsConnection& c, std::string& text) {
        uint8_t buffer[2048];
        int32_t length = sizeof buffer;
        const IoResult result = c.read(buffer, length);
        text.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
        return result;
    }

    hvtest::ManualClock clock;
    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Datagram};
    End server;
    End client;
    IoResult serverResult = IoResult::WouldBlock;
    IoResult clientResult = IoResult::WouldBlock;
};

TEST_F(DtlsConnectionTest, HandshakeThenOneRecordPerReadAndWrite) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    // Before the peer has answered, a step is "try again".
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    ASSERT_TRUE(handshake()) << int(serverResult) << " " << int(clientResult);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(server->nativeHandle())),
                 "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(server->handshake(), IoResult::Ok);  // stays complete

    const std::string records[] = {"x", std::string(255, 'a'), std::string(1300, 'b')};
    for (const std::string& r : records) ASSERT_EQ(writeText(*server, r), IoResult::Ok);
    for (const std::string& r : records) {
        std::string got;
        ASSERT_EQ(readText(*client, got), IoResult::Ok);
        EXPECT_EQ(got, r);
    }
    ASSERT_EQ(writeText(*client, "back"), IoResult::Ok);
    std::string got;
    ASSERT_EQ(readText(*server, got), IoResult::Ok);
    EXPECT_EQ(got, "back");

    // Nothing waiting, no timer: "try again", without a time-out however long
    // the wait.
    clock.advanceMs(120000);
    timeval left{};
    EXPECT_FALSE(server.timer(left));
    EXPECT_EQ(readText(*server, got), IoResult::WouldBlock);
    EXPECT_EQ(got, "");

    // Nonsense arguments are refused, not passed on.
    int32_t length = 0;
    uint8_t byte = 0;
    EXPECT_EQ(server->read(&byte, length), IoResult::Error);
    EXPECT_EQ(server->write(nullptr, 5, hv::Asks::No), IoResult::Error);
    EXPECT_EQ(server->write(&byte, 0, hv::Asks::No), IoResult::Error);
}

TEST_F(DtlsConnectionTest, PeerCloseNotifyReadsAsClosed) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    ASSERT_TRUE(handshake());
    // With retry the shutdown is Ok once close_notify is out, though the
    // peer's own has not come back.
    EXPECT_EQ(client->shutdown(true), IoResult::Ok);
    EXPECT_EQ(link.server().waiting(), 1u);
    hvtest::LogCapture log;
    std::string got;
    EXPECT_EQ(readText(*server, got), IoResult::Closed);
    EXPECT_TRUE(log.contains("Received close_notify\n")) << log.text();
    // Shutting down a connection that is already released is harmless.
    EXPECT_EQ(client->shutdown(false), IoResult::Ok);
    EXPECT_EQ(client->shutdown(true), IoResult::Ok);
}

TEST_F(DtlsConnectionTest, WrongOrMissingClientCertificateFailsTheServer) {
    struct Case {
        const char* name;
        const hv::Credentials* clientId;
    } cases[] = {{"another certificate", &ids().stranger}, {"no certificate", nullptr}};
    for (const Case& c : cases) {
        hvtest::MemoryLink caseLink{hvtest::MemoryLink::Kind::Datagram};
        End s;
        End cl;
        ASSERT_NO_FATAL_FAILURE(s.build(dtlsConfig(ids().commander, ids().agent.certPem),
                                        caseLink.server().bioPair(), SslMode::Accept));
        const std::string& pinned = ids().commander.certPem;
        ASSERT_NO_FATAL_FAILURE(cl.build(c.clientId != nullptr ? dtlsConfig(*c.clientId, pinned)
                                                                : hvtest::anonymousDtlsConfig(pinned),
                                         caseLink.client().bioPair(), SslMode::Connect));
        hvtest::LogCapture log;
        IoResult serverAnswer = IoResult::WouldBlock;
        for (int i = 0; i < 50 && serverAnswer == IoResult::WouldBlock; ++i) {
            cl->handshake();
            serverAnswer = s->handshake();
        }
        EXPECT_EQ(serverAnswer, IoResult::Error) << c.name;
        // A connection whose handshake failed is released at once.
        EXPECT_EQ(s->shutdown(true), IoResult::Ok) << c.name;
        EXPECT_EQ(s->shutdown(true), IoResult::Ok) << c.name;
        ERR_clear_error();
    }
}

// The timer rule compares what is left on the retransmission timer with the
// limit when a call has to wait for the peer.
TEST_F(DtlsConnectionTest, TimerLimitOnTheTimeLeft) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    DTLSv1_set_initial_timeout_duration(client->nativeHandle(), 30000);
    {
        hvtest::LogCapture log;
        EXPECT_EQ(client->handshake(), IoResult::TimedOut);
        EXPECT_TRUE(log.contains("Connection timed out. DTLS timeout limit: 30 seconds. DTLS "
                                 "timeout: 30 seconds, 0 microseconds\n"))
            << log.text();
    }
    clock.advanceUs(1);
    timeval left{};
    ASSERT_TRUE(client.timer(left));
    EXPECT_EQ(left.tv_sec, 29);
    EXPECT_EQ(left.tv_usec, 999999);
    hvtest::LogCapture log;
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    EXPECT_EQ(log.text(), "");
}

TEST_F(DtlsConnectionTest, ExpiredTimerRetransmitsTheLastFlight) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    ASSERT_EQ(link.server().waiting(), 1u);
    link.server().dropInbound();  // the first ClientHello is lost
    const size_t sent = link.client().writesSeen();

    // Not yet due: nothing is sent again.
    clock.advanceMs(900);
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    EXPECT_EQ(link.client().writesSeen(), sent);
    // Due: the failed step resends and is still "try again".
    clock.advanceMs(200);
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    EXPECT_EQ(link.client().writesSeen(), sent + 1);
    EXPECT_EQ(link.server().waiting(), 1u);
    ASSERT_TRUE(handshake());
}

// A peer that never answers: the timer doubles with every resend until the
// time left reaches the limit.
TEST_F(DtlsConnectionTest, SilentPeerTimesOutAfterTheBackoffReachesTheLimit) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    hvtest::LogCapture log;
    IoResult result = client->handshake();
    int64_t waitedMs = 0;
    int resends = 0;
    while (result == IoResult::WouldBlock && waitedMs < 200000) {
        link.server().dropInbound();
        timeval left{};
        ASSERT_TRUE(client.timer(left));
        const int64_t ms = left.tv_sec * 1000 + left.tv_usec / 1000;
        clock.advanceMs(ms + 1);
        waitedMs += ms + 1;
        result = client->handshake();  // resends
        if (result == IoResult::WouldBlock) {
            ++resends;
            result = client->handshake();  // and waits again
        }
    }
    EXPECT_EQ(result, IoResult::TimedOut);
    EXPECT_EQ(resends, 5);  // after 1, 2, 4, 8 and 16 s the timer holds 32 s
    EXPECT_NEAR(waitedMs, 31000, 100);
    EXPECT_TRUE(log.contains("Connection timed out. DTLS timeout limit: 30 seconds. DTLS "
                             "timeout: 32 seconds, 0 microseconds\n"))
        << log.text();
}

TEST_F(DtlsConnectionTest, WantWriteIsNeverSubjectToTheTimer) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    DTLSv1_set_initial_timeout_duration(client->nativeHandle(), 60000);
    link.client().holdWrites(true);
    hvtest::LogCapture log;
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    timeval left{};
    ASSERT_TRUE(client.timer(left));  // running, with 60 s to go
    EXPECT_EQ(left.tv_sec, 60);
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    EXPECT_EQ(log.text(), "");
}

TEST_F(DtlsConnectionTest, PathQueriesAskTheBio) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    ASSERT_TRUE(handshake());
    hvtest::MemoryLink::End& bio = link.server();
    bio.mtuAnswer = 1024;
    bio.rttAnswer = 13;
    bio.originAnswer = 0x104;  // only the low byte counts
    EXPECT_EQ(server->mtu(), 1024);
    EXPECT_EQ(server->rttMs(), 13);
    EXPECT_EQ(server->origin(), 4);
    const size_t overhead = SSL_max_seal_overhead(server->nativeHandle());
    EXPECT_EQ(overhead, 37u);  // AES-128-GCM in DTLS 1.2
    EXPECT_EQ(server->payloadMtu(), 1024u - overhead);
    bio.mtuAnswer = 1472;
    EXPECT_EQ(server->payloadMtu(), 1472u - overhead);
}

TEST_F(DtlsConnectionTest, ShutdownDuringTheHandshakeReleasesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(buildPinned());
    EXPECT_EQ(client->handshake(), IoResult::WouldBlock);
    EXPECT_EQ(server->handshake(), IoResult::WouldBlock);
    const size_t sent = link.server().writesSeen();
    EXPECT_EQ(server->shutdown(true), IoResult::Ok);
    EXPECT_EQ(server->shutdown(true), IoResult::Ok);
    EXPECT_EQ(link.server().writesSeen(), sent);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
