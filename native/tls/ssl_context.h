// One TLS-library context configured from a TlsConfig: method, cipher list,
// the peer's certificate as the only trust anchor, an optional host check and
// optional own credentials. Lives on one network thread and must outlive
// every SslConnection made from it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "tls/tls_config.h"

namespace hv {

class SslContext {
public:
    // error is 0 on success, 1 after log lines naming the failure. A failed
    // context owns whatever it created and is destroyed normally.
    SslContext(const TlsConfig& config, uint32_t& error);
    ~SslContext();
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    // The context; stops the process when there is none.
    SSL_CTX* get() const;

    // Logs the TLS library's verdict on a peer certificate; never changes it.
    static int verifyCallback(int preverify, X509_STORE_CTX* store);
    // 1 when the key was installed and matches the certificate, else 0.
    static int loadPrivateKey(SSL_CTX* context, const std::string& pem);

private:
    bssl::UniquePtr<SSL_CTX> m_sslCTX;
};

}  // namespace hv
