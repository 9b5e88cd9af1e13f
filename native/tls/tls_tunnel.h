// A TLS tunnel to a relay: a non-blocking TCP connection with a TLS client
// session on top that carries one datagram per TLS record, for paths where
// UDP does not get through. Network thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "net/io_result.h"
#include "tls/socket_bio.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"
#include "tls/tls_connection.h"

namespace hv {

enum class TlsTunnelState : int32_t {
    Handshaking = 0,
    Established = 1,
    Failed = 2,
};

class TlsTunnel {
public:
    // Connects to the relay without waiting and prepares the TLS client
    // (Connect mode, server name = config.peerHost). Nothing, after the
    // lines of the part that failed, when the socket, the context or the
    // connection cannot be made.
    static std::unique_ptr<TlsTunnel> create(const TlsConfig& config, const sockaddr_in6& relay);
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    // One handshake step while Handshaking; once established, a write the
    // connection held back is tried again. Answers the (new) state.
    TlsTunnelState step();
    // What the network thread waits for: the socket, whether the tunnel
    // waits to write, and whether records wait inside the TLS connection
    // already (then nothing needs to arrive for a read to succeed).
    int descriptor() const;
    bool wantsWrite() const;
    bool hasBufferedInput() const;
    // The largest datagram the tunnel carries.
    int32_t mtu() const;
    // Error at once once Failed; any fatal answer fails the tunnel.
    IoResult write(const uint8_t* datagram, int32_t length);
    IoResult read(uint8_t* buffer, int32_t& length);

    TlsTunnelState state() const { return m_state; }
    const sockaddr_in6& relay() const { return m_relay; }

private:
    TlsTunnel(const sockaddr_in6& relay, std::unique_ptr<SocketBio> socketBio, SslContext context,
              TlsConnection connection);
    IoResult settle(IoResult result);

    sockaddr_in6 m_relay;
    // Declared before the connection: the connection's BIO uses the
    // SocketBio's method and socket until the connection is gone, and the
    // connection object goes before the context it was made from.
    std::unique_ptr<SocketBio> m_socketBio;
    SslContext m_context;
    TlsConnection m_connection;
    TlsTunnelState m_state = TlsTunnelState::Handshaking;
};

}  // namespace hv
