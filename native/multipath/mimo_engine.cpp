// The engine of the transport: the poll of the network thread, receiving,
// sending, pruning, conversions and statistics.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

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
// The peer talks on another path while the carrier has been quiet this
// long: the carrier is asked whether it still answers.
constexpr uint64_t kQuietCarrierMs = 200;

}  // namespace

MiMoPoll MiMo::poll() {
    sendRequestsAndPings();
    receiveIntoStash();
    takeOutputs();
    reviewHandshakePeer();
    m_tunnels.advance();
    if (m_outputs.allOutputsGoneExpired()) {
        logMessage("MiMo timed out because all outputs timed out");
        return MiMoPoll::Failed;
    }
    pruneOutputs();
    takeConversions();
    probeStandbys();
    noteCarrier();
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
    removeOutputs(remove);
    if (!unansweredRelay) m_relayInputs.stopResolving();
}

void MiMo::receiveIntoStash() {
    // A datagram is already waiting for a DTLS session that may not exist
    // yet (the peer can begin its handshake first). It keeps its place, and
    // relay replies and pings behind it are still read; a further DTLS
    // datagram met meanwhile is dropped (the peer resends its flight).
    uint8_t datagram[kMiMoMaxDatagram];
    int32_t size = sizeof datagram;
    DatagramSource from;
    if (receiveDtls(datagram, size, from) != IoResult::Ok || !m_stash.empty()) return;
    m_stash.keep({datagram, static_cast<size_t>(size)}, from);
}

IoResult MiMo::receive(uint8_t* buffer, int32_t& size) {
    DatagramSource from;
    return receiveDtls(buffer, size, from);
}

IoResult MiMo::receiveDtls(uint8_t* buffer, int32_t& size, DatagramSource& from) {
    const int32_t capacity = size;
    size = 0;
    if (buffer == nullptr || capacity <= 0) return IoResult::WouldBlock;
    const std::span<uint8_t> space(buffer, static_cast<size_t>(capacity));
    // A datagram kept back for the next handshake attempt ends the call: the
    // connection reading now is about to be given up.
    const bool restartBefore = m_restartHandshake;
    auto heldBack = [&] { return m_restartHandshake && !restartBefore; };
    for (int pass = 0; pass < kReceivePasses; ++pass) {
        bool consumed = false;

        sockaddr_in6 source{};
        if (const std::optional<int32_t> length = receiveFromSocket(space, source)) {
            // A datagram that may not reach the session is passed over like
            // control traffic: a stranger's flood must not hide the peer's
            // datagrams behind it.
            consumed = true;
            if (receiveFrom(source, space.first(static_cast<size_t>(*length))) == Received::Dtls) {
                size = *length;
                from = {source, false};
                return IoResult::Ok;
            }
            if (heldBack()) return IoResult::WouldBlock;
        }

        for (int32_t slot = 0; slot < m_tunnels.used(); ++slot) {
            TlsTunnel* tunnel = m_tunnels.slot(slot);
            if (tunnel == nullptr || tunnel->state() != TlsTunnelState::Established) continue;
            int32_t length = capacity;
            if (tunnel->read(space.data(), length) != IoResult::Ok) continue;
            const int32_t i = m_outputs.findTunnel(tunnel->relay());
            if (i < 0) continue;
            const DatagramSource tunnelSource{tunnel->relay(), true};
            consumed = true;
            if (onOutputDatagram(i, space.first(static_cast<size_t>(length)), tunnelSource) ==
                Received::Dtls) {
                size = length;
                from = tunnelSource;
                return IoResult::Ok;
            }
            if (heldBack()) return IoResult::WouldBlock;
        }

        if (!consumed) break;
    }
    return IoResult::WouldBlock;
}

std::optional<int32_t> MiMo::receiveFromSocket(std::span<uint8_t> buffer, sockaddr_in6& source) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(m_socket.descriptor(), buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        // Some systems name the destination of a datagram that failed;
        // that path is unusable unless the failure is one that passes.
        if (datagramSendResult(socketError()) == IoResult::Error && from.ss_family != 0 &&
            sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) ==
                NetResult::Ok) {
            const int32_t i = m_outputs.findUdp(source);
            if (i >= 0) removeOutput(i);
        }
        return std::nullopt;
    }
    if (received == 0) return std::nullopt;
    if (sockaddrToSockaddrIn6(reinterpret_cast<const sockaddr*>(&from), source) != NetResult::Ok) {
        logMessage("Could not parse sockaddr_storage");
        return std::nullopt;
    }
    return static_cast<int32_t>(received);
}

Received MiMo::receiveFrom(const sockaddr_in6& source, std::span<uint8_t> datagram) {
    if (datagram.empty()) return Received::Consumed;
    int32_t i = m_outputs.findUdp(source);
    // This side's own probe come back from an address it keeps no path to
    // (a reflector, after its path was dropped): no stranger is made of it.
    if (i < 0 && isReflection(m_stampKey, {source, false}, datagram, nowMs())) return Received::Dropped;
    if (i < 0) i = discover(source);
    if (i >= 0) return onOutputDatagram(i, datagram, {source, false});
    // No room for another stranger. Once the session is established the
    // peer itself may be behind this source (its NAT moved it while
    // strangers hold the slots): the DTLS layer tells, and nothing goes
    // back to the source unless it does.
    if (m_established && !disabled(MiMoOrigin::P2pDiscovered)) return Received::Dtls;
    return Received::Dropped;
}

Received MiMo::readFrom(const sockaddr_in6& source, std::span<uint8_t> datagram) {
    const Received received = receiveFrom(source, datagram);
    if (received == Received::Dtls) noteRead({source, false}, static_cast<int32_t>(datagram.size()));
    return received;
}

void MiMo::noteRead(const DatagramSource& source, int32_t length) {
    m_lastRead = source;
    m_lastReadLength = length;
}

int32_t MiMo::adopt(const DatagramSource& source) {
    // Tunnels exist only by hand-over.
    if (source.tunnel) return -1;
    if (disabled(MiMoOrigin::P2pDiscovered)) return -1;
    if (m_outputs.full()) {
        const int32_t oldest = m_outputs.oldestUnvalidated();
        if (oldest < 0) return -1;
        removeOutput(oldest);
    }
    MiMoOutput peer;
    peer.type = MiMoType::Endpoint;
    peer.origin = MiMoOrigin::P2pDiscovered;
    peer.address = source.address;
    peer.validated = true;
    peer.awaitingRoute = true;
    initEndpointState(peer.endpoint, 0);
    peer.endpoint.bytesReceived = static_cast<uint64_t>(std::max(m_lastReadLength, 0));
    describeOutputs("Added", &peer, 1);
    describeOutput("Validated", peer);
    m_outputs.add(peer);
    return m_outputs.count() - 1;
}

int32_t MiMo::discover(const sockaddr_in6& source) {
    if (disabled(MiMoOrigin::P2pDiscovered)) return -1;
    // Strangers are few and keep their slots while they are heard: a flood of
    // new sources finds no room (and makes no log lines) rather than pushing
    // out the ones there, one of which may be the peer behind a NAT. Only a
    // stranger that was asked for a record and gave none is known not to be
    // the peer: it gives its slot up, so that speakers of the probe format
    // holding every slot cannot keep a moved peer out.
    if (m_outputs.full() || m_outputs.unvalidatedCount() >= kMiMoMaxStrangers) {
        const int32_t inVain = m_outputs.longestAskedInVain(nowMs());
        if (inVain < 0) return -1;
        removeOutput(inVain);
    }
    MiMoOutput discovered;
    discovered.type = MiMoType::Endpoint;
    discovered.origin = MiMoOrigin::P2pDiscovered;
    discovered.address = source;
    discovered.validated = false;
    initEndpointState(discovered.endpoint, 0);
    describeOutputs("Added", &discovered, 1);
    m_outputs.add(discovered);
    return m_outputs.count() - 1;
}

Received MiMo::onOutputDatagram(int32_t i, std::span<uint8_t> datagram,
                                const DatagramSource& source) {
    switch (m_outputs[i].type) {
        case MiMoType::Relay:
            if (recordRelayReply(m_outputs[i], m_relayInputs, datagram)) return Received::Consumed;
            return admitDtls(i, datagram, source);
        case MiMoType::Endpoint:
            // Counted whatever it is; only a sign of life keeps the path.
            m_outputs[i].endpoint.bytesReceived += datagram.size();
            switch (handleProbePacket(*this, m_outputs[i], datagram)) {
                case ProbeOutcome::SignOfLife: echoed(i); return Received::Consumed;
                case ProbeOutcome::Consumed: return Received::Consumed;
                case ProbeOutcome::Dtls: return admitDtls(i, datagram, source);
            }
            break;
    }
    logMessage("Unhandled MiMoType");
    return Received::Consumed;
}

void MiMo::signOfLife(int32_t i) {
    MiMoOutput& output = m_outputs[i];
    if (output.type != MiMoType::Endpoint) return;
    EndpointState& state = output.endpoint;
    state.lastReceiveMs = nowMs();
    state.awaitingAnswer = false;
    if (output.validated) m_carrierRule.noteValidatedLife(state.lastReceiveMs);
    if (state.proven) return;
    state.proven = true;
    // The path has just become live; the ordering may move it.
    m_outputs.reorder();
}

void MiMo::echoed(int32_t i) {
    const bool routeNew = std::exchange(m_outputs[i].awaitingRoute, false);
    signOfLife(i);
    // It orders with the paths that showed their route now.
    if (routeNew) m_outputs.reorder();
}

Received MiMo::admitDtls(int32_t i, std::span<const uint8_t> datagram,
                         const DatagramSource& source) {
    // Once the session is established, the DTLS layer itself tells the
    // peer's records from anything else, and a record it accepts validates
    // its sender.
    if (m_established) return Received::Dtls;
    if (m_outputs[i].validated) {
        if (!m_dtlsPeer) return Received::Dtls;
        // A handshake begun with a stranger gives way to a path the caller
        // vouched for; this datagram waits for the next attempt.
        dropHandshakePeer();
        m_stash.keep(datagram, source);
        return Received::Consumed;
    }
    // Before the handshake completes nothing tells the peer's handshake
    // from a stranger's, and one stranger's ClientHello or garbage could end
    // the session: while a validated path is live, strangers are not heard;
    // otherwise (the peer may be behind a NAT that hides its address) only
    // the first stranger is, until that attempt is given up.
    if (m_outputs.validatedLive()) return Received::Dropped;
    if (m_dtlsPeer && (m_dtlsPeer->tunnel != source.tunnel ||
                       !sameEndpoint(m_dtlsPeer->address, source.address))) {
        return Received::Dropped;
    }
    m_dtlsPeer = source;
    return Received::Dtls;
}

void MiMo::dropHandshakePeer() {
    m_dtlsPeer.reset();
    m_restartHandshake = true;
    if (!m_stash.empty()) {
        const int32_t i = findSource(m_stash.source());
        if (i < 0 || !m_outputs[i].validated) m_stash.clear();
    }
}

void MiMo::reviewHandshakePeer() {
    if (!m_dtlsPeer) return;
    const int32_t i = findSource(*m_dtlsPeer);
    // Handed over since: the handshake goes on with a validated peer.
    if (i >= 0 && m_outputs[i].validated) {
        m_dtlsPeer.reset();
        return;
    }
    if (i < 0 || m_outputs.validatedLive()) dropHandshakePeer();
}

bool MiMo::takeHandshakeRestart() { return std::exchange(m_restartHandshake, false); }

bool MiMo::forgetStrangerHandshake() {
    if (!m_dtlsPeer) return false;
    dropHandshakePeer();
    m_restartHandshake = false;
    return true;
}

void MiMo::onRecordAccepted() {
    if (!m_lastRead) return;
    const DatagramSource source = *m_lastRead;
    vouchFor(source);
    // The peer talks on another path while the carrier is quiet: is the
    // carrier still there?
    const int32_t c = carrier();
    if (c >= 0 && c != findSource(source) &&
        nowMs() > m_outputs[c].endpoint.lastReceiveMs + kQuietCarrierMs) {
        sendEarlyPing(*this, m_outputs[c]);
    }
}

void MiMo::onHandshakeDone() {
    m_established = true;
    m_dtlsPeer.reset();
    if (m_lastRead) vouchFor(*m_lastRead);
}

void MiMo::onDataUnanswered() {
    const int32_t c = carrier();
    if (c >= 0) sendEarlyPing(*this, m_outputs[c]);
}

void MiMo::vouchFor(const DatagramSource& source) {
    int32_t i = findSource(source);
    bool vouched = i < 0;
    if (i < 0) i = adopt(source);
    if (i < 0) return;
    if (!m_outputs[i].validated) {
        describeOutput("Validated", m_outputs[i]);
        m_outputs.validate(i);
        m_outputs[i].awaitingRoute = !routeShown(m_outputs[i].endpoint);
        m_outputs.reorder();
        i = findSource(source);
        vouched = true;
    }
    signOfLife(i);
    i = findSource(source);
    // The record proves who sent it, not that its sender is at the address
    // now: the address is asked at once to show that it receives, with one
    // ping beyond its allowance.
    if (vouched && m_outputs[i].awaitingRoute) {
        EndpointState& state = m_outputs[i].endpoint;
        state.routeCheckBytes = state.mtu;
        sendEarlyPing(*this, m_outputs[i]);
    }
}

int32_t MiMo::findSource(const DatagramSource& source) const { return m_outputs.find(source); }

int32_t MiMo::carrier() const {
    if (m_dtlsPeer) {
        const int32_t i = findSource(*m_dtlsPeer);
        return i >= 0 && isLiveEndpoint(m_outputs[i]) ? i : -1;
    }
    return m_carrierRule.choose(m_outputs, nowMs());
}

void MiMo::noteCarrier() { m_carrierRule.note(m_outputs, carrier()); }

void MiMo::probeStandbys() {
    const int32_t c = carrier();
    if (c < 0) return;
    const EndpointState& state = m_outputs[c].endpoint;
    if (!state.awaitingAnswer || nowMs() < state.unansweredSinceMs + answerBoundMs(state) / 2) return;
    // The carrier is slow to answer: the other live paths are asked now, so
    // that one that still answers is known by the time the carrier's bound
    // has passed.
    for (int32_t i = 0; i < m_outputs.count(); ++i) {
        MiMoOutput& output = m_outputs[i];
        if (i == c || !isLiveEndpoint(output) || !(output.validated || m_established)) continue;
        sendEarlyPing(*this, output);
    }
}

void MiMo::removeOutputs(const bool (&flags)[kMiMoMaxOutputs]) {
    m_carrierRule.noteRemoval(m_outputs, flags, carrier());
    m_outputs.remove(flags);
}

void MiMo::removeOutput(int32_t i) {
    bool flags[kMiMoMaxOutputs] = {};
    flags[i] = true;
    removeOutputs(flags);
}

bool MiMo::mayAddress(const MiMoOutput& output, size_t length) const {
    if (output.validated && !output.awaitingRoute) return true;
    if (!output.validated && !m_established && m_outputs.validatedLive()) return false;
    const EndpointState& state = output.endpoint;
    return state.bytesSent + length <= kMiMoAmplification * state.bytesReceived + state.routeCheckBytes;
}

IoResult MiMo::send(const uint8_t* data, int32_t length) {
    const int32_t i = carrier();
    // Before the carrier's own send, which may remove it and so move the
    // others.
    const bool asked = m_recordAsks && m_established && length > 0 &&
                       sendToAskTargets({data, static_cast<size_t>(length)}, i);
    if (i < 0 || m_outputs[i].endpoint.mtu < length) return asked ? IoResult::Ok : IoResult::WouldBlock;
    switch (sendTo(m_outputs[i], {data, static_cast<size_t>(length)})) {
        case IoResult::Ok:
            m_outputs[i].endpoint.bytesSent += static_cast<uint64_t>(length);
            return IoResult::Ok;
        case IoResult::Error: removeOutput(i); break;
        case IoResult::MessageTooLong: m_outputs[i].endpoint.mtu = kMiMoSafeMtu; break;
        default: break;
    }
    return asked ? IoResult::Ok : IoResult::WouldBlock;
}

bool MiMo::sendToAskTargets(std::span<const uint8_t> record, int32_t c) {
    bool targets[kMiMoMaxOutputs] = {};
    if (m_carrierRule.askTargets(m_outputs, nowMs(), c, targets) == 0) return false;
    bool taken = false;
    for (int32_t j = 0; j < m_outputs.count(); ++j) {
        MiMoOutput& output = m_outputs[j];
        if (!targets[j] || output.endpoint.mtu < record.size()) continue;
        // A failure is left to the path's scheduled pings: the carrier is
        // what this send is for.
        if (sendTo(output, record) != IoResult::Ok) continue;
        output.endpoint.bytesSent += record.size();
        if (!output.validated && !output.endpoint.asked) {
            output.endpoint.asked = true;
            output.endpoint.askedAtMs = nowMs();
        }
        taken = true;
    }
    return taken;
}

int MiMo::pathMtu() const {
    const int32_t i = carrier();
    return i >= 0 ? m_outputs[i].endpoint.mtu : kMiMoSafeMtu;
}

int MiMo::pathRtt() const {
    const int32_t i = carrier();
    return i >= 0 ? roundedMeanRtt(m_outputs[i].endpoint.rtt) : 0;
}

int MiMo::pathRto() const {
    const int32_t i = carrier();
    return i >= 0 ? retransmissionTimeoutMs(m_outputs[i].endpoint.rtt, m_outputs[i].endpoint.rttIndex)
                  : 0;
}

int MiMo::pathOrigin() const {
    const int32_t i = carrier();
    return i >= 0 ? static_cast<int>(m_outputs[i].origin)
                  : static_cast<int>(MiMoOrigin::Unestablished);
}

IoResult MiMo::recv(uint8_t* buffer, int32_t& size) {
    // The connection reading now is about to be given up for a new attempt:
    // what is kept back is for that one.
    if (m_restartHandshake) {
        size = 0;
        return IoResult::WouldBlock;
    }
    DatagramSource from;
    IoResult result = IoResult::WouldBlock;
    if (!m_stash.empty()) {
        from = m_stash.source();
        result = m_stash.deliver(buffer, size);
    } else {
        result = receiveDtls(buffer, size, from);
    }
    // Only what the DTLS layer reads now can be what its next accepted
    // record came in.
    if (result == IoResult::Ok) noteRead(from, size);
    return result;
}

IoResult MiMo::sendTo(const MiMoOutput& output, std::span<const uint8_t> datagram) {
    const auto length = static_cast<int32_t>(datagram.size());
    // A stranger may have forged its address to turn this host against
    // someone else: it waits for more of its own datagrams first.
    if (!mayAddress(output, datagram.size())) return IoResult::WouldBlock;
    if (output.origin == MiMoOrigin::TlsTunnel) {
        TlsTunnel* tunnel = m_tunnels.find(output.address);
        if (tunnel == nullptr) return IoResult::Error;
        switch (tunnel->state()) {
            case TlsTunnelState::Handshaking: return IoResult::WouldBlock;
            case TlsTunnelState::Established: return tunnel->write(datagram.data(), length);
            default: return IoResult::Error;
        }
    }
    if (m_sink != nullptr) return m_sink->sendTo(output.address, datagram);
    const IoResult result = m_socket.sendTo(output.address, datagram);
    // The socket's buffer is full: the thread waits until it drains.
    if (m_socket.sendBufferFull()) m_sendBlocked = true;
    return result;
}

void MiMo::takeOutputs() {
    const std::span<const MiMoOutput> records = m_pendingOutputs.pending();
    if (records.empty()) return;
    const uint8_t disabled = m_disabledOrigins.load(std::memory_order_acquire);

    // Records that match an output present now are dropped; an endpoint
    // that is handed over again takes the new origin once the hand-over is
    // taken. A stranger at a handed-over address is vouched for from then
    // on when the record is an endpoint, and gives way to it when it is a
    // relay.
    MiMoOutput added[kMiMoMaxHandOver];
    int32_t k = 0;
    int32_t renamed[kMiMoMaxHandOver];
    MiMoOrigin newOrigin[kMiMoMaxHandOver];
    int32_t renamedCount = 0;
    bool evict[kMiMoMaxOutputs] = {};
    bool keep[kMiMoMaxOutputs] = {};
    int32_t freed = 0;
    for (const MiMoOutput& record : records) {
        int32_t match = -1;
        if (record.address.sin6_family != AF_INET6) {
            logMessage("Could not parse sockaddr_storage");
        } else {
            match = m_outputs.findUdp(record.address);
        }
        // Earlier records of this hand-over count as taken: a stranger one
        // of them pushed out is gone, one it vouched for is validated.
        if (match >= 0 && evict[match]) match = -1;
        if (match >= 0 && !m_outputs[match].validated && !keep[match] &&
            record.type == MiMoType::Relay) {
            if (!evict[match]) ++freed;
            evict[match] = true;
            match = -1;
        }
        if (match >= 0) {
            if (m_outputs[match].type == MiMoType::Endpoint && record.type == MiMoType::Endpoint) {
                renamed[renamedCount] = match;
                newOrigin[renamedCount] = record.origin;
                ++renamedCount;
                keep[match] = true;
            }
            continue;
        }
        // A path named twice in one hand-over is added once, as when it is
        // named again later: every lookup by source finds one output only.
        MiMoOutput* const twice = std::find_if(added, added + k, [&](const MiMoOutput& a) {
            return record.address.sin6_family == AF_INET6 && a.origin != MiMoOrigin::TlsTunnel &&
                   sameEndpoint(a.address, record.address);
        });
        if (twice != added + k) {
            if (twice->type == MiMoType::Endpoint && record.type == MiMoType::Endpoint) {
                twice->origin = record.origin;
            }
            continue;
        }
        if ((disabled & originBit(record.origin)) != 0) continue;
        added[k] = record;
        added[k].validated = true;
        ++k;
    }

    // A hand-over always finds room while strangers hold slots: the oldest
    // of them give theirs up.
    while (m_outputs.count() - freed + k > kMiMoMaxOutputs) {
        int32_t oldest = -1;
        for (int32_t i = 0; i < m_outputs.count(); ++i) {
            const MiMoOutput& output = m_outputs[i];
            if (output.validated || evict[i] || keep[i]) continue;
            if (oldest < 0 || output.endpoint.createdMs < m_outputs[oldest].endpoint.createdMs) {
                oldest = i;
            }
        }
        if (oldest < 0) break;
        evict[oldest] = true;
        ++freed;
    }
    if (m_outputs.count() - freed + k > kMiMoMaxOutputs) {
        m_pendingOutputs.release(HandOver::Refused);
        return;
    }
    // Indexes hold until the removal: the list is ordered once, at the end.
    bool validated = false;
    for (int32_t j = 0; j < renamedCount; ++j) {
        MiMoOutput& output = m_outputs[renamed[j]];
        output.origin = newOrigin[j];
        if (!output.validated || output.awaitingRoute) {
            m_outputs.validate(renamed[j]);
            output.awaitingRoute = false;
            validated = true;
        }
    }
    removeOutputs(evict);
    describeOutputs("Added", added, k);
    for (int32_t j = 0; j < k; ++j) m_outputs.add(added[j]);
    if (validated) m_outputs.reorder();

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
    removeOutputs(remove);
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
    // A relay that answered a request of this side's has shown the path
    // alive, as a sign of life on the endpoint would have.
    const bool proven = wasRelay ? output.relay.replyCount != 0 : output.endpoint.proven;
    output.type = MiMoType::Endpoint;
    // The caller names the path: it vouches for it.
    output.awaitingRoute = false;
    output.relay = RelayState{};
    initEndpointState(output.endpoint, 0);
    output.endpoint.prio = conversion.priority;
    output.endpoint.bytesSent = bytesSent;
    output.endpoint.bytesReceived = bytesReceived;
    output.endpoint.proven = proven;
    if (tunnelMtu) {
        const uint16_t mtu = static_cast<uint16_t>(std::clamp<int32_t>(*tunnelMtu, 0, 0xffff));
        output.endpoint.mtu = mtu;
        output.endpoint.mtuCeiling = mtu;
        output.endpoint.probing = false;
    }
}

SessionStats MiMo::stats() const {
    SessionStats stats;
    const MiMoOutput* path = m_carrierRule.statsPath(m_outputs, carrier());
    if (path == nullptr) {
        stats.origin = static_cast<uint8_t>(MiMoOrigin::Unestablished);
        return stats;
    }
    const MiMoOutput& first = *path;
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
    // A carrier slow to answer: the other paths are asked at half its bound,
    // and it is given up at the bound. Only times still ahead count: the
    // thread must not wake again and again for a step already taken.
    const uint64_t now = nowMs();
    auto ahead = [&](uint64_t ms) {
        if (ms > now) waits.until(instantOfMs(ms));
    };
    if (const int32_t c = carrier(); c >= 0 && m_outputs[c].endpoint.awaitingAnswer) {
        const EndpointState& state = m_outputs[c].endpoint;
        ahead(state.unansweredSinceMs + answerBoundMs(state) / 2);
        ahead(state.unansweredSinceMs + answerBoundMs(state));
    }
    // The validated paths' silence reaches the last resort: the stream is
    // to ask the peer for a record then, and a stranger may carry it. The
    // stream's next tick takes the request, so one already due is no loop.
    if (const std::optional<uint64_t> proof = m_carrierRule.proofWantedAtMs(m_established)) {
        waits.until(instantOfMs(std::max(*proof, now)));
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
