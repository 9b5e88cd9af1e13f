// The TLS tunnels of a transport: one per relay output of origin
// tls_tunnel, in 32 slots used in order over the whole life of the
// transport. A tunnel that fails is destroyed and its slot stays empty;
// slots are never reused. Network thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "tls/tls_config.h"
#include "tls/tls_tunnel.h"

namespace hv {

inline constexpr int32_t kMiMoMaxTunnels = 32;

class TunnelSet {
public:
    // Every tunnel is built from config.
    explicit TunnelSet(const TlsConfig& config) : m_tunnelConfig(config) {}
    // The tunnels go from the last slot to the first.
    ~TunnelSet();
    TunnelSet(const TunnelSet&) = delete;
    TunnelSet& operator=(const TunnelSet&) = delete;

    // A tunnel to the relay in the next slot. False after "Could not add
    // tls tunnel" when it cannot be built (the slot stays free for the next
    // one) or when every slot has been used.
    bool open(const sockaddr_in6& relay);
    // Advances every handshake once; a tunnel that fails is destroyed.
    void advance();

    // The first tunnel to that relay address and port; nullptr for none.
    TlsTunnel* find(const sockaddr_in6& relay);
    const TlsTunnel* find(const sockaddr_in6& relay) const;

    // Slots used so far (never decreases) and what a slot holds.
    int32_t used() const { return m_tunnelCount; }
    TlsTunnel* slot(int32_t i) { return m_tunnels[i].get(); }
    const TlsTunnel* slot(int32_t i) const { return m_tunnels[i].get(); }

private:
    TlsConfig m_tunnelConfig;
    std::unique_ptr<TlsTunnel> m_tunnels[kMiMoMaxTunnels];
    int32_t m_tunnelCount = 0;
};

}  // namespace hv
