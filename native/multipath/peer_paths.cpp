#include "multipath/peer_paths.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/byte_reader.h"
#include "base/little_endian.h"
#include "multipath/mimo.h"
#include "multipath/relay_protocol.h"
#include "net/io_result.h"

namespace hv {

namespace {

// Where a ping and its answers are written.
constexpr int kTypeOffset = 4;
constexpr int kInitiatorOffset = 5;
constexpr int kResponderOffset = 13;

constexpr uint32_t kSteadyInterval = 2500;
constexpr uint32_t kProbeInterval = 40;
constexpr uint64_t kFastProbeSteps = 17;

// The round trip against this side's own clock, from the low 32 bits of a
// time stamp it sent; modulo 65,536 like the samples of the ring.
uint16_t rttSampleSince(uint32_t stampMs) {
    return static_cast<uint16_t>(static_cast<uint32_t>(nowMs()) - stampMs);
}

void addRttSample(EndpointState& state, uint16_t sample) {
    state.rtt[state.rttIndex] = sample;
    state.rttIndex = static_cast<uint8_t>((state.rttIndex + 1) % kRttSamples);
}

// The fields of a control packet.
struct Probe {
    uint8_t type = 0;
    uint64_t initiatorMs = 0;
    uint64_t responderMs = 0;
};

std::optional<Probe> readProbe(std::span<const uint8_t> datagram) {
    // A control packet is at least kProbeMinSize bytes and starts with four
    // zero bytes, which no DTLS record does.
    ByteReader reader(datagram);
    uint32_t marker = 1;
    Probe probe;
    if (datagram.size() < static_cast<size_t>(kProbeMinSize) || !reader.readU32le(marker) ||
        marker != 0 || !reader.readU8(probe.type) || !reader.readU64le(probe.initiatorMs) ||
        !reader.readU64le(probe.responderMs)) {
        return std::nullopt;
    }
    return probe;
}

// One of this side's own control packets come back: the field that the
// sender of a packet writes itself (a ping's initiator time, a pong's
// responder time, and an acknowledgement's initiator time, that of its
// sender's ping) holds a stamp of this side's for the path. Nobody answers
// with that; a reflector sends back what it got.
bool reflected(const StampKey& key, const DatagramSource& path, const Probe& probe, uint64_t now) {
    switch (static_cast<ProbeType>(probe.type)) {
        case ProbeType::Ping:
        case ProbeType::PongAck:
            return key.sentAt(path, StampKind::Ping, probe.initiatorMs, now).has_value();
        case ProbeType::Pong: return key.sentAt(path, StampKind::Pong, probe.responderMs, now).has_value();
        default: return false;
    }
}

// Sends a ping of length bytes; the result of the send. An answer is awaited
// from the first ping that left since the last sign of life.
IoResult sendPingOf(MiMo& mimo, MiMoOutput& endpoint, uint16_t length) {
    EndpointState& state = endpoint.endpoint;
    // The MTU never rises above the ping buffer; this only guards it.
    length = std::min<uint16_t>(length, kMiMoMaxDatagram);
    // A ping that a path's allowance holds back never left: the next may go
    // as soon as the allowance lets it.
    if (!mimo.mayAddress(endpoint, length)) return IoResult::WouldBlock;
    const uint64_t now = nowMs();
    uint8_t ping[kMiMoMaxDatagram] = {};
    ping[kTypeOffset] = static_cast<uint8_t>(ProbeType::Ping);
    storeLe64(ping + kInitiatorOffset, mimo.stampKey().stamp(pathOf(endpoint), StampKind::Ping, now));

    state.lastPingSentMs = now;
    const IoResult result = mimo.sendTo(endpoint, {ping, length});
    if (result != IoResult::Ok) return result;
    state.bytesSent += length;
    // A probe larger than the path is known to carry may be lost for its
    // size alone: only a ping within the MTU must be answered.
    if (!state.awaitingAnswer && length <= state.mtu) {
        state.awaitingAnswer = true;
        state.unansweredSinceMs = now;
    }
    return result;
}

}  // namespace

uint32_t choosePingDelay(EndpointState& state) {
    if (!state.proven) {
        state.pingsBeforeReceive += 1;
        return backoff(state.pingsBeforeReceive, 500);
    }
    if (state.mtu == state.mtuCeiling || !state.probing) return kSteadyInterval;
    const uint64_t step = state.probeStep;
    const bool fast = step < kFastProbeSteps;
    if (fast || step % 2 == 0) {
        // Sizes between the MTU and the ceiling in quarters, the ceiling
        // first: the factor runs 4, 3, 2, 1, 0 with the step (the unsigned
        // wrap of 4 - step keeps the cycle going past step 4).
        const uint64_t factor = (uint64_t{4} - step) % 5;
        const uint32_t quarter = static_cast<uint32_t>(state.mtuCeiling - state.mtu) / 4;
        state.pendingProbeSize = static_cast<uint16_t>(state.mtu + quarter * factor);
    }
    state.probeStep = step + 1;
    return fast ? kProbeInterval : kSteadyInterval;
}

bool sendPing(MiMo& mimo, MiMoOutput& endpoint) {
    EndpointState& state = endpoint.endpoint;
    uint16_t length = state.mtu;
    if (state.pendingProbeSize != 0) {
        length = state.pendingProbeSize;
        state.pendingProbeSize = 0;
    }
    switch (sendPingOf(mimo, endpoint, length)) {
        case IoResult::Error: return false;
        case IoResult::MessageTooLong: state.mtu = kMiMoSafeMtu; break;
        default: break;
    }
    deadlineIn(state.nextPing, choosePingDelay(state));
    return true;
}

void sendEarlyPing(MiMo& mimo, MiMoOutput& endpoint) {
    EndpointState& state = endpoint.endpoint;
    if (nowMs() < state.lastPingSentMs + kEarlyPingGapMs) return;
    if (sendPingOf(mimo, endpoint, state.mtu) == IoResult::MessageTooLong) state.mtu = kMiMoSafeMtu;
}

bool isReflection(const StampKey& key, const DatagramSource& from, std::span<const uint8_t> datagram,
                  uint64_t nowMs) {
    const std::optional<Probe> probe = readProbe(datagram);
    return probe && reflected(key, from, *probe, nowMs);
}

ProbeOutcome handleProbePacket(MiMo& mimo, MiMoOutput& endpoint, std::span<uint8_t> datagram) {
    const std::optional<Probe> probe = readProbe(datagram);
    if (!probe) return ProbeOutcome::Dtls;
    const auto length = static_cast<uint32_t>(datagram.size());
    EndpointState& state = endpoint.endpoint;
    const uint64_t now = nowMs();
    const StampKey& key = mimo.stampKey();
    const DatagramSource path = pathOf(endpoint);
    // This side's own packet come back (a plain UDP echo at the address) is
    // not answered: the pong to its ping would come back as well, and the
    // acknowledgement of that would echo this side's pong; its pong or
    // acknowledgement come back answers nothing this side asked.
    if (reflected(key, path, *probe, now)) return ProbeOutcome::Consumed;
    using Echo = EchoWindow::Echo;
    auto take = [&](EchoWindow& window, StampKind kind, uint64_t echoed) {
        return window.take(key.sentAt(path, kind, echoed, now));
    };
    // A fresh echo of a stamp this side sent on the path: the packet came
    // back from the path's address, so it measures the round trip and shows
    // how large a datagram the path carries.
    auto echoed = [&](uint64_t stamp) {
        // Its low 32 bits are the time it left.
        addRttSample(state, rttSampleSince(static_cast<uint32_t>(stamp)));
        if (state.pendingProbeSize <= length) state.pendingProbeSize = 0;
        if (state.probing) {
            // A control packet larger than a ping can be (read with a larger
            // buffer) must not make the next ping exceed its buffer.
            const uint16_t size = static_cast<uint16_t>(std::min<uint32_t>(length, kMiMoMaxDatagram));
            state.mtu = std::max(state.mtu, size);
            state.mtuCeiling = std::max(state.mtuCeiling, state.mtu);
        }
        return ProbeOutcome::SignOfLife;
    };
    // Answers go back on the same path with the same length, the fill
    // carried unchanged.
    auto answer = [&](ProbeType as) {
        datagram[kTypeOffset] = static_cast<uint8_t>(as);
        return mimo.sendTo(endpoint, datagram) == IoResult::Ok;
    };
    switch (static_cast<ProbeType>(probe->type)) {
        case ProbeType::Ping:
            storeLe64(datagram.data() + kResponderOffset, key.stamp(path, StampKind::Pong, now));
            if (answer(ProbeType::Pong)) state.bytesSent += length;
            return ProbeOutcome::Consumed;
        case ProbeType::Pong: {
            // Only a pong to a ping of this side's on the path is
            // acknowledged: any other answers nothing this side asked here.
            const Echo echo = take(state.pings, StampKind::Ping, probe->initiatorMs);
            if (echo == Echo::Foreign) return ProbeOutcome::Consumed;
            if (answer(ProbeType::PongAck)) state.bytesSent += length;
            return echo == Echo::Fresh ? echoed(probe->initiatorMs) : ProbeOutcome::Consumed;
        }
        case ProbeType::PongAck:
            return take(state.pongs, StampKind::Pong, probe->responderMs) == Echo::Fresh
                       ? echoed(probe->responderMs)
                       : ProbeOutcome::Consumed;
        default: return ProbeOutcome::Consumed;
    }
}

}  // namespace hv
