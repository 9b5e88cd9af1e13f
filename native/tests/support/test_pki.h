// Certificates and keys for tests: self-signed Ed25519 credentials made with
// the TLS library, and RSA credentials made by OpenSSL's command-line tool.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "file_text.h"

namespace hvtest {

struct Credentials {
    std::string certPem;
    std::string keyPem;  // PKCS#8
};

inline std::string bioText(BIO* bio) {
    const uint8_t* data = nullptr;
    size_t length = 0;
    BIO_mem_contents(bio, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

// A self-signed Ed25519 certificate for commonName, valid from an hour ago
// for a day. Empty texts on failure.
inline Credentials makeEd25519Credentials(const char* commonName) {
    Credentials out;
    bssl::UniquePtr<EVP_PKEY_CTX> keyContext(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* rawKey = nullptr;
    if (!keyContext || EVP_PKEY_keygen_init(keyContext.get()) != 1 ||
        EVP_PKEY_keygen(keyContext.get(), &rawKey) != 1) {
        return out;
    }
    bssl::UniquePtr<EVP_PKEY> key(rawKey);
    bssl::UniquePtr<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) == nullptr) {
        return out;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const uint8_t*>(commonName), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), nullptr) == 0) {
        return out;
    }
    bssl::UniquePtr<BIO> certBio(BIO_new(BIO_s_mem()));
    bssl::UniquePtr<BIO> keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return out;
    }
    out.certPem = bioText(certBio.get());
    out.keyPem = bioText(keyBio.get());
    return out;
}

// An RSA key and a self-signed certificate for host (common name and DNS
// name) written by OpenSSL's own tool to <prefix>.crt and <prefix>.key.
inline bool makeRsaCredentialFiles(const std::string& prefix, const std::string& host,
                                   Credentials& out) {
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout '" +
                                prefix + ".key' -out '" + prefix + ".crt' -subj '/CN=" + host +
                                "' -addext 'subjectAltName=DNS:" + host + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    out.certPem = readFile(prefix + ".crt");
    out.keyPem = readFile(prefix + ".key");
    return !out.certPem.empty() && !out.keyPem.empty();
}

}  // namespace hvtest
