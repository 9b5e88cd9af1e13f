/*
 * Keeps up to 32 owned tunnels, filled in order by open. The used count only grows, so advance and
 * find scan every slot below it and skip the empty ones left by failed tunnels.
 */
#include "multipath/tunnel_set.h"

#include "base/log.h"
#include "net/address.h"

namespace hv {

TunnelSet::~TunnelSet() {
    // Tunnels are destroyed in the reverse order of their creation.
    for (int32_t i = kMiMoMaxTunnels - 1; i >= 0; --i) m_tunnels[i].reset();
}

bool TunnelSet::open(const sockaddr_in6& relay) {
    if (m_tunnelCount < kMiMoMaxTunnels)
        m_tunnels[m_tunnelCount] = TlsTunnel::create(m_tunnelConfig, relay);
    // A full set and a tunnel that could not be built give the same log line; in the second case
    // the count stays, so the next open tries the same slot again.
    if (m_tunnelCount >= kMiMoMaxTunnels || !m_tunnels[m_tunnelCount]) {
        logMessage("Could not add tls tunnel");
        return false;
    }
    ++m_tunnelCount;
    return true;
}

void TunnelSet::advance() {
    for (int32_t i = 0; i < m_tunnelCount; ++i) {
        if (m_tunnels[i] && m_tunnels[i]->step() == TlsTunnelState::Failed) m_tunnels[i].reset();
    }
}

TlsTunnel* TunnelSet::find(const sockaddr_in6& relay) {
    for (int32_t i = 0; i < m_tunnelCount; ++i) {
        if (m_tunnels[i] && sameEndpoint(m_tunnels[i]->relay(), relay)) return m_tunnels[i].get();
    }
    return nullptr;
}

const TlsTunnel* TunnelSet::find(const sockaddr_in6& relay) const {
    // The const overload reuses the other one, which only reads the slots.
    return const_cast<TunnelSet*>(this)->find(relay);
}

}  // namespace hv
