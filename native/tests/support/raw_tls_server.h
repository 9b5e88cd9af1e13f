// A plain TLS server made directly with the TLS library, without the
// library's wrappers: the far end of a TLS connection in tests. It asks for no
// client certificate.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "test_pki.h"

namespace hvtest {

class RawTlsServer {
public:
    // Serves over bio, which it takes over. False when the credentials do
    // not load.
    bool start(const Credentials& own, BIO* bio) {
        m_context.reset(SSL_CTX_new(TLS_method()));
        if (!m_context) return false;
        bssl::UniquePtr<BIO> certBio(
            BIO_new_mem_buf(own.certPem.data(), static_cast<int>(own.certPem.size())));
        bssl::UniquePtr<BIO> keyBio(
            BIO_new_mem_buf(own.keyPem.data(), static_cast<int>(own.keyPem.size())));
        bssl::UniquePtr<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        bssl::UniquePtr<EVP_PKEY> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (!cert || !key || SSL_CTX_use_certificate(m_context.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(m_context.get(), key.get()) != 1) {
            return false;
        }
        m_ssl.reset(SSL_new(m_context.get()));
        if (!m_ssl) return false;
        SSL_set_bio(m_ssl.get(), bio, bio);
        SSL_set_accept_state(m_ssl.get());
        return true;
    }

    // 1 when the handshake is complete, 0 to try again, -1 on failure.
    int step() {
        const int result = SSL_do_handshake(m_ssl.get());
        if (result == 1) return 1;
        const int error = SSL_get_error(m_ssl.get(), result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

    // One record's data; empty when none is there yet.
    std::string read() {
        char buffer[16384];
        const int result = SSL_read(m_ssl.get(), buffer, sizeof buffer);
        return result > 0 ? std::string(buffer, static_cast<size_t>(result)) : std::string();
    }

    bool write(const std::string& data) {
        return SSL_write(m_ssl.get(), data.data(), static_cast<int>(data.size())) ==
               static_cast<int>(data.size());
    }

    SSL* ssl() { return m_ssl.get(); }

private:
    bssl::UniquePtr<SSL_CTX> m_context;
    bssl::UniquePtr<SSL> m_ssl;
};

}  // namespace hvtest
