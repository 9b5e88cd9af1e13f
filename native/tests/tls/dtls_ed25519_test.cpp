// The TLS library serves what sessions need: DTLS 1.2 between two endpoints
// that identify with the library's own Ed25519 credentials and pin each
// other's certificate as the only trust anchor.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "tls/credentials.h"

namespace {

bssl::UniquePtr<X509> parseCert(const std::string& pem) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<ptrdiff_t>(pem.size())));
    return bssl::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bssl::UniquePtr<EVP_PKEY> parseKey(const std::string& pem) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<ptrdiff_t>(pem.size())));
    return bssl::UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bssl::UniquePtr<SSL_CTX> makeContext(const hv::Credentials& own, const std::string& pinnedPem) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(DTLS_method()));
    if (!ctx) return nullptr;
    bssl::UniquePtr<X509> cert = parseCert(own.certPem);
    bssl::UniquePtr<EVP_PKEY> key = parseKey(own.keyPem);
    bssl::UniquePtr<X509> pinned = parseCert(pinnedPem);
    if (!cert || !key || !pinned) return nullptr;
    X509_STORE* store = X509_STORE_new();
    if (!store || !X509_STORE_add_cert(store, pinned.get())) return nullptr;
    SSL_CTX_set_cert_store(ctx.get(), store);
    static const uint16_t kEd25519[] = {SSL_SIGN_ED25519};
    if (!SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION) ||
        !SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256") ||
        !SSL_CTX_use_certificate(ctx.get(), cert.get()) ||
        !SSL_CTX_use_PrivateKey(ctx.get(), key.get()) ||
        !SSL_CTX_set_verify_algorithm_prefs(ctx.get(), kEd25519, 1) ||
        !SSL_CTX_set_signing_algorithm_prefs(ctx.get(), kEd25519, 1))
        return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

struct Pair {
    bssl::UniquePtr<SSL_CTX> serverCtx;
    bssl::UniquePtr<SSL_CTX> clientCtx;
    bssl::UniquePtr<SSL> server;
    bssl::UniquePtr<SSL> client;

    Pair(const hv::Credentials& serverId, const std::string& serverPins,
         const hv::Credentials& clientId, const std::string& clientPins)
        : serverCtx(makeContext(serverId, serverPins)), clientCtx(makeContext(clientId, clientPins)) {
        if (!serverCtx || !clientCtx) return;
        server.reset(SSL_new(serverCtx.get()));
        client.reset(SSL_new(clientCtx.get()));
        BIO* serverBio = nullptr;
        BIO* clientBio = nullptr;
        if (!server || !client || !BIO_new_bio_pair(&serverBio, 0, &clientBio, 0)) return;
        SSL_set_bio(server.get(), serverBio, serverBio);
        SSL_set_bio(client.get(), clientBio, clientBio);
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(client.get());
    }
    bool ready() const { return server && client; }

    // Steps both sides in turn until both are done or one fails for good.
    bool handshake() {
        bool serverDone = false;
        bool clientDone = false;
        for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
            if (!clientDone && !step(client.get(), clientDone)) return false;
            if (!serverDone && !step(server.get(), serverDone)) return false;
        }
        return serverDone && clientDone;
    }

    static bool step(SSL* ssl, bool& done) {
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) {
            done = true;
            return true;
        }
        int error = SSL_get_error(ssl, rc);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
};

bool sendAndReceive(SSL* from, SSL* to, const std::string& message) {
    if (SSL_write(from, message.data(), static_cast<int>(message.size())) !=
        static_cast<int>(message.size()))
        return false;
    char buffer[512] = {};
    int got = SSL_read(to, buffer, sizeof buffer);
    return got > 0 && std::string(buffer, static_cast<size_t>(got)) == message;
}

class DtlsEd25519 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(hv::createCredentials(server), hv::TlsResult::Ok);
        ASSERT_EQ(hv::createCredentials(client), hv::TlsResult::Ok);
        ASSERT_EQ(hv::createCredentials(stranger), hv::TlsResult::Ok);
    }
    void TearDown() override { ERR_clear_error(); }
    hv::Credentials server;
    hv::Credentials client;
    hv::Credentials stranger;
};

TEST_F(DtlsEd25519, PinnedPeersCompleteTheHandshakeAndExchangeData) {
    Pair pair(server, client.certPem, client, server.certPem);
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(pair.handshake());

    EXPECT_EQ(SSL_version(pair.server.get()), DTLS1_2_VERSION);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(pair.server.get());
    ASSERT_NE(cipher, nullptr);
    EXPECT_STREQ(SSL_CIPHER_get_name(cipher), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(SSL_get_peer_signature_algorithm(pair.client.get()), SSL_SIGN_ED25519);
    EXPECT_EQ(SSL_get_verify_result(pair.server.get()), X509_V_OK);
    EXPECT_EQ(SSL_get_verify_result(pair.client.get()), X509_V_OK);

    EXPECT_TRUE(sendAndReceive(pair.client.get(), pair.server.get(), "from the client"));
    EXPECT_TRUE(sendAndReceive(pair.server.get(), pair.client.get(), "from the server"));
}

TEST_F(DtlsEd25519, WrongPinnedCertificateFailsTheHandshake) {
    struct Case {
        const char* who;
        bool clientPinsStranger;
    } cases[] = {{"client pins another certificate", true},
                 {"server pins another certificate", false}};
    for (const Case& c : cases) {
        Pair pair(server, c.clientPinsStranger ? client.certPem : stranger.certPem, client,
                  c.clientPinsStranger ? stranger.certPem : server.certPem);
        ASSERT_TRUE(pair.ready()) << c.who;
        EXPECT_FALSE(pair.handshake()) << c.who;
        SSL* verifier = c.clientPinsStranger ? pair.client.get() : pair.server.get();
        EXPECT_NE(SSL_get_verify_result(verifier), X509_V_OK) << c.who;
        ERR_clear_error();
    }
}

}  // namespace
