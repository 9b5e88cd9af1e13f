/*
 * Builds the TLS library context that connections are made from by taking a TlsConfig through a
 * fixed order of steps: method, optional host check, cipher list, signature preferences, early
 * data, peer verification, the pinned trust anchor and, when present, own certificate and key. A
 * step that fails logs the queued library errors and a line naming it, and the partly built
 * context is freed on return. Both create and the destructor clear the thread's error queue
 * afterwards. PEM texts are read through memory BIOs laid over the config's strings.
 */
#include "tls/ssl_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iterator>
#include <utility>

#include "base/log.h"
#include "base/programming_error.h"
#include "tls/ssl_errors.h"

namespace hv {

namespace {

// Signature schemes accepted from the peer, most preferred first.
constexpr uint16_t kVerifyAlgorithms[] = {
    SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_RSA_PSS_RSAE_SHA256, SSL_SIGN_RSA_PKCS1_SHA256,
    SSL_SIGN_ECDSA_SECP384R1_SHA384, SSL_SIGN_RSA_PSS_RSAE_SHA384, SSL_SIGN_RSA_PKCS1_SHA384,
    SSL_SIGN_RSA_PSS_RSAE_SHA512,    SSL_SIGN_RSA_PKCS1_SHA512,    SSL_SIGN_ED25519,
};

// BIO_new_mem_buf with length -1 takes the text up to its first NUL and reads the string's storage
// without copying it, so the string must outlive the BIO; each caller keeps both in one scope.
bssl::UniquePtr<BIO> memoryBio(const std::string& text) {
    return bssl::UniquePtr<BIO>(BIO_new_mem_buf(text.c_str(), -1));
}

// The certificate in a PEM text, or nullptr after logging why.
bssl::UniquePtr<X509> readCertificate(const std::string& pem) {
    bssl::UniquePtr<BIO> bio = memoryBio(pem);
    if (!bio) {
        logMessage("Could not create bio for PEM cert");
        return nullptr;
    }
    // Only the first certificate in the text is read; any further blocks are ignored.
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) logMessage("Could not read X509 from PEM bio");
    return cert;
}

// The new parameter set carries only the host; set1 copies it into the context, so the local one
// is freed at return, and chain checks then also require the peer certificate to match this host.
bool setPeerHost(SSL_CTX* context, const std::string& host) {
    bssl::UniquePtr<X509_VERIFY_PARAM> param(X509_VERIFY_PARAM_new());
    if (!param) {
        logMessage("Could not create X509_VERIFY_PARAM");
        return false;
    }
    if (X509_VERIFY_PARAM_set1_host(param.get(), host.data(), host.size()) != 1 ||
        SSL_CTX_set1_param(context, param.get()) != 1) {
        logMessage("Could not run X509_VERIFY_PARAM_set1_host");
        return false;
    }
    return true;
}

bool addTrustAnchor(SSL_CTX* context, const std::string& pem) {
    // An empty or unreadable peerCertPem ends here, which fails the whole context.
    bssl::UniquePtr<X509> cert = readCertificate(pem);
    if (!cert) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) {
        logMessage("Could not retrieve X509_STORE");
        return false;
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
        logMessage("Could not add peer cert");
        return false;
    }
    return true;
}

bool useCertificate(SSL_CTX* context, const std::string& pem) {
    bssl::UniquePtr<X509> cert = readCertificate(pem);
    if (!cert) return false;
    if (SSL_CTX_use_certificate(context, cert.get()) != 1) {
        logMessage("Could not use certificate");
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The context configured from config, or nullptr after log lines that end
// with the one naming the field that failed.
bssl::UniquePtr<SSL_CTX> configuredContext(const TlsConfig& config) {
    const SSL_METHOD* method = nullptr;
    switch (config.method) {
        case SslMethod::Dtls: method = DTLS_method(); break;
        case SslMethod::Tls: method = TLS_method(); break;
        default: programmingError("Unhandled ssl method");
    }

    // owned frees the context on every early return below; context is only a borrowed alias for
    // the calls.
    bssl::UniquePtr<SSL_CTX> owned(SSL_CTX_new(method));
    SSL_CTX* context = owned.get();
    if (context == nullptr) {
        logSslErrors();
        logMessage("Could not create OpenSSL CTX");
        return nullptr;
    }

    // An empty peerHost skips the host check; any other value must match the peer's certificate.
    if (!config.peerHost.empty() && !setPeerHost(context, config.peerHost)) {
        logSslErrors();
        logMessage("Could not set peer host name to: %s", config.peerHost.c_str());
        return nullptr;
    }

    if (SSL_CTX_set_cipher_list(context, config.cipherList.c_str()) == 0) {
        logSslErrors();
        logMessage("Could not set cipher list in OpenSSL to: %s", config.cipherList.c_str());
        return nullptr;
    }

    // Only these nine schemes are accepted for the peer's signatures, advertised in the listed
    // order.
    if (SSL_CTX_set_verify_algorithm_prefs(context, kVerifyAlgorithms,
                                           std::size(kVerifyAlgorithms)) == 0) {
        logSslErrors();
        logMessage("Could not set preferred signature verification algorithms in OpenSSL");
        return nullptr;
    }

    SSL_CTX_set_early_data_enabled(context, 1);

    // The peer's certificate is always checked against the one pinned
    // certificate. A server also insists on getting one: a client without a
    // certificate must not pass for the pinned agent. Clients ignore the
    // second flag.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &SslContext::verifyCallback);

    if (!addTrustAnchor(context, config.peerCertPem)) {
        logSslErrors();
        logMessage("Could not load peer certificate: %s", logExcerpt(config.peerCertPem).c_str());
        return nullptr;
    }

    // Without own credentials the context is complete here and offers no certificate of its own.
    if (!config.certAndKey) return owned;

    // The certificate must be installed before the key, because loadPrivateKey checks the key
    // against it.
    if (!useCertificate(context, config.certAndKey->certPem)) {
        logSslErrors();
        logMessage("Could not load cert: %s", logExcerpt(config.certAndKey->certPem).c_str());
        return nullptr;
    }

    if (SslContext::loadPrivateKey(context, config.certAndKey->keyPem) != TlsResult::Ok) {
        logSslErrors();
        // Never the key itself: the log is a plain file.
        logMessage("Could not load private key");
        return nullptr;
    }
    return owned;
}

}  // namespace

std::optional<SslContext> SslContext::create(const TlsConfig& config) {
    bssl::UniquePtr<SSL_CTX> context = configuredContext(config);
    // configuredContext has already freed what it made and logged why; only the error queue is
    // left to clear.
    if (!context) {
        // As when a context is released: no error of this attempt stays
        // queued for the thread's next TLS call.
        ERR_clear_error();
        return std::nullopt;
    }
    return SslContext(std::move(context));
}

SslContext::~SslContext() {
    if (!m_sslCTX) return;  // moved away
    // Reset before clearing, so errors queued while the context is freed are dropped too.
    m_sslCTX.reset();
    ERR_clear_error();
}

SSL_CTX* SslContext::get() const {
    if (!m_sslCTX) programmingError("m_sslCTX is nullptr");
    return m_sslCTX.get();
}

// Called by the library for each certificate of the peer's chain, with preverify nonzero when that
// certificate has passed so far. A nonzero verdict is returned unchanged; a zero one is logged
// with a dump of the certificate and returned as 0, so verification still fails.
int SslContext::verifyCallback(int preverify, X509_STORE_CTX* store) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const int code = X509_STORE_CTX_get_error(store);
    if (code != 0)
        logMessage("OpenSSL X509 verification error: %s", X509_verify_cert_error_string(code));
    if (preverify != 0) return preverify;

    bssl::UniquePtr<BIO> printed(BIO_new(BIO_s_mem()));
    const uint8_t* text = nullptr;
    size_t textLength = 0;
    // BIO_mem_contents points into the BIO without a terminating NUL, hence %.*s with an explicit
    // length; when printing fails, text stays null and an empty dump is logged.
    if (printed && cert != nullptr && X509_print(printed.get(), cert) == 1) {
        BIO_mem_contents(printed.get(), &text, &textLength);
    }
    logMessage("Preverify status: %i at depth %i\n%.*s", 0, depth, static_cast<int>(textLength),
               text != nullptr ? reinterpret_cast<const char*>(text) : "");
    return 0;
}

// The certificate must already be in the context: SSL_CTX_check_private_key compares the key
// against it and fails without one.
TlsResult SslContext::loadPrivateKey(SSL_CTX* context, const std::string& pem) {
    bssl::UniquePtr<BIO> bio = memoryBio(pem);
    if (!bio) {
        logMessage("Could not create bio for PEM private key");
        return TlsResult::Failed;
    }
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        logMessage("Could not read private key from PEM bio");
        return TlsResult::Failed;
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        logMessage("Could not use private key");
        return TlsResult::Failed;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        logMessage("Could not check private key");
        return TlsResult::Failed;
    }
    return TlsResult::Ok;
}

}  // namespace hv
