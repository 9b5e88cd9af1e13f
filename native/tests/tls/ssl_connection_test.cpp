#include "tls/ssl_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dtls_config.h"
#include "log_capture.h"
#include "memory_link.h"
#include "test_pki.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"

namespace {

using hv::IoResult;
using hv::SslConnection;
using hv::SslContext;
using hv::SslMode;
using hv::SslOptions;
using hv::TlsConfig;
using hvtest::anonymousDtlsConfig;
using hvtest::dtlsConfig;

bool contains(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

class Credentials : public testing::Test {
protected:
    static void SetUpTestSuite() {
        agent = new hvtest::Credentials(hvtest::makeEd25519Credentials("agent"));
        commander = new hvtest::Credentials(hvtest::makeEd25519Credentials("commander"));
        stranger = new hvtest::Credentials(hvtest::makeEd25519Credentials("stranger"));
        ASSERT_FALSE(agent->certPem.empty());
        ASSERT_FALSE(commander->certPem.empty());
        ASSERT_FALSE(stranger->certPem.empty());
    }
    static void TearDownTestSuite() {
        delete agent;
        delete commander;
        delete stranger;
    }

    static hvtest::Credentials* agent;
    static hvtest::Credentials* commander;
    static hvtest::Credentials* stranger;
};

hvtest::Credentials* Credentials::agent = nullptr;
hvtest::Credentials* Credentials::commander = nullptr;
hvtest::Credentials* Credentials::stranger = nullptr;

class SslContextConfig : public Credentials {};

TEST_F(SslContextConfig, EmptyPeerCertificateIsRefused) {
    hvtest::LogCapture log;
    const std::optional<SslContext> context = SslContext::create(dtlsConfig(*commander, ""));
    const std::string lines = log.take();
    EXPECT_FALSE(context);
    const size_t reason = lines.find("Could not read X509 from PEM bio\n");
    const size_t summary = lines.find("Could not load peer certificate: 0 bytes beginning \"\"\n");
    ASSERT_NE(reason, std::string::npos) << lines;
    ASSERT_NE(summary, std::string::npos) << lines;
    EXPECT_LT(reason, summary);
}

TEST_F(SslContextConfig, WithoutOwnCredentialsSucceeds) {
    const std::optional<SslContext> context =
        SslContext::create(anonymousDtlsConfig(agent->certPem));
    ASSERT_TRUE(context);
    EXPECT_NE(context->get(), nullptr);
}

TEST_F(SslContextConfig, KeyProblemsAreLoggedWithoutTheKey) {
    struct Case {
        std::string keyPem;
        const char* reason;
    };
    const std::string garbage =
        "-----BEGIN PRIVATE KEY-----\nTUlJQ0lqQU5CZ2txaGtpRzl3MEJBUUVGQUFPQ0FnOEFNSUlDQ2dLQ0FnRUF\n"
        "-----END PRIVATE KEY-----\n";
    const Case cases[] = {
        // The TLS library already refuses a key that is not the certificate's
        // when it is installed.
        {stranger->keyPem, "Could not use private key\n"},
        {garbage, "Could not read private key from PEM bio\n"},
        {"", "Could not read private key from PEM bio\n"},
    };
    for (const Case& c : cases) {
        TlsConfig config = dtlsConfig(*commander, agent->certPem);
        config.certAndKey->keyPem = c.keyPem;
        hvtest::LogCapture log;
        const std::optional<SslContext> context = SslContext::create(config);
        const std::string lines = log.take();
        EXPECT_FALSE(context);
        EXPECT_TRUE(contains(lines, c.reason)) << lines;
        EXPECT_TRUE(contains(lines, "Could not load private key\n")) << lines;
        EXPECT_FALSE(contains(lines, "PRIVATE KEY-----")) << lines;
        if (!c.keyPem.empty()) {
            // No line of the key's body either.
            const size_t bodyStart = c.keyPem.find('\n') + 1;
            const std::string firstBodyLine =
                c.keyPem.substr(bodyStart, c.keyPem.find('\n', bodyStart) - bodyStart);
            EXPECT_FALSE(contains(lines, firstBodyLine)) << lines;
        }
    }
}

TEST_F(SslContextConfig, FieldFailuresNameTheField) {
    struct Case {
        const char* name;
        void (*edit)(TlsConfig&);
        std::string expected;
    };
    const Case cases[] = {
        {"cipher list", [](TlsConfig& c) { c.cipherList = "NO-SUCH-CIPHER"; },
         "Could not set cipher list in OpenSSL to: NO-SUCH-CIPHER\n"},
        {"own certificate", [](TlsConfig& c) { c.certAndKey->certPem = "not a certificate"; },
         "Could not read X509 from PEM bio\n"},
        {"own certificate summary",
         [](TlsConfig& c) { c.certAndKey->certPem = "not a certificate"; },
         "Could not load cert: 17 bytes beginning \"not a certificat\"\n"},
        {"peer certificate", [](TlsConfig& c) { c.peerCertPem = "garbage"; },
         "Could not load peer certificate: 7 bytes beginning \"garbage\"\n"},
        // A caller's certificate of any size makes one short line: its
        // length and a prefix, never the text.
        {"huge peer certificate",
         [](TlsConfig& c) { c.peerCertPem = "\"quoted\"\n" + std::string(3 << 20, 'A'); },
         "Could not load peer certificate: 3145737 bytes beginning \"?quoted??AAAAAAA\"\n"},
    };
    for (const Case& c : cases) {
        TlsConfig config = dtlsConfig(*commander, agent->certPem);
        c.edit(config);
        hvtest::LogCapture log;
        const std::optional<SslContext> context = SslContext::create(config);
        const std::string lines = log.take();
        EXPECT_FALSE(context) << c.name;
        EXPECT_TRUE(contains(lines, c.expected)) << c.name << ":\n" << lines;
    }
}

TEST_F(SslContextConfig, HostCheckIsAccepted) {
    TlsConfig config = anonymousDtlsConfig(agent->certPem);
    config.peerHost = "relay.example";
    EXPECT_TRUE(SslContext::create(config));
}

// A DTLS server connection as the session makes it and a client as the
// agent would, over an in-memory datagram link.
class DtlsHandshake : public Credentials {
protected:
    struct Side {
        std::optional<SslContext> context;
        std::optional<SslConnection> connection;
        IoResult result = IoResult::WouldBlock;
        bool done = false;
        int32_t lastErrorClass = -1;

        bool build(const TlsConfig& config, hv::BioPair& bio, SslMode mode) {
            context = SslContext::create(config);
            if (!context) return false;
            SslOptions options;
            options.mode = mode;
            connection = SslConnection::create(*context, bio, options);
            return connection && bio.ownedBySsl;
        }
        void step() {
            if (done || hv::isFatal(result)) return;
            int32_t raw = 0;
            if (connection->handshake(raw) == hv::TlsResult::Ok) {
                result = IoResult::Ok;
                done = true;
                return;
            }
            result = connection->toIoResult(raw, lastErrorClass);
        }
        ~Side() {
            if (connection) {
                int32_t raw = 0;
                connection->destroy(false, raw);
            }
        }
    };

    // Steps both ends until both are done or one fails.
    void handshake() {
        for (int i = 0; i < 100 && !(client.done && server.done); ++i) {
            client.step();
            server.step();
            if (hv::isFatal(client.result) || hv::isFatal(server.result)) break;
        }
    }

    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Datagram};
    Side server;
    Side client;
};

TEST_F(DtlsHandshake, PinnedPeersCompleteAndExchangeRecords) {
    ASSERT_TRUE(server.build(dtlsConfig(*commander, agent->certPem), link.server().bioPair(),
                             SslMode::Accept));
    ASSERT_TRUE(client.build(dtlsConfig(*agent, commander->certPem), link.client().bioPair(),
                             SslMode::Connect));

    // A step that has to wait for the peer is "try again".
    client.step();
    EXPECT_EQ(client.result, IoResult::WouldBlock);
    EXPECT_EQ(client.lastErrorClass, SSL_ERROR_WANT_READ);

    handshake();
    ASSERT_TRUE(server.done) << static_cast<int>(server.result);
    ASSERT_TRUE(client.done) << static_cast<int>(client.result);
    SslConnection& s = *server.connection;
    SslConnection& c = *client.connection;
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(s.get())),
                 "ECDHE-ECDSA-AES128-GCM-SHA256");
    bssl::UniquePtr<X509> seenByServer(SSL_get_peer_certificate(s.get()));
    ASSERT_NE(seenByServer, nullptr);

    // Each write is one record and each read returns one.
    int32_t raw = 0;
    const std::string records[] = {"a", std::string(300, 'b'), std::string(1000, 'c')};
    for (const std::string& record : records) {
        ASSERT_EQ(c.write(reinterpret_cast<const uint8_t*>(record.data()),
                          static_cast<int32_t>(record.size()), raw),
                  hv::TlsResult::Ok);
    }
    for (const std::string& record : records) {
        uint8_t buffer[2048];
        int32_t length = sizeof buffer;
        ASSERT_EQ(s.read(buffer, length, raw), hv::TlsResult::Ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)),
                  record);
    }
    uint8_t buffer[2048];
    int32_t length = sizeof buffer;
    ASSERT_EQ(s.read(buffer, length, raw), hv::TlsResult::Failed);
    int32_t errorClass = 0;
    EXPECT_EQ(s.toIoResult(raw, errorClass), IoResult::WouldBlock);

    // The server closes: with retry the object is kept until the peer's
    // close_notify arrives; the peer reads the close as Closed.
    EXPECT_EQ(s.destroy(true, raw), hv::SslShutdown::InProgress);
    EXPECT_EQ(raw, 0);
    EXPECT_NO_FATAL_FAILURE(s.get());
    {
        hvtest::LogCapture log;
        length = sizeof buffer;
        ASSERT_EQ(c.read(buffer, length, raw), hv::TlsResult::Failed);
        EXPECT_EQ(c.toIoResult(raw, errorClass), IoResult::Closed);
        EXPECT_EQ(errorClass, SSL_ERROR_ZERO_RETURN);
        EXPECT_TRUE(contains(log.take(), "Received close_notify\n"));
    }
    EXPECT_EQ(s.destroy(false, raw), hv::SslShutdown::Done);
    EXPECT_EQ(s.destroy(false, raw), hv::SslShutdown::Done);  // nothing left: at once
    EXPECT_EQ(s.toIoResult(-1, errorClass), IoResult::Error);
}

TEST_F(DtlsHandshake, ClientWithAnotherCertificateIsRefused) {
    ASSERT_TRUE(server.build(dtlsConfig(*commander, agent->certPem), link.server().bioPair(),
                             SslMode::Accept));
    ASSERT_TRUE(client.build(dtlsConfig(*stranger, commander->certPem), link.client().bioPair(),
                             SslMode::Connect));
    hvtest::LogCapture log;
    handshake();
    const std::string lines = log.take();
    EXPECT_FALSE(server.done);
    EXPECT_EQ(server.result, IoResult::Error);
    EXPECT_TRUE(contains(lines, "OpenSSL X509 verification error: ")) << lines;
    EXPECT_TRUE(contains(lines, "Preverify status: 0 at depth 0\n")) << lines;
    EXPECT_TRUE(contains(lines, "Subject: CN=stranger")) << lines;
}

TEST_F(DtlsHandshake, ClientWithoutCertificateIsRefused) {
    ASSERT_TRUE(server.build(dtlsConfig(*commander, agent->certPem), link.server().bioPair(),
                             SslMode::Accept));
    ASSERT_TRUE(client.build(anonymousDtlsConfig(commander->certPem), link.client().bioPair(),
                             SslMode::Connect));
    hvtest::LogCapture log;
    handshake();
    const std::string lines = log.take();
    EXPECT_FALSE(server.done);
    EXPECT_EQ(server.result, IoResult::Error);
    EXPECT_TRUE(contains(lines, "PEER_DID_NOT_RETURN_A_CERTIFICATE")) << lines;
}

TEST_F(DtlsHandshake, ServerWithAnotherCertificateIsRefusedByTheClient) {
    ASSERT_TRUE(server.build(dtlsConfig(*stranger, agent->certPem), link.server().bioPair(),
                             SslMode::Accept));
    ASSERT_TRUE(client.build(dtlsConfig(*agent, commander->certPem), link.client().bioPair(),
                             SslMode::Connect));
    hvtest::LogCapture log;
    handshake();
    const std::string lines = log.take();
    EXPECT_FALSE(client.done);
    EXPECT_EQ(client.result, IoResult::Error);
    EXPECT_FALSE(server.done);
    EXPECT_TRUE(contains(lines, "OpenSSL X509 verification error: ")) << lines;
}

void buildAndDropWithoutDestroy() {
    hvtest::Credentials own = hvtest::makeEd25519Credentials("x");
    std::optional<SslContext> context = SslContext::create(dtlsConfig(own, own.certPem));
    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Datagram};
    std::optional<SslConnection> connection =
        SslConnection::create(*context, link.server().bioPair(), SslOptions{});
}

TEST(SslConnectionDeathTest, DestroyNeverCalledStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(buildAndDropWithoutDestroy(), "");
}

}  // namespace
