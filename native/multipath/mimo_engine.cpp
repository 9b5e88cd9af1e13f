// The engine of the transport: the poll of the network thread, receiving,
// sending, pruning, conversions and statistics.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "multipath/mimo.h"
#include "multipath/peer_paths.h"
#include "multipath/relay_protocol.h"
#include "net/address.h"

namespace hv {

namespace {

constexpr uint64_t kUnansweredRelayMs = 3000;
constexpr uint64_t kSilentEndpointMs = 10000;
constexpr int kReceivePasses = 8;
constexpr uint16_t kFallbackMtu = 1024;

}  // namespace

MiMoPoll MiMo::poll() {
    sendRequestsAndPings();
    receiveIntoStash();
    takeOutputs();
    m_tunnels.advance();
    if (m_outputs.allOutputsGoneExpired()) {
        logMessage("MiMo timed out because all outputs timed out");
        return MiMoPoll::Failed;
    }
    pruneOutputs();
    takeConversions();
    m_statusLine.printIfDue(m_outputs);
    return MiMoPoll::GoOn;
}

void MiMo::sendRequestsAndPings() {
    if (m_outputs.count() <= 0) {
        m_relayInputs.stopResolving();
        return;
    }
    bool remove[kMiMoMaxOutputs] = {};
    bool unansweredRelay = false;
    for (int32_t i = 0; i < m_outputs.count(); ++i) {
        MiMoOutput& output = m_outputs[i];
        switch (output.type) {
            case MiMoType::Relay: {
                if (output.relay.replyCount != 0) break;
                unansweredRelay = true;
                if (!deadlinePassed(output.relay.nextRequest)) break;
                uint8_t request[kRelayMessageSize];
                int32_t length = 0;
                buildRelayRequest(output.relay, request, length);
                const IoResult result = sendTo(output, {request, static_cast<size_t>(length)});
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
    m_outputs.remove(remove);
    if (!unansweredRelay) m_relayInputs.stopResolving();
}

void MiMo::receiveIntoStash() {
    if (m_stash.empty()) {
        const std::span<uint8_t> space = m_stash.space();
        int32_t size = static_cast<int32_t>(space.size());
        receive(space.data(), size);
        m_stash.keep(size);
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
    const std::span<uint8_t> space(buffer, static_cast<size_t>(capacity));
    for (int pass = 0; pass < kReceivePasses; ++pass) {
        bool consumed = false;

        if (const std::optional<Arrival> arrival = receiveFromSocket(space)) {
            // A source that cannot become an output ends the call.
            if (arrival->output < 0) return IoResult::WouldBlock;
            const std::span<uint8_t> datagram = space.first(static_cast<size_t>(arrival->length));
            if (!onOutputDatagram(arrival->output, datagram, true)) {
                size = arrival->length;
                return IoResult::Ok;
            }
            consumed = true;
        }

        for (int32_t slot = 0; slot < m_tunnels.used(); ++slot) {
            TlsTunnel* tunnel = m_tunnels.slot(slot);
            if (tunnel == nullptr || tunnel->state() != TlsTunnelState::Established) continue;
            int32_t length = capacity;
            if (tunnel->read(buffer, length) != IoResult::Ok) continue;
            const int32_t i = m_outputs.findTunnel(tunnel->relay());
            if (i < 0) continue;
            // A tunnel endpoint that becomes live here is ordered at the next
            // ordering, not at once.
            if (!onOutputDatagram(i, space.first(static_cast<size_t>(length)), false)) {
                size = length;
                return IoResult::Ok;
            }
            consumed = true;
        }

        if (!consumed) break;
    }
    return IoResult::WouldBlock;
}

std::optional<MiMo::Arrival> MiMo::receiveFromSocket(std::span<uint8_t> buffer) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(m_socket.descriptor(), buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    sockaddr_in6 source{};
    if (received < 0) {
        // Some systems name the destination of a datagram that failed;
        // that path is unusable.
        if (ioResultFromErrno(socketError()) == IoResult::Error && from.ss_family != 0 &&
            sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) ==
                NetResult::Ok) {
            const int32_t i = m_outputs.findUdp(source);
            if (i >= 0) m_outputs.remove(i);
        }
        return std::nullopt;
    }
    if (received == 0) return std::nullopt;
    if (sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) != NetResult::Ok) {
        logMessage("Could not parse sockaddr_storage");
        return std::nullopt;
    }
    int32_t i = m_outputs.findUdp(source);
    if (i < 0) i = discover(source);
    return Arrival{i, static_cast<int32_t>(received)};
}

int32_t MiMo::discover(const sockaddr_in6& source) {
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);
    if ((disabled & originBit(MiMoOrigin::P2pDiscovered)) != 0 || m_outputs.full()) return -1;
    MiMoOutput discovered;
    discovered.type = MiMoType::Endpoint;
    discovered.origin = MiMoOrigin::P2pDiscovered;
    discovered.address = source;
    initEndpointState(discovered.endpoint, 0);
    describeOutputs("Added", &discovered, 1);
    m_outputs.add(discovered);
    return m_outputs.count() - 1;
}

bool MiMo::onOutputDatagram(int32_t i, std::span<uint8_t> datagram, bool orderWhenLive) {
    switch (m_outputs[i].type) {
        case MiMoType::Relay: return recordRelayReply(m_outputs[i], m_relayInputs, datagram);
        case MiMoType::Endpoint: {
            EndpointState& state = m_outputs[i].endpoint;
            const bool wasSilent = state.bytesReceived == 0;
            state.bytesReceived += datagram.size();
            state.lastReceiveMs = nowMs();
            if (wasSilent && orderWhenLive) {
                // The path has just become live; the ordering may move it.
                const sockaddr_in6 address = m_outputs[i].address;
                m_outputs.reorder();
                i = m_outputs.findUdp(address);
            }
            return handleProbePacket(*this, m_outputs[i], datagram);
        }
    }
    logMessage("Unhandled MiMoType");
    return true;
}

IoResult MiMo::send(const uint8_t* data, int32_t length) {
    if (!m_outputs.active() || m_outputs[0].endpoint.mtu < length) return IoResult::WouldBlock;
    switch (sendTo(m_outputs[0], {data, static_cast<size_t>(length)})) {
        case IoResult::Ok:
            m_outputs[0].endpoint.bytesSent += static_cast<uint64_t>(length);
            return IoResult::Ok;
        case IoResult::Error: m_outputs.remove(0); return IoResult::WouldBlock;
        case IoResult::MessageTooLong:
            m_outputs[0].endpoint.mtu = kFallbackMtu;
            return IoResult::WouldBlock;
        default: return IoResult::WouldBlock;
    }
}

IoResult MiMo::sendTo(const MiMoOutput& output, std::span<const uint8_t> datagram) {
    const auto length = static_cast<int32_t>(datagram.size());
    if (output.origin == MiMoOrigin::TlsTunnel) {
        TlsTunnel* tunnel = m_tunnels.find(output.address);
        if (tunnel == nullptr) return IoResult::Error;
        switch (tunnel->state()) {
            case TlsTunnelState::Handshaking: return IoResult::WouldBlock;
            case TlsTunnelState::Established: return tunnel->write(datagram.data(), length);
            default: return IoResult::Error;
        }
    }
    const ssize_t sent =
        sendto(m_socket.descriptor(), datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&output.address), sizeof output.address);
    if (sent < 0) {
        const int error = socketError();
        // The socket's buffer is full: the thread waits until it drains.
        if (error == EAGAIN || error == EWOULDBLOCK) m_sendBlocked = true;
        return ioResultFromErrno(error);
    }
    if (sent != length) {
        logMessage("Could not send %i bytes, only sent %i", length, static_cast<int>(sent));
        return IoResult::Error;
    }
    return IoResult::Ok;
}

void MiMo::takeOutputs() {
    const std::span<const MiMoOutput> records = m_pendingOutputs.pending();
    if (records.empty()) return;
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);

    // Records that match an output present now are dropped; an endpoint
    // that is handed over again takes the new origin once the hand-over is
    // taken.
    MiMoOutput added[kMiMoMaxHandOver];
    int32_t k = 0;
    int32_t renamed[kMiMoMaxHandOver];
    MiMoOrigin newOrigin[kMiMoMaxHandOver];
    int32_t renamedCount = 0;
    for (const MiMoOutput& record : records) {
        int32_t match = -1;
        if (record.address.sin6_family != AF_INET6) {
            logMessage("Could not parse sockaddr_storage");
        } else {
            match = m_outputs.findUdp(record.address);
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

    if (m_outputs.count() + k > kMiMoMaxOutputs) {
        m_pendingOutputs.release(HandOver::Refused);
        return;
    }
    for (int32_t j = 0; j < renamedCount; ++j) m_outputs[renamed[j]].origin = newOrigin[j];
    describeOutputs("Added", added, k);
    for (int32_t j = 0; j < k; ++j) m_outputs.add(added[j]);

    bool asked = false;
    for (int32_t j = 0; j < k; ++j) {
        if (added[j].type != MiMoType::Relay) continue;
        if (added[j].origin == MiMoOrigin::TlsTunnel) {
            asked = m_tunnels.open(added[j].address) || asked;
        } else if (added[j].origin == MiMoOrigin::UdpProxy) {
            asked = true;
        }
    }
    // The relay inputs of earlier hand-overs are forgotten: callers see
    // only the relays that answer from now on.
    if (asked) m_relayInputs.startResolving();
    m_pendingOutputs.release(HandOver::Taken);
}

void MiMo::pruneOutputs() {
    const uint64_t now = nowMs();
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);
    bool remove[kMiMoMaxOutputs] = {};
    for (int32_t i = 0; i < m_outputs.count(); ++i) {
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
    m_outputs.remove(remove);
}

void MiMo::takeConversions() {
    const std::span<const RelayConversion> conversions = m_pendingConversions.pending();
    if (conversions.empty()) return;
    for (const RelayConversion& conversion : conversions) convert(conversion);
    m_outputs.reorder();
    m_pendingConversions.release(HandOver::Taken);
}

void MiMo::convert(const RelayConversion& conversion) {
    const sockaddr_in6& address = conversion.address;
    std::optional<int32_t> tunnelMtu;
    int32_t i = -1;
    switch (conversion.origin) {
        case MiMoOrigin::UdpProxy:
            if (address.sin6_family != AF_INET6) {
                logMessage("Could not parse sockaddr_storage");
            } else {
                i = m_outputs.findUdp(address);
            }
            if (i < 0) logMessage("Could not find udp proxy for conversion into endpoint");
            break;
        case MiMoOrigin::TlsTunnel: {
            i = m_outputs.findTunnel(address);
            if (i < 0) {
                logMessage("Could not find TLS tunnel output for conversion into endpoint");
                break;
            }
            const TlsTunnel* tunnel = m_tunnels.find(address);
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
    if (i < 0) return;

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
    output.endpoint.prio = conversion.priority;
    output.endpoint.bytesSent = bytesSent;
    output.endpoint.bytesReceived = bytesReceived;
    if (tunnelMtu) {
        const uint16_t mtu = static_cast<uint16_t>(std::clamp<int32_t>(*tunnelMtu, 0, 0xffff));
        output.endpoint.mtu = mtu;
        output.endpoint.mtuCeiling = mtu;
        output.endpoint.probing = false;
    }
}

SessionStats MiMo::stats() const {
    SessionStats stats;
    if (m_outputs.count() < 1 || m_outputs[0].type != MiMoType::Endpoint) {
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

void MiMo::prepareWait(WaitSet& waits) const {
    waits.watch(m_socket.descriptor(), true, m_sendBlocked);
    for (int32_t slot = 0; slot < m_tunnels.used(); ++slot) {
        const TlsTunnel* tunnel = m_tunnels.slot(slot);
        if (tunnel == nullptr) continue;
        waits.watch(tunnel->descriptor(), true, tunnel->wantsWrite());
        if (tunnel->hasBufferedInput()) waits.now();
    }
    // The deadlines of poll's steps, as they test them.
    bool unansweredRelay = false;
    for (const MiMoOutput& output : m_outputs.outputs()) {
        switch (output.type) {
            case MiMoType::Relay:
                if (output.relay.replyCount != 0) break;
                unansweredRelay = true;
                waits.until(passedAt(output.relay.nextRequest));
                waits.until(instantOfMs(output.relay.lastReplyMs + kUnansweredRelayMs + 1));
                break;
            case MiMoType::Endpoint:
                waits.until(passedAt(output.endpoint.nextPing));
                waits.until(instantOfMs(output.endpoint.lastReceiveMs + kSilentEndpointMs + 1));
                break;
        }
    }
    // The last relay answered during this round: the next round's walk
    // ends the resolving that callers wait for.
    if (!unansweredRelay && m_relayInputs.resolving()) waits.now();
    if (const std::optional<Deadline> gone = m_outputs.allOutputsGoneAt()) waits.until(*gone);
    if (const std::optional<Deadline> print = m_statusLine.nextPrintAt(m_outputs)) waits.until(*print);
    // A hand-over that came after this round's poll.
    if (!m_pendingOutputs.pending().empty() || !m_pendingConversions.pending().empty()) waits.now();
}

}  // namespace hv
