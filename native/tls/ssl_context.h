// One TLS-library context configured from a TlsConfig: method, cipher list,
// the peer's certificate as the only trust anchor, an optional host check and
// optional own credentials. Lives on one network thread and must outlive
// every SslConnection made from it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tls/tls_config.h"
#include "tls/tls_result.h"

namespace hv {

class SslContext {
public:
    // Nothing after log lines naming the failure; whatever was made is
    // released again.
    static std::optional<SslContext> create(const TlsConfig& config);
    // Clears the calling thread's TLS error queue once the context is gone.
    ~SslContext();
    SslContext(SslContext&&) noexcept = default;
    SslContext& operator=(SslContext&&) noexcept = default;
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    // The context; stops the process when there is none.
    SSL_CTX* get() const;

    // Logs the TLS library's verdict on a peer certificate; never changes it.
    static int verifyCallback(int preverify, X509_STORE_CTX* store);
    // Ok when the key was installed and matches the certificate.
    static TlsResult loadPrivateKey(SSL_CTX* context, const std::string& pem);

private:
    explicit SslContext(bssl::UniquePtr<SSL_CTX> context) : m_sslCTX(std::move(context)) {}

    bssl::UniquePtr<SSL_CTX> m_sslCTX;
};

}  // namespace hv
