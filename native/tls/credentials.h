// A fresh identity for one DTLS session: an Ed25519 private key and a
// self-signed certificate for it, both as PEM text.
#pragma once

#include <string>

#include "tls/tls_result.h"

namespace hv {

struct Credentials {
    std::string keyPem;   // unencrypted PKCS#8, no terminating NUL
    std::string certPem;  // X.509, no terminating NUL

    Credentials() = default;
    ~Credentials();  // wipes the key text
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// Makes a new key pair and certificate on every call. Failed after logging
// why (never a line that holds key material).
TlsResult createCredentials(Credentials& out);

}  // namespace hv
