/*
 * Supplies a relay tunnel's starting settings: TLS method and its cipher list.
 */
#include "tls/tls_config.h"

namespace hv {

TlsConfig defaultRelayTlsConfig() {
    TlsConfig config;
    config.cipherList = kRelayTunnelCipherList;
    config.method = SslMethod::Tls;
    return config;
}

}  // namespace hv
