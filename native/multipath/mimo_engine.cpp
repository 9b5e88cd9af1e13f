// The engine of the transport: the poll of the network thread, receiving,
// sending, the order of the paths, pruning, conversions and statistics.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "multipath/mimo.h"
#include "multipath/peer_paths.h"
#include "net/address.h"

namespace hv {

namespace {

constexpr uint32_t kAllOutputsGoneMs = 10000;
constexpr uint64_t kUnansweredRelayMs = 3000;
constexpr uint64_t kSilentEndpointMs = 10000;
constexpr uint64_t kStatusIntervalMs = 3000;
constexpr int kReceivePasses = 8;
constexpr uint16_t kFallbackMtu = 1024;

bool isLive(const MiMoOutput& output) {
    return output.type == MiMoType::Endpoint && output.endpoint.bytesReceived > 0;
}

// The unstable two-way partition: a front cursor moves over the elements
// that belong in front, a back cursor over those that do not, and the two
// elements where both stopped are swapped. Returns the end of the front
// group.
template <typename Predicate>
MiMoOutput* partitionOutputs(MiMoOutput* first, MiMoOutput* last, Predicate inFront) {
    while (true) {
        while (true) {
            if (first == last) return first;
            if (!inFront(*first)) break;
            ++first;
        }
        --last;
        while (true) {
            if (first == last) return first;
            if (inFront(*last)) break;
            --last;
        }
        std::swap(*first, *last);
        ++first;
    }
}

}  // namespace

bool MiMo::sortOutputs(MiMoOutput* outputs, int32_t count) {
    if (count < 1) return false;
    MiMoOutput* end = outputs + count;
    MiMoOutput* endpointsEnd = partitionOutputs(
        outputs, end, [](const MiMoOutput& o) { return o.type == MiMoType::Endpoint; });
    MiMoOutput* liveEnd = partitionOutputs(outputs, endpointsEnd, isLive);
    if (liveEnd == outputs) return false;
    MiMoOutput* localEnd = partitionOutputs(outputs, liveEnd, [](const MiMoOutput& o) {
        return isLocalAddress(o.address.sin6_addr.s6_addr);
    });
    std::sort(localEnd, liveEnd, [](const MiMoOutput& a, const MiMoOutput& b) {
        return a.endpoint.prio > b.endpoint.prio;
    });
    return true;
}

int MiMo::poll() {
    sendRequestsAndPings();
    receiveIntoStash();
    takeOutputs();
    advanceTunnels();
    if (m_allOutputsGone && deadlinePassed(*m_allOutputsGone)) {
        logMessage("MiMo timed out because all outputs timed out");
        m_allOutputsGone.reset();
        return 1;
    }
    pruneOutputs();
    takeConversions();
    printStatus();
    return 0;
}

void MiMo::sendRequestsAndPings() {
    if (m_outputCount <= 0) {
        m_relayInputCount.fetch_and(~kRelayInputsResolving, std::memory_order_acq_rel);
        return;
    }
    bool remove[kMiMoMaxOutputs] = {};
    bool unansweredRelay = false;
    for (int32_t i = 0; i < m_outputCount; ++i) {
        MiMoOutput& output = m_outputs[i];
        switch (output.type) {
            case MiMoType::Relay: {
                if (output.relay.replyCount != 0) break;
                unansweredRelay = true;
                if (!deadlinePassed(output.relay.nextRequest)) break;
                uint8_t request[kRelayMessageSize];
                int32_t length = 0;
                buildRelayRequest(output.relay, request, length);
                const IoResult result = sendTo(output, request, length);
                if (result == IoResult::Error || result == IoResult::MessageTooLong) {
                    remove[i] = true;
                } else {
                    output.relay.bytesSent += static_cast<uint64_t>(length);
                    scheduleRelayRequest(output.relay);
                }
                break;
            }
            case MiMoType::Endpoint:
                if (deadlinePassed(output.endpoint.nextPing) && !sendPing(*this, output)) {
                    remove[i] = true;
                }
                break;
            default: logMessage("Unhandled MiMoType"); break;
        }
    }
    removeOutputs(remove);
    if (!unansweredRelay) {
        m_relayInputCount.fetch_and(~kRelayInputsResolving, std::memory_order_acq_rel);
    }
}

void MiMo::receiveIntoStash() {
    if (m_stashLength == 0) {
        int32_t size = kMiMoMaxDatagram;
        receive(m_stash, size);
        m_stashLength = size;
        return;
    }
    // A datagram is already waiting for a DTLS session that may not exist
    // yet (the peer can begin its handshake first). It keeps its place, and
    // relay replies and pings behind it are still read; a further DTLS
    // datagram met meanwhile is dropped (the peer resends its flight).
    uint8_t scratch[kMiMoMaxDatagram];
    int32_t size = sizeof scratch;
    receive(scratch, size);
}

IoResult MiMo::receive(uint8_t* buffer, int32_t& size) {
    const int32_t capacity = size;
    size = 0;
    if (buffer == nullptr || capacity <= 0) return IoResult::WouldBlock;
    for (int pass = 0; pass < kReceivePasses; ++pass) {
        bool consumed = false;

        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received =
            recvfrom(m_socket.descriptor(), buffer, static_cast<size_t>(capacity), 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            // Some systems name the destination of a datagram that failed;
            // that path is unusable.
            const IoResult result = ioResultFromErrno(socketError());
            sockaddr_in6 source{};
            if (result == IoResult::Error && from.ss_family != 0 &&
                sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) ==
                    NetResult::Ok) {
                const int32_t i = findUdpOutput(source);
                if (i >= 0) removeOutput(i);
            }
        } else if (received > 0) {
            const int32_t length = static_cast<int32_t>(received);
            sockaddr_in6 source{};
            if (sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) !=
                NetResult::Ok) {
                logMessage("Could not parse sockaddr_storage");
            } else {
                int32_t i = findUdpOutput(source);
                if (i < 0) {
                    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);
                    if ((disabled & 0x01) != 0 || m_outputCount >= kMiMoMaxOutputs) {
                        return IoResult::WouldBlock;
                    }
                    MiMoOutput discovered;
                    discovered.type = MiMoType::Endpoint;
                    discovered.origin = MiMoOrigin::P2pDiscovered;
                    discovered.address = source;
                    initEndpointState(discovered.endpoint, 0);
                    describeOutputs("Added", &discovered, 1);
                    appendOutput(discovered);
                    m_allOutputsGone.reset();
                    i = m_outputCount - 1;
                }
                switch (m_outputs[i].type) {
                    case MiMoType::Relay:
                        if (!recordRelayReply(m_outputs[i], m_relayInputs, m_relayInputCount,
                                              buffer, length)) {
                            size = length;
                            return IoResult::Ok;
                        }
                        consumed = true;
                        break;
                    case MiMoType::Endpoint:
                        if (!onEndpointDatagram(i, buffer, length, true)) {
                            size = length;
                            return IoResult::Ok;
                        }
                        consumed = true;
                        break;
                    default:
                        logMessage("Unhandled MiMoType");
                        consumed = true;
                        break;
                }
            }
        }

        for (int32_t slot = 0; slot < m_tunnelCount; ++slot) {
            const std::unique_ptr<TlsTunnel>& tunnel = m_tunnels[slot];
            if (!tunnel || tunnel->state() != TlsTunnelState::Established) continue;
            int32_t length = capacity;
            if (tunnel->read(buffer, length) != IoResult::Ok) continue;
            const int32_t i = findTunnelOutput(tunnel->relay());
            if (i < 0) continue;
            bool control = true;
            switch (m_outputs[i].type) {
                case MiMoType::Endpoint:
                    control = onEndpointDatagram(i, buffer, length, false);
                    break;
                case MiMoType::Relay:
                    control = recordRelayReply(m_outputs[i], m_relayInputs, m_relayInputCount,
                                               buffer, length);
                    break;
                default: logMessage("Unhandled MiMoType"); break;
            }
            if (!control) {
                size = length;
                return IoResult::Ok;
            }
            consumed = true;
        }

        if (!consumed) break;
    }
    return IoResult::WouldBlock;
}

bool MiMo::onEndpointDatagram(int32_t i, uint8_t* datagram, int32_t length, bool orderWhenLive) {
    EndpointState& state = m_outputs[i].endpoint;
    const bool wasSilent = state.bytesReceived == 0;
    state.bytesReceived += static_cast<uint64_t>(length);
    state.lastReceiveMs = nowMs();
    if (wasSilent && orderWhenLive) {
        const sockaddr_in6 address = m_outputs[i].address;
        m_active = sortOutputs(m_outputs, m_outputCount);
        m_outputsChanged.store(true, std::memory_order_release);
        i = findUdpOutput(address);
    }
    return handleProbePacket(*this, m_outputs[i], datagram, static_cast<uint32_t>(length));
}

IoResult MiMo::send(const uint8_t* data, int32_t length) {
    if (!m_active || m_outputs[0].endpoint.mtu < length) return IoResult::WouldBlock;
    switch (sendTo(m_outputs[0], data, length)) {
        case IoResult::Ok:
            m_outputs[0].endpoint.bytesSent += static_cast<uint64_t>(length);
            return IoResult::Ok;
        case IoResult::Error: removeOutput(0); return IoResult::WouldBlock;
        case IoResult::MessageTooLong:
            m_outputs[0].endpoint.mtu = kFallbackMtu;
            return IoResult::WouldBlock;
        default: return IoResult::WouldBlock;
    }
}

IoResult MiMo::sendTo(const MiMoOutput& output, const uint8_t* data, int32_t length) {
    if (output.origin == MiMoOrigin::TlsTunnel) {
        TlsTunnel* tunnel = findTunnel(output.address);
        if (tunnel == nullptr) return IoResult::Error;
        switch (tunnel->state()) {
            case TlsTunnelState::Handshaking: return IoResult::WouldBlock;
            case TlsTunnelState::Established: return tunnel->write(data, length);
            default: return IoResult::Error;
        }
    }
    const ssize_t sent =
        sendto(m_socket.descriptor(), data, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&output.address), sizeof output.address);
    if (sent < 0) return ioResultFromErrno(socketError());
    if (sent != length) {
        logMessage("Could not send %i bytes, only sent %i", length, static_cast<int>(sent));
        return IoResult::Error;
    }
    return IoResult::Ok;
}

void MiMo::takeOutputs() {
    const int32_t n = m_pendingOutputCount.load(std::memory_order_acquire);
    if (n <= 0) return;
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);

    // Records that match an output present now are dropped; an endpoint
    // that is handed over again takes the new origin once the hand-over is
    // taken.
    MiMoOutput added[kMiMoMaxHandOver];
    int32_t k = 0;
    int32_t renamed[kMiMoMaxHandOver];
    MiMoOrigin newOrigin[kMiMoMaxHandOver];
    int32_t renamedCount = 0;
    for (int32_t r = 0; r < n && r < kMiMoMaxHandOver; ++r) {
        const MiMoOutput& record = m_pendingOutputs[r];
        int32_t match = -1;
        if (record.address.sin6_family != AF_INET6) {
            logMessage("Could not parse sockaddr_storage");
        } else {
            match = findUdpOutput(record.address);
        }
        if (match >= 0) {
            if (m_outputs[match].type == MiMoType::Endpoint && record.type == MiMoType::Endpoint) {
                renamed[renamedCount] = match;
                newOrigin[renamedCount] = record.origin;
                ++renamedCount;
            }
            continue;
        }
        if ((disabled & originBit(record.origin)) != 0) continue;
        added[k++] = record;
    }

    int32_t verdict = 1;
    if (m_outputCount + k <= kMiMoMaxOutputs) {
        verdict = 0;
        for (int32_t j = 0; j < renamedCount; ++j) m_outputs[renamed[j]].origin = newOrigin[j];
        describeOutputs("Added", added, k);
        for (int32_t j = 0; j < k; ++j) appendOutput(added[j]);
        if (k > 0) m_allOutputsGone.reset();

        bool asked = false;
        for (int32_t j = 0; j < k; ++j) {
            if (added[j].type != MiMoType::Relay) continue;
            if (added[j].origin == MiMoOrigin::TlsTunnel) {
                openTunnel(added[j], asked);
            } else if (added[j].origin == MiMoOrigin::UdpProxy) {
                asked = true;
            }
        }
        // The relay inputs of earlier hand-overs are forgotten: callers see
        // only the relays that answer from now on.
        if (asked) m_relayInputCount.store(kRelayInputsResolving, std::memory_order_release);
    }
    m_outputVerdict.store(verdict, std::memory_order_release);
    m_pendingOutputCount.store(0, std::memory_order_release);
}

void MiMo::openTunnel(const MiMoOutput& relay, bool& asked) {
    if (m_tunnelCount >= kMiMoMaxTunnels) {
        logMessage("Could not add tls tunnel");
        return;
    }
    m_tunnels[m_tunnelCount] = TlsTunnel::create(m_tunnelConfig, relay.address);
    if (!m_tunnels[m_tunnelCount]) {
        logMessage("Could not add tls tunnel");
        return;
    }
    ++m_tunnelCount;
    asked = true;
}

void MiMo::advanceTunnels() {
    for (int32_t slot = 0; slot < m_tunnelCount; ++slot) {
        if (m_tunnels[slot] && m_tunnels[slot]->step() == TlsTunnelState::Failed) {
            m_tunnels[slot].reset();
        }
    }
}

void MiMo::pruneOutputs() {
    const uint64_t now = nowMs();
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);
    bool remove[kMiMoMaxOutputs] = {};
    for (int32_t i = 0; i < m_outputCount; ++i) {
        const MiMoOutput& output = m_outputs[i];
        switch (output.type) {
            case MiMoType::Relay:
                remove[i] = output.relay.replyCount == 0 &&
                            now > output.relay.lastReplyMs + kUnansweredRelayMs;
                break;
            case MiMoType::Endpoint:
                remove[i] = now > output.endpoint.lastReceiveMs + kSilentEndpointMs ||
                            (disabled & originBit(output.origin)) != 0;
                break;
            default:
                logMessage("Unhandled MiMoType");
                remove[i] = true;
                break;
        }
    }
    removeOutputs(remove);
}

void MiMo::takeConversions() {
    const int32_t n = m_pendingConversionCount.load(std::memory_order_acquire);
    if (n <= 0) return;
    for (int32_t e = 0; e < n && e < kMiMoMaxHandOver; ++e) {
        const sockaddr_in6& address = m_pendingConversionAddresses[e];
        std::optional<int32_t> tunnelMtu;
        int32_t i = -1;
        switch (m_pendingConversionOrigins[e]) {
            case MiMoOrigin::UdpProxy:
                if (address.sin6_family != AF_INET6) {
                    logMessage("Could not parse sockaddr_storage");
                } else {
                    i = findUdpOutput(address);
                }
                if (i < 0) logMessage("Could not find udp proxy for conversion into endpoint");
                break;
            case MiMoOrigin::TlsTunnel: {
                i = findTunnelOutput(address);
                if (i < 0) {
                    logMessage("Could not find TLS tunnel output for conversion into endpoint");
                    break;
                }
                const TlsTunnel* tunnel = findTunnel(address);
                if (tunnel == nullptr) {
                    logMessage("Could not find TLS tunnel for conversion into endpoint");
                    i = -1;
                    break;
                }
                tunnelMtu = tunnel->mtu();
                break;
            }
            default:
                logMessage("Unexpected MimoType of output queued for conversion into endpoint");
                break;
        }
        if (i < 0) continue;

        MiMoOutput& output = m_outputs[i];
        // An output converted before is already an endpoint: its own counts
        // carry over, not the relay state it no longer has.
        const bool wasRelay = output.type == MiMoType::Relay;
        const uint64_t bytesSent = wasRelay ? output.relay.bytesSent : output.endpoint.bytesSent;
        const uint64_t bytesReceived =
            wasRelay ? output.relay.bytesReceived : output.endpoint.bytesReceived;
        output.type = MiMoType::Endpoint;
        output.relay = RelayState{};
        initEndpointState(output.endpoint, 0);
        output.endpoint.prio = m_pendingConversionPriorities[e];
        output.endpoint.bytesSent = bytesSent;
        output.endpoint.bytesReceived = bytesReceived;
        if (tunnelMtu) {
            const uint16_t mtu = static_cast<uint16_t>(std::clamp<int32_t>(*tunnelMtu, 0, 0xffff));
            output.endpoint.mtu = mtu;
            output.endpoint.mtuCeiling = mtu;
            output.endpoint.probing = false;
        }
    }
    m_active = sortOutputs(m_outputs, m_outputCount);
    m_outputsChanged.store(true, std::memory_order_release);
    m_pendingConversionCount.store(0, std::memory_order_release);
}

void MiMo::printStatus() {
    const uint64_t now = nowMs();
    if (now <= m_lastStatusPrintMs + kStatusIntervalMs) return;
    if (!m_outputsChanged.exchange(false, std::memory_order_acq_rel)) return;
    describeOutputs("MiMo has", m_outputs, m_outputCount);
    m_lastStatusPrintMs = now;
}

void MiMo::appendOutput(const MiMoOutput& output) { m_outputs[m_outputCount++] = output; }

void MiMo::removeOutput(int32_t i) {
    bool remove[kMiMoMaxOutputs] = {};
    remove[i] = true;
    removeOutputs(remove);
}

void MiMo::removeOutputs(const bool (&remove)[kMiMoMaxOutputs]) {
    int32_t kept = 0;
    bool firstRemoved = false;
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (remove[i]) {
            describeOutput("Removed", m_outputs[i]);
            firstRemoved = firstRemoved || i == 0;
            continue;
        }
        if (kept != i) m_outputs[kept] = m_outputs[i];
        ++kept;
    }
    if (kept == m_outputCount) return;
    m_outputCount = kept;
    if (m_outputCount <= 0) {
        Deadline gone = 0;
        deadlineIn(gone, kAllOutputsGoneMs);
        m_allOutputsGone = gone;
    }
    // Ordered once all are gone, so that no index collected before points
    // at a path the ordering moved.
    if (firstRemoved) {
        m_active = sortOutputs(m_outputs, m_outputCount);
        m_outputsChanged.store(true, std::memory_order_release);
    }
}

int32_t MiMo::findUdpOutput(const sockaddr_in6& address) const {
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (m_outputs[i].origin != MiMoOrigin::TlsTunnel &&
            sameEndpoint(m_outputs[i].address, address)) {
            return i;
        }
    }
    return -1;
}

int32_t MiMo::findTunnelOutput(const sockaddr_in6& relayAddress) const {
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (m_outputs[i].origin == MiMoOrigin::TlsTunnel &&
            sameEndpoint(m_outputs[i].address, relayAddress)) {
            return i;
        }
    }
    return -1;
}

TlsTunnel* MiMo::findTunnel(const sockaddr_in6& relayAddress) {
    for (int32_t slot = 0; slot < m_tunnelCount; ++slot) {
        if (m_tunnels[slot] && sameEndpoint(m_tunnels[slot]->relay(), relayAddress)) {
            return m_tunnels[slot].get();
        }
    }
    return nullptr;
}

SessionStats MiMo::stats() const {
    SessionStats stats;
    if (m_outputCount < 1 || m_outputs[0].type != MiMoType::Endpoint) {
        stats.origin = static_cast<uint8_t>(MiMoOrigin::Unestablished);
        return stats;
    }
    const MiMoOutput& first = m_outputs[0];
    const uint8_t* address = first.address.sin6_addr.s6_addr;
    stats.origin = static_cast<uint8_t>(first.origin);
    stats.mtu = first.endpoint.mtu;
    stats.rtt = static_cast<uint16_t>(roundedMeanRtt(first.endpoint.rtt));
    stats.family = isIPv6Address(address) ? 1 : 0;
    stats.network = isLocalAddress(address) ? 0 : 1;
    stats.sentBytes = first.endpoint.bytesSent;
    stats.receivedBytes = first.endpoint.bytesReceived;
    stats.sessionLengthMs = nowMs() - first.endpoint.createdMs;
    return stats;
}

}  // namespace hv
