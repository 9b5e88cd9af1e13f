// How one TLS or DTLS connection is to be secured. Copied by value wherever
// it is kept; the PEM texts are stored unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hv {

enum class SslMethod : int32_t {
    Dtls = 0,
    Tls = 1,
};

struct CertAndKey {
    std::string certPem;
    std::string keyPem;  // PKCS#8
};

struct TlsConfig {
    std::optional<CertAndKey> certAndKey;
    // The one trusted certificate; loaded as the only anchor even when empty.
    std::string peerCertPem;
    // Expected host name of the peer; empty means no host check.
    std::string peerHost;
    std::string cipherList;
    SslMethod method = SslMethod::Tls;
};

inline constexpr const char* kDtlsCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256";
inline constexpr const char* kRelayTunnelCipherList = "ECDHE-RSA-AES128-GCM-SHA256";

// For TLS tunnels to relays, before the peer certificate and host are set.
TlsConfig defaultRelayTlsConfig();

}  // namespace hv
