// The output list of a transport: up to 32 candidate paths to the peer, in
// the order that decides which one carries the DTLS session (outputs[0],
// once it is a live endpoint: `active`). It also keeps the time-out that
// runs while the list is empty and whether the list changed since the
// status line last described it. Network thread only, except the changed
// flag, which any thread may raise.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "multipath/mimo_types.h"

namespace hv {

class OutputTable {
public:
    // Orders outputs: endpoints before relays, live endpoints first, the
    // validated among them before strangers and those whose address has
    // shown that it receives before those still awaiting that; within each,
    // local ones before public ones, public ones by priority (highest
    // first). True when outputs[0] is a live endpoint.
    static bool sortOutputs(std::span<MiMoOutput> outputs);

    int32_t count() const { return m_outputCount; }
    bool full() const { return m_outputCount >= kMiMoMaxOutputs; }
    MiMoOutput& operator[](int32_t i) { return m_outputs[i]; }
    const MiMoOutput& operator[](int32_t i) const { return m_outputs[i]; }
    std::span<MiMoOutput> outputs() { return {m_outputs, static_cast<size_t>(m_outputCount)}; }
    std::span<const MiMoOutput> outputs() const {
        return {m_outputs, static_cast<size_t>(m_outputCount)};
    }
    // outputs[0] is a live endpoint, as of the last ordering.
    bool active() const { return m_active; }

    // Appends one output (the list must have room); a validated one
    // disarms the all-outputs time-out.
    void add(const MiMoOutput& output);
    // Removes the outputs whose flag is set, each logged as "Removed", and
    // keeps the order of the others. The list is ordered again, once all are
    // gone, when the first one was among them. The removal of the last
    // validated output arms the all-outputs time-out: strangers coming and
    // going neither start nor stop it.
    void remove(const bool (&flags)[kMiMoMaxOutputs]);
    void remove(int32_t i);
    // Orders the list and notes the change.
    void reorder();
    // Output i is vouched for from now on and the all-outputs time-out
    // disarmed. The list is not ordered: indexes the caller holds stay
    // valid until it calls reorder.
    void validate(int32_t i);

    // Some validated endpoint has received data.
    bool validatedLive() const;
    int32_t unvalidatedCount() const;
    // The unvalidated output created first; -1 when there is none.
    int32_t oldestUnvalidated() const;
    // The stranger asked in vain longest ago (askedInVain); -1 for none.
    int32_t longestAskedInVain(uint64_t nowMs) const;

    // The first output of an origin other than tls_tunnel at that address
    // and port; -1 for none.
    int32_t findUdp(const sockaddr_in6& address) const { return findByPath(address, false); }
    // The first output of origin tls_tunnel at that address and port.
    int32_t findTunnel(const sockaddr_in6& relayAddress) const {
        return findByPath(relayAddress, true);
    }
    // The output a datagram from source came from.
    int32_t find(const DatagramSource& source) const { return findByPath(source.address, source.tunnel); }
    // The first output of that type, address and port (network order) and,
    // when given, origin.
    int32_t find(MiMoType type, uint16_t portNetworkOrder, const uint8_t (&address)[16],
                 std::optional<MiMoOrigin> origin) const;

    // The time-out that runs once the list became empty by removals.
    bool allOutputsGoneArmed() const { return m_allOutputsGone.has_value(); }
    // When it runs out; nothing while it is not armed.
    std::optional<Deadline> allOutputsGoneAt() const {
        if (!m_allOutputsGone) return std::nullopt;
        return passedAt(*m_allOutputsGone);
    }
    // True once, when it has run out (it is disarmed then).
    bool allOutputsGoneExpired();

    // Whether the list changed since the last call of takeChanged.
    void markChanged() { m_outputsChanged.store(true, std::memory_order_release); }
    bool changed() const { return m_outputsChanged.load(std::memory_order_acquire); }
    bool takeChanged() { return m_outputsChanged.exchange(false, std::memory_order_acq_rel); }

private:
    // Outputs reached through a tunnel and those reached over the UDP
    // socket are different paths even at the same address.
    int32_t findByPath(const sockaddr_in6& address, bool tunnel) const;

    MiMoOutput m_outputs[kMiMoMaxOutputs];
    int32_t m_outputCount = 0;
    bool m_active = false;
    std::optional<Deadline> m_allOutputsGone;
    std::atomic<bool> m_outputsChanged{false};
};

}  // namespace hv
