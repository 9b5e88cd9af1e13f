/*
 * Assembles a relay tunnel from a TCP socket BIO, a TLS context and a client TLS connection, then
 * moves it through Handshaking, Established and Failed. step runs the handshake and, once
 * established, retries a held write; read and write pass through to the connection, and settle
 * turns any fatal answer into Failed. Once Failed the tunnel refuses reads and writes and stops
 * asking to write.
 */
#include "tls/tls_tunnel.h"

#include <optional>
#include <utility>

namespace hv {

namespace {

SocketConfig tunnelSocketConfig(const sockaddr_in6& relay) {
    SocketConfig config;
    config.destination = relay;
    return config;
}

}  // namespace

// Parts are made socket first, then context, then connection; a failure returns at once, and
// whatever was already made is released as its owner goes out of scope.
std::unique_ptr<TlsTunnel> TlsTunnel::create(const TlsConfig& config, const sockaddr_in6& relay) {
    std::unique_ptr<SocketBio> socketBio =
        SocketBio::create(tunnelSocketConfig(relay), SocketType::Tcp);
    if (!socketBio) return nullptr;
    std::optional<SslContext> context = SslContext::create(config);
    if (!context) return nullptr;
    SslOptions options;
    options.mode = SslMode::Connect;
    options.sniHost = config.peerHost;
    std::optional<TlsConnection> connection =
        TlsConnection::create(*context, socketBio->bioPair(), options);
    if (!connection) return nullptr;
    return std::unique_ptr<TlsTunnel>(
        new TlsTunnel(relay, std::move(socketBio), std::move(*context), std::move(*connection)));
}

TlsTunnel::TlsTunnel(const sockaddr_in6& relay, std::unique_ptr<SocketBio> socketBio,
                     SslContext context, TlsConnection connection)
    : m_relay(relay),
      m_socketBio(std::move(socketBio)),
      m_context(std::move(context)),
      m_connection(std::move(connection)) {}

// A failed flush can turn the tunnel to Failed before the check below. The handshake answer skips
// settle: anything but Ok or WouldBlock fails the tunnel.
TlsTunnelState TlsTunnel::step() {
    if (m_state == TlsTunnelState::Established) settle(m_connection.flush());
    if (m_state != TlsTunnelState::Handshaking) return m_state;
    const IoResult result = m_connection.handshake();
    if (result == IoResult::Ok) {
        m_state = TlsTunnelState::Established;
    } else if (result != IoResult::WouldBlock) {
        m_state = TlsTunnelState::Failed;
    }
    return m_state;
}

int TlsTunnel::descriptor() const { return m_socketBio->socket().descriptor(); }

bool TlsTunnel::wantsWrite() const { return m_state != TlsTunnelState::Failed && m_connection.wantsWrite(); }

bool TlsTunnel::hasBufferedInput() const {
    return m_state == TlsTunnelState::Established && m_connection.hasBufferedInput();
}

int32_t TlsTunnel::mtu() const {
    uint32_t socketMtu = 1500;
    if (m_socketBio->socket().mtu(socketMtu) != NetResult::Ok) socketMtu = 1500;
    const size_t overhead = m_connection.sealOverhead();
    // The socket's answer, or 1500 when the query fails, minus the seal overhead and 40 more: 1500
    // with an overhead of 30 gives 1430.
    return static_cast<int32_t>(socketMtu) - static_cast<int32_t>(overhead) - 40;
}

IoResult TlsTunnel::settle(IoResult result) {
    if (isFatal(result)) m_state = TlsTunnelState::Failed;
    return result;
}

IoResult TlsTunnel::write(const uint8_t* datagram, int32_t length) {
    if (m_state == TlsTunnelState::Failed) return IoResult::Error;
    return settle(m_connection.write(datagram, length));
}

IoResult TlsTunnel::read(uint8_t* buffer, int32_t& length) {
    if (m_state == TlsTunnelState::Failed) {
        length = 0;
        return IoResult::Error;
    }
    return settle(m_connection.read(buffer, length));
}

}  // namespace hv
