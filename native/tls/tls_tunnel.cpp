#include "tls/tls_tunnel.h"

namespace hv {

namespace {

SocketConfig tunnelSocketConfig(const sockaddr_in6& relay) {
    SocketConfig config;
    config.destination = relay;
    return config;
}

}  // namespace

TlsTunnel::TlsTunnel(const TlsConfig& config, const sockaddr_in6& relay, uint32_t& error)
    : m_relay(relay), m_socketBio(tunnelSocketConfig(relay), SocketType::Tcp, error) {
    if (error != 0) {
        m_state = TlsTunnelState::Failed;
        return;
    }
    m_context.emplace(config, error);
    if (error != 0) {
        m_state = TlsTunnelState::Failed;
        return;
    }
    SslOptions options;
    options.mode = SslMode::Connect;
    options.sniHost = config.peerHost;
    m_connection.emplace(*m_context, m_socketBio.bioPair(), options, error);
    if (error != 0) m_state = TlsTunnelState::Failed;
}

TlsTunnelState TlsTunnel::step() {
    if (m_state != TlsTunnelState::Handshaking) return m_state;
    const IoResult result = m_connection->handshake();
    if (result == IoResult::Ok) {
        m_state = TlsTunnelState::Established;
    } else if (result != IoResult::WouldBlock) {
        m_state = TlsTunnelState::Failed;
    }
    return m_state;
}

int32_t TlsTunnel::mtu() const {
    uint32_t socketMtu = 1500;
    if (m_socketBio.socket().mtu(socketMtu) != 0) socketMtu = 1500;
    const size_t overhead = m_connection ? m_connection->sealOverhead() : 0;
    return static_cast<int32_t>(socketMtu) - static_cast<int32_t>(overhead) - 40;
}

IoResult TlsTunnel::settle(IoResult result) {
    if (isFatal(result)) m_state = TlsTunnelState::Failed;
    return result;
}

IoResult TlsTunnel::write(const uint8_t* datagram, int32_t length) {
    if (m_state == TlsTunnelState::Failed || !m_connection) return IoResult::Error;
    return settle(m_connection->write(datagram, length));
}

IoResult TlsTunnel::read(uint8_t* buffer, int32_t& length) {
    if (m_state == TlsTunnelState::Failed || !m_connection) {
        length = 0;
        return IoResult::Error;
    }
    return settle(m_connection->read(buffer, length));
}

}  // namespace hv
