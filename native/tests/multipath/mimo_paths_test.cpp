// Two transports on loopback, each the other's peer endpoint, on the real
// clock: keep-alive and MTU probing between them, and a real DTLS handshake
// through their MiMoBio datagram BIOs.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dtls_config.h"
#include "loopback.h"
#include "mimo_harness.h"
#include "multipath/mimo.h"
#include "test_pki.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::SslConnection;
using hv::SslContext;
using hv::SslMode;
using hv::TlsConfig;

// Two transports, each created with port 0 and no tunnel settings, rebuilt for every test; a is
// created before b, and SetUp stops at the first that fails to create.
class TwoTransports : public testing::Test {
protected:
    void SetUp() override {
        a = MiMo::create(0, TlsConfig{});
        ASSERT_NE(a, nullptr);
        b = MiMo::create(0, TlsConfig{});
        ASSERT_NE(b, nullptr);
    }

    // Each transport gets one endpoint record for the other's internal port on the mapped loopback
    // address, so each treats the other as its only peer. Both hand-overs must be Taken.
    void joinDirectly() {
        ASSERT_EQ(hvtest::handOver(
                      *a, {hvtest::endpointRecord(hvtest::mappedLoopback(b->internalPort()))}),
                  hv::HandOver::Taken);
        ASSERT_EQ(hvtest::handOver(
                      *b, {hvtest::endpointRecord(hvtest::mappedLoopback(a->internalPort()))}),
                  hv::HandOver::Taken);
    }

    // Polls both until the condition holds; false when the patience ran out.
    bool pollUntil(const std::function<bool()>& condition, const std::function<void()>& each = {}) {
        return hvtest::pollUntil({a.get(), b.get()}, condition, each);
    }

    std::unique_ptr<MiMo> a;
    std::unique_ptr<MiMo> b;
};

TEST_F(TwoTransports, ProbingFindsTheFullDatagramSizeOnLoopback) {
    joinDirectly();
    ASSERT_TRUE(pollUntil([&] {
        // Both sides must be active and have probed their first output up to 1472 before the
        // per-side checks below run.
        return a->active() && b->active() && a->output(0).endpoint.mtu == 1472 &&
               b->output(0).endpoint.mtu == 1472;
    }));
    for (MiMo* side : {a.get(), b.get()}) {
        const hv::EndpointState& path = side->output(0).endpoint;
        EXPECT_EQ(path.mtuCeiling, 1472);
        EXPECT_EQ(side->pathMtu(), 1472);
        // Strictly more than 1472 bytes received means at least one full-size probe arrived, plus
        // other traffic.
        EXPECT_GT(path.bytesReceived, 1472u);
    }
    // Once the ceiling is reached the pings slow down to keep-alives.
    ASSERT_TRUE(pollUntil([&] {
        const hv::EndpointState& path = a->output(0).endpoint;
        // 2000ll * 1000000 ns is 2 s. A next ping more than 2 s away shows the fast probing
        // interval has ended.
        return path.nextPing - hv::steadyNowNs() > 2000ll * 1000000;
    }));
    const hv::SessionStats stats = a->stats();
    EXPECT_EQ(stats.origin, 3);
    EXPECT_EQ(stats.mtu, 1472);
    EXPECT_EQ(stats.network, 0);
}

// One end of a DTLS connection over a transport's BIO.
struct DtlsEnd {
    // Both members stay empty until build runs, so the destructor can tell whether a connection
    // exists.
    std::optional<SslContext> context;
    std::optional<SslConnection> connection;
    bool done = false;
    bool failed = false;

    // Succeeds only when the context and the connection are both created and the BIO pair is then
    // marked as owned by the SSL object.
    bool build(const hvtest::Credentials& own, const std::string& pinned, hv::BioPair& bio,
               SslMode mode) {
        context = hv::SslContext::create(hvtest::dtlsConfig(own, pinned));
        if (!context) return false;
        hv::SslOptions options;
        options.mode = mode;
        connection = hv::SslConnection::create(*context, bio, options);
        return connection && bio.ownedBySsl;
    }

    // Does nothing once the end has finished or failed. A non-Ok handshake is only fatal when its
    // mapped IoResult says so; otherwise the end stays pending. The timer check runs after every
    // unfinished step.
    void step() {
        if (done || failed) return;
        int32_t raw = 0;
        if (connection->handshake(raw) == hv::TlsResult::Ok) {
            done = true;
            return;
        }
        int32_t errorClass = 0;
        if (hv::isFatal(connection->toIoResult(raw, errorClass))) failed = true;
        retransmitWhenDue();
    }

    // The DTLS layer resends a lost flight only when asked after its timer.
    void retransmitWhenDue() {
        timeval left{};
        // DTLSv1_get_timeout returns 1 while a timer runs and fills in the time left. Zero seconds
        // and zero microseconds mean the timer has expired.
        if (DTLSv1_get_timeout(connection->get(), &left) == 1 && left.tv_sec == 0 &&
            left.tv_usec == 0) {
            DTLSv1_handle_timeout(connection->get());
        }
    }

    // Clears OpenSSL's thread-local error queue so errors left by this connection do not show up
    // in a later test on the same thread.
    ~DtlsEnd() {
        if (connection) {
            int32_t raw = 0;
            connection->destroy(false, raw);
        }
        ERR_clear_error();
    }
};

class DtlsOverTransports : public TwoTransports {
protected:
    // The Ed25519 credentials are made once per suite. Each end presents its own certificate and
    // pins the other's.
    static void SetUpTestSuite() {
        commander = new hvtest::Credentials(hvtest::makeEd25519Credentials("commander"));
        agent = new hvtest::Credentials(hvtest::makeEd25519Credentials("agent"));
    }
    static void TearDownTestSuite() {
        delete commander;
        delete agent;
    }

    // Both handshakes stepped while both transports are polled.
    bool handshake() {
        // In each poll round the client steps before the server. Polling stops as soon as either
        // end fails. The result is true only if polling finished in time and both ends are done.
        return pollUntil(
                   [&] { return (server.done && client.done) || server.failed || client.failed; },
                   [&] {
                       client.step();
                       server.step();
                   }) &&
               server.done && client.done;
    }

    // Writes once, then reads the receiving end in every poll round until data arrives. On timeout
    // it returns an empty string, so the caller's comparison fails.
    std::string exchange(DtlsEnd& from, DtlsEnd& to, const std::string& message) {
        int32_t raw = 0;
        EXPECT_EQ(from.connection->write(reinterpret_cast<const uint8_t*>(message.data()),
                                         static_cast<int32_t>(message.size()), raw),
                  hv::TlsResult::Ok);
        std::string got;
        pollUntil([&] { return !got.empty(); },
                  [&] {
                      uint8_t buffer[2048];
                      int32_t length = sizeof buffer;
                      // After an Ok read, length holds the record's byte count, which must fit the
                      // 2048-byte buffer.
                      if (to.connection->read(buffer, length, raw) == hv::TlsResult::Ok) {
                          got.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
                      }
                  });
        return got;
    }

    static hvtest::Credentials* commander;
    static hvtest::Credentials* agent;
    // Declared after the transports: the connections go first, while the
    // BIO method they use still exists.
    DtlsEnd server;
    DtlsEnd client;
};

// These stay null until SetUpTestSuite runs, and tests use them only after that.
hvtest::Credentials* DtlsOverTransports::commander = nullptr;
hvtest::Credentials* DtlsOverTransports::agent = nullptr;

TEST_F(DtlsOverTransports, TheLibrarySideAcceptsAHandshakeThroughMiMoBio) {
    joinDirectly();
    ASSERT_TRUE(pollUntil([&] { return a->active() && b->active(); }));
    // The server runs on a with the commander's credentials and accepts; the client runs on b as
    // the agent and connects.
    ASSERT_TRUE(server.build(*commander, agent->certPem, a->bioPair(), SslMode::Accept));
    ASSERT_TRUE(client.build(*agent, commander->certPem, b->bioPair(), SslMode::Connect));
    ASSERT_TRUE(handshake());
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(server.connection->get())),
                 "ECDHE-ECDSA-AES128-GCM-SHA256");

    EXPECT_EQ(exchange(client, server, "ls -la\r"), "ls -la\r");
    // A record whose datagram fits the path's first MTU of 1,024 bytes.
    const std::string large(900, 'x');
    EXPECT_EQ(exchange(server, client, large), large);
    // The 900-byte payload left through a, so a's sent-byte count must exceed it.
    EXPECT_GT(a->stats().sentBytes, 900u);
}

TEST_F(DtlsOverTransports, AFirstFlightThatArrivesBeforeTheSessionIsKept) {
    joinDirectly();
    ASSERT_TRUE(pollUntil([&] { return a->active() && b->active(); }));
    // The agent's side starts first: its first flight waits in the stash
    // while the transport goes on answering pings.
    ASSERT_TRUE(client.build(*agent, commander->certPem, b->bioPair(), SslMode::Connect));
    // A single step sends the client's first flight through b while a has no SSL connection yet,
    // so a keeps the datagrams in its stash.
    client.step();
    ASSERT_TRUE(pollUntil([&] { return a->stashLength() > 0; }));
    const uint64_t receivedBefore = a->output(0).endpoint.bytesReceived;
    // a's received-byte count must still grow, which shows pings keep being handled while the
    // stash is held.
    ASSERT_TRUE(pollUntil([&] { return a->output(0).endpoint.bytesReceived > receivedBefore; }));
    EXPECT_GT(a->stashLength(), 0);

    // The server is built only after that, so the handshake can complete only if the stashed
    // flight is read first.
    ASSERT_TRUE(server.build(*commander, agent->certPem, a->bioPair(), SslMode::Accept));
    ASSERT_TRUE(handshake());
    EXPECT_EQ(exchange(client, server, "hello"), "hello");
}

}  // namespace
