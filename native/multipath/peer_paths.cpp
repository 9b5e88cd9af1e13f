#include "multipath/peer_paths.h"

#include <algorithm>
#include <cstring>

#include "base/little_endian.h"
#include "multipath/mimo.h"
#include "multipath/relay_protocol.h"

namespace hv {

namespace {

constexpr int kTypeOffset = 4;
constexpr int kInitiatorOffset = 5;
constexpr int kResponderOffset = 13;

constexpr uint16_t kFallbackMtu = 1024;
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

}  // namespace

uint32_t choosePingDelay(EndpointState& state) {
    if (state.bytesReceived == 0) {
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
    uint8_t ping[kMiMoMaxDatagram] = {};
    ping[kTypeOffset] = static_cast<uint8_t>(ProbeType::Ping);
    storeLe64(ping + kInitiatorOffset, nowMs());

    uint16_t length = state.mtu;
    if (state.pendingProbeSize != 0) {
        length = state.pendingProbeSize;
        state.pendingProbeSize = 0;
    }
    // The MTU never rises above the ping buffer; this only guards it.
    length = std::min<uint16_t>(length, kMiMoMaxDatagram);

    switch (mimo.sendTo(endpoint, ping, length)) {
        case IoResult::Ok: state.bytesSent += length; break;
        case IoResult::Error: return false;
        case IoResult::MessageTooLong: state.mtu = kFallbackMtu; break;
        default: break;
    }
    deadlineIn(state.nextPing, choosePingDelay(state));
    return true;
}

bool handleProbePacket(MiMo& mimo, MiMoOutput& endpoint, uint8_t* datagram, uint32_t length) {
    if (length < static_cast<uint32_t>(kProbeMinSize) || loadLe32(datagram) != 0) return false;
    EndpointState& state = endpoint.endpoint;
    if (state.pendingProbeSize <= length) state.pendingProbeSize = 0;
    if (state.probing) {
        // A control packet larger than a ping can be (read with a larger
        // buffer) must not make the next ping exceed its buffer.
        const uint16_t size = static_cast<uint16_t>(std::min<uint32_t>(length, kMiMoMaxDatagram));
        state.mtu = std::max(state.mtu, size);
        state.mtuCeiling = std::max(state.mtuCeiling, state.mtu);
    }
    switch (static_cast<ProbeType>(datagram[kTypeOffset])) {
        case ProbeType::Ping:
            storeLe64(datagram + kResponderOffset, nowMs());
            datagram[kTypeOffset] = static_cast<uint8_t>(ProbeType::Pong);
            if (mimo.sendTo(endpoint, datagram, static_cast<int32_t>(length)) == IoResult::Ok) {
                state.bytesSent += length;
            }
            break;
        case ProbeType::Pong:
            addRttSample(state, rttSampleSince(loadLe32(datagram + kInitiatorOffset)));
            datagram[kTypeOffset] = static_cast<uint8_t>(ProbeType::PongAck);
            if (mimo.sendTo(endpoint, datagram, static_cast<int32_t>(length)) == IoResult::Ok) {
                state.bytesSent += length;
            }
            break;
        case ProbeType::PongAck:
            addRttSample(state, rttSampleSince(loadLe32(datagram + kResponderOffset)));
            break;
        default: break;
    }
    return true;
}

}  // namespace hv
