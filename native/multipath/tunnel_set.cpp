#include "multipath/tunnel_set.h"

#include "base/log.h"
#include "net/address.h"

namespace hv {

TunnelSet::~TunnelSet() {
    for (int32_t i = kMiMoMaxTunnels - 1; i >= 0; --i) m_slots[i].reset();
}

bool TunnelSet::open(const sockaddr_in6& relay) {
    if (m_used < kMiMoMaxTunnels) m_slots[m_used] = TlsTunnel::create(m_config, relay);
    if (m_used >= kMiMoMaxTunnels || !m_slots[m_used]) {
        logMessage("Could not add tls tunnel");
        return false;
    }
    ++m_used;
    return true;
}

void TunnelSet::advance() {
    for (int32_t i = 0; i < m_used; ++i) {
        if (m_slots[i] && m_slots[i]->step() == TlsTunnelState::Failed) m_slots[i].reset();
    }
}

TlsTunnel* TunnelSet::find(const sockaddr_in6& relay) {
    for (int32_t i = 0; i < m_used; ++i) {
        if (m_slots[i] && sameEndpoint(m_slots[i]->relay(), relay)) return m_slots[i].get();
    }
    return nullptr;
}

const TlsTunnel* TunnelSet::find(const sockaddr_in6& relay) const {
    return const_cast<TunnelSet*>(this)->find(relay);
}

}  // namespace hv
