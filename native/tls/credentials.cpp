/*
 * Makes a fresh Ed25519 identity: a random key pair, a self-signed version 1 certificate valid 100
 * days either side of now, and both as PEM text in a Credentials. makeSelfSignedCertificate builds
 * and verifies the certificate, and writePem renders one object through a memory BIO into a
 * string. The raw private key bytes are wiped as soon as the key objects exist, and Credentials
 * wipes its key text on destruction. Every failure logs its step and returns Failed, and out gains
 * its text only on success.
 */
#include "tls/credentials.h"

#include <openssl/bio.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <new>

#include "base/log.h"
#include "tls/ssl_errors.h"

namespace hv {

namespace {

// 100 days either side of the moment the certificate is made.
constexpr long kValiditySeconds = 8640000;

// Logs the step's own line and "Could not create X509" on failure.
bssl::UniquePtr<X509> makeSelfSignedCertificate(EVP_PKEY* publicKey, EVP_PKEY* privateKey) {
    // The lambda yields an empty pointer, so each failing step can return its result directly.
    auto fail = [](const char* line) {
        logMessage("%s", line);
        logMessage("Could not create X509");
        return bssl::UniquePtr<X509>();
    };

    bssl::UniquePtr<X509> cert(X509_new());
    if (!cert) return fail("Could not allocate using X509_new()");
    // No version is written: the certificate is version 1, without extensions.
    if (!ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1))
        return fail("Could not set serial number on x509 cert");
    // Both bounds are offsets from the same instant: notBefore is now minus 8,640,000 s and
    // notAfter is now plus 8,640,000 s, which is 100 × 86,400 s each way.
    time_t now = time(nullptr);
    if (!X509_time_adj(X509_getm_notBefore(cert.get()), -kValiditySeconds, &now) ||
        !X509_time_adj(X509_getm_notAfter(cert.get()), kValiditySeconds, &now))
        return fail("Could not set valid time on x509 cert");
    // The certificate carries the public key; the private key is used only to sign it below.
    if (!X509_set_pubkey(cert.get(), publicKey))
        return fail("Failed to set public key on x509 cert");

    bssl::UniquePtr<EVP_MD_CTX> mdCtx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: no digest.
    if (!mdCtx || !EVP_DigestSignInit(mdCtx.get(), nullptr, nullptr, nullptr, privateKey))
        return fail("Failed to run EVP_DigestSignInit");
    // A result of zero or less counts as a failed signature.
    if (X509_sign_ctx(cert.get(), mdCtx.get()) <= 0) return fail("Failed to sign x509 cert");
    // The fresh signature is checked against the public key before the certificate is returned.
    if (X509_verify(cert.get(), publicKey) != 1) return fail("Failed to verify x509 cert");
    if (!EVP_MD_CTX_cleanup(mdCtx.get())) return fail("Failed to cleanup mdCtx");
    return cert;
}

// Writes one PEM text through a memory buffer into out. Logs the step's own
// line on failure.
template <typename Write>
bool writePem(Write&& write, const char* writeFailure, std::string& out) {
    // A memory BIO gathers the PEM text that write produces.
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        logMessage("Failed to create bio");
        return false;
    }
    if (!write(bio.get())) {
        logMessage("%s", writeFailure);
        return false;
    }
    const uint8_t* contents = nullptr;
    size_t length = 0;
    // contents points into the BIO's own buffer, which is freed with bio, so it is copied into out
    // before returning.
    if (!BIO_mem_contents(bio.get(), &contents, &length) || contents == nullptr) {
        logMessage("Could not get ptr to BIO");
        return false;
    }
    // Running out of memory while copying becomes a logged false instead of an exception.
    try {
        out.assign(reinterpret_cast<const char*>(contents), length);
    } catch (const std::bad_alloc&) {
        logMessage("Could not allocate memory for PEM");
        return false;
    }
    return true;
}

}  // namespace

// The key text's bytes are overwritten before the string releases them.
Credentials::~Credentials() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }

TlsResult createCredentials(Credentials& out) {
    uint8_t publicKey[ED25519_PUBLIC_KEY_LEN];
    uint8_t privateKey[ED25519_PRIVATE_KEY_LEN];  // the 32-byte seed, then the public key
    ED25519_keypair(publicKey, privateKey);

    bssl::UniquePtr<EVP_PKEY> publicPkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, sizeof publicKey));
    bssl::UniquePtr<EVP_PKEY> privatePkey;
    if (!publicPkey) {
        logMessage("Could not run EVP_PKEY_new_ed25519_public");
    } else {
        // Only the first 32 bytes, the seed, form the raw private key.
        privatePkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey, 32));
        if (!privatePkey) {
            publicPkey.reset();
            logMessage("Could not run EVP_PKEY_new_ed25519_private");
        }
    }
    // Reached on every path after the key pair exists, so the raw private bytes never outlive this
    // point.
    OPENSSL_cleanse(privateKey, sizeof privateKey);
    if (!publicPkey || !privatePkey) {
        logMessage("Could not create key pair");
        logSslErrors();
        return TlsResult::Failed;
    }

    std::string certPem;
    {
        bssl::UniquePtr<X509> cert = makeSelfSignedCertificate(publicPkey.get(), privatePkey.get());
        if (!cert ||
            !writePem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); },
                      "Failed to write x509", certPem)) {
            logMessage("Could not create certificate");
            logSslErrors();
            return TlsResult::Failed;
        }
    }

    std::string& keyPem = out.keyPem;
    if (!writePem(
            [&](BIO* bio) {
                // No cipher and no password, so the PKCS#8 key is unencrypted.
                return PEM_write_bio_PKCS8PrivateKey(bio, privatePkey.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr);
            },
            "Failed to write private key", keyPem)) {
        logMessage("Could not create private key pem");
        logSslErrors();
        return TlsResult::Failed;
    }
    // The certificate text is set last, so a failed key write leaves out.certPem unchanged.
    out.certPem = std::move(certPem);
    return TlsResult::Ok;
}

}  // namespace hv
