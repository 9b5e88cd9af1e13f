// Test support: the DTLS configuration of one end of a session (the
// session's cipher suite, trusting only the pinned certificate).
#pragma once

#include <string>

#include "tls/tls_config.h"

namespace hvtest {

// An end without a certificate of its own.
inline hv::TlsConfig anonymousDtlsConfig(const std::string& pinned) {
    hv::TlsConfig config;
    config.peerCertPem = pinned;
    config.cipherList = hv::kDtlsCipherList;
    config.method = hv::SslMethod::Dtls;
    return config;
}

// An end with its own certificate and key (any credentials type with
// certPem and keyPem).
template <typename OwnCredentials>
hv::TlsConfig dtlsConfig(const OwnCredentials& own, const std::string& pinned) {
    hv::TlsConfig config = anonymousDtlsConfig(pinned);
    config.certAndKey = hv::CertAndKey{own.certPem, own.keyPem};
    return config;
}

}  // namespace hvtest
