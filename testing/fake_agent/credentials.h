// The agent's own identity for one session: a fresh Ed25519 key and a
// self-signed certificate for it, made with BoringSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace fake_agent {

struct Credentials {
  bssl::UniquePtr<EVP_PKEY> key;
  bssl::UniquePtr<X509> cert;
  std::string certPem;
  std::string keyPem;
};

// Throws std::runtime_error when BoringSSL fails.
Credentials makeCredentials();

// Parses one PEM certificate; null when it does not parse.
bssl::UniquePtr<X509> certificateFromPem(const std::string& pem);

}  // namespace fake_agent
