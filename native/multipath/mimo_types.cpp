/*
 * Builds and logs the table of MiMo outputs, which holds relays that carry an API key and peer
 * endpoints. buildMiMoOutputs fills a caller's array in a fixed order: relays first, then three
 * endpoint groups. It drops duplicates and staggers each record's first request or ping by 10 ms
 * per slot, all timed from one steady-clock reading. The RTT helpers read each state's ring of
 * round-trip samples, where zero marks an empty slot; retransmissionTimeoutMs smooths them into
 * the time-out that answerBoundMs turns into the wait used by answerOverdue and askedInVain.
 */
#include "multipath/mimo_types.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "base/log.h"
#include "net/address.h"

namespace hv {

namespace {

// Deadlines are in nanoseconds on nowNs's clock, so 10 ms after 5,000,000 ns is 15,000,000.
Deadline deadlineAfter(int64_t nowNs, int64_t ms) { return nowNs + ms * 1000000; }

// The key's 8 bytes read as a little-endian number.
uint64_t keyOf(const uint8_t (&apiKey)[8]) {
    uint64_t key = 0;
    ByteReader reader{std::span<const uint8_t>(apiKey)};
    reader.readU64le(key);  // the eight bytes are always there
    return key;
}

void initRelayAt(RelayState& state, const uint8_t (&apiKey)[8], int32_t n, int64_t nowNs) {
    // Resetting first leaves every field not set below at its default; the millisecond fields are
    // truncated from nowNs, while nextRequest stays in nanoseconds.
    state = RelayState{};
    state.apiKey = keyOf(apiKey);
    const uint64_t now = static_cast<uint64_t>(nowNs / 1000000);
    state.lastReplyMs = now;
    state.createdMs = now;
    // The relay in slot 3 sends its first request 30 ms after now.
    state.nextRequest = deadlineAfter(nowNs, static_cast<int64_t>(n) * 10);
    // Random bytes in any order are a random number.
    RAND_bytes(reinterpret_cast<uint8_t*>(&state.echoSecret), sizeof state.echoSecret);
}

void initEndpointAt(EndpointState& state, int64_t firstPingInMs, int64_t nowNs) {
    // The MTU starts at the safe value, the ceiling at the largest datagram, and both echo windows
    // at the creation time.
    state = EndpointState{};
    const uint64_t now = static_cast<uint64_t>(nowNs / 1000000);
    state.createdMs = now;
    state.lastReceiveMs = now;
    state.nextPing = deadlineAfter(nowNs, firstPingInMs);
    state.mtu = kMiMoSafeMtu;
    state.mtuCeiling = static_cast<uint16_t>(kMiMoMaxDatagram);
    state.probing = true;
    state.pings = EchoWindow(now);
    state.pongs = EchoWindow(now);
}

bool sameAddressBytes(const sockaddr_in6& a, const uint8_t (&b)[16]) {
    return std::memcmp(a.sin6_addr.s6_addr, b, sizeof b) == 0;
}

// Appends an endpoint for each address unless an endpoint with the same
// address and port was built earlier in this call.
void appendEndpoints(const uint8_t (*addresses)[16], int32_t n, const uint16_t* ports,
                     uint16_t commonPort, MiMoOrigin origin, MiMoOutput* outputs, int32_t& count,
                     int64_t nowNs) {
    for (int32_t i = 0; i < n; ++i) {
        // ports, when given, has one entry per address; otherwise every address uses commonPort.
        // The port is put in network order so that it can be compared with stored addresses.
        const uint16_t port = htons(ports != nullptr ? ports[i] : commonPort);
        bool duplicate = false;
        // The search covers every record already in outputs, earlier groups included, but a relay
        // never counts as a duplicate of an endpoint.
        for (int32_t j = 0; j < count && !duplicate; ++j) {
            duplicate = outputs[j].type == MiMoType::Endpoint &&
                        outputs[j].address.sin6_port == port &&
                        sameAddressBytes(outputs[j].address, addresses[i]);
        }
        if (duplicate) continue;
        MiMoOutput& record = outputs[count];
        record = MiMoOutput{};
        record.type = MiMoType::Endpoint;
        toSockaddrIn6(addresses[i], port, record.address);
        record.origin = origin;
        // The slot index staggers first pings by 10 ms each: the record in slot 4 first pings 40
        // ms from now.
        initEndpointAt(record.endpoint, static_cast<int64_t>(count) * 10, nowNs);
        ++count;
    }
}

}  // namespace

const char* originName(MiMoOrigin origin) {
    switch (origin) {
        case MiMoOrigin::UdpProxy: return "udp_proxy";
        case MiMoOrigin::TlsTunnel: return "tls_tunnel";
        case MiMoOrigin::P2pViaInternalPort: return "p2p_via_internal_port";
        case MiMoOrigin::P2pViaExternalPort: return "p2p_via_external_port";
        case MiMoOrigin::P2pDiscovered: return "p2p_discovered";
        // Any origin without its own case, such as a byte cast from the relay origin list, is
        // shown as unestablished.
        default: return "unestablished";
    }
}

const char* typeName(MiMoType type) {
    switch (type) {
        case MiMoType::Relay: return "Relay";
        case MiMoType::Endpoint: return "Endpoint";
    }
    return "Unhandled MiMoType";
}

// The three results are distinct bits; every origin other than UdpProxy and TlsTunnel shares 0x01.
uint8_t originBit(MiMoOrigin origin) {
    switch (origin) {
        case MiMoOrigin::UdpProxy: return 0x02;
        case MiMoOrigin::TlsTunnel: return 0x04;
        default: return 0x01;
    }
}

float meanRtt(const uint16_t (&rtt)[kRttSamples]) {
    uint32_t sum = 0;
    uint32_t samples = 0;
    // Samples {0, 40, 60, 0, ...} average to 50, and an all-empty ring gives 0.
    for (uint16_t sample : rtt) {
        if (sample == 0) continue;
        sum += sample;
        ++samples;
    }
    return samples == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(samples);
}

int32_t roundedMeanRtt(const uint16_t (&rtt)[kRttSamples]) {
    // lround rounds halves away from zero, so a mean of 49.5 ms gives 50.
    return static_cast<int32_t>(std::lround(meanRtt(rtt)));
}

uint64_t answerBoundMs(const EndpointState& state) {
    // Near a second until the path's round trip is known; then a few of
    // its retransmission time-outs, so that a slow path is not taken for a
    // broken one and a lost ping on a fast one costs little.
    constexpr uint64_t kUnmeasuredMs = 1000;
    constexpr uint64_t kMinMs = 300;
    constexpr uint64_t kMaxMs = 2000;
    const int32_t rto = retransmissionTimeoutMs(state.rtt, state.rttIndex);
    if (rto <= 0) return kUnmeasuredMs;
    // An RTO of 50 ms gives 150, raised to 300; 400 gives 1200; 1000 gives 3000, cut to 2000.
    return std::clamp<uint64_t>(3 * static_cast<uint64_t>(rto), kMinMs, kMaxMs);
}

bool answerOverdue(const EndpointState& state, uint64_t nowMs) {
    // False while no answer is awaited; the bound is recomputed from the current samples on each
    // call.
    return state.awaitingAnswer && nowMs >= state.unansweredSinceMs + answerBoundMs(state);
}

bool askedInVain(const MiMoOutput& output, uint64_t nowMs) {
    const EndpointState& state = output.endpoint;
    // Relays and validated outputs always give false.
    return !output.validated && output.type == MiMoType::Endpoint && state.asked &&
           nowMs >= state.askedAtMs + answerBoundMs(state);
}

int32_t retransmissionTimeoutMs(const uint16_t (&rtt)[kRttSamples], uint8_t nextIndex) {
    constexpr double kAlpha = 1.0 / 8;
    constexpr double kBeta = 1.0 / 4;
    constexpr double kGranularityMs = 1;
    constexpr double kMaxMs = 60000;
    double srtt = 0;
    double rttvar = 0;
    bool measured = false;
    // Walks the ring from nextIndex and wraps, so if nextIndex is the slot written next, samples
    // are read oldest first.
    for (int i = 0; i < kRttSamples; ++i) {
        const double sample = rtt[(nextIndex + i) % kRttSamples];
        if (sample == 0) continue;
        if (!measured) {
            srtt = sample;
            rttvar = sample / 2;
            measured = true;
            continue;
        }
        // rttvar is updated before srtt so that it uses the previous smoothed value. Samples 100
        // then 60 give rttvar 0.75*50 + 0.25*40 = 47.5 and srtt 0.875*100 + 0.125*60 = 95.
        rttvar = (1 - kBeta) * rttvar + kBeta * std::fabs(srtt - sample);
        srtt = (1 - kAlpha) * srtt + kAlpha * sample;
    }
    // Zero means no sample yet, which answerBoundMs treats as an unmeasured path.
    if (!measured) return 0;
    // The variance term is at least 1 ms and the result is capped at 60 s, then rounded up. A
    // single sample of 100 gives 100 + 4*50 = 300, and the two samples above give 95 + 190 = 285.
    const double rto = srtt + std::max(kGranularityMs, 4 * rttvar);
    return static_cast<int32_t>(std::ceil(std::min(rto, kMaxMs)));
}

void initRelayState(RelayState& state, const uint8_t (&apiKey)[8], int32_t n) {
    initRelayAt(state, apiKey, n, steadyNowNs());
}

void initEndpointState(EndpointState& state, uint32_t firstPingInMs) {
    initEndpointAt(state, firstPingInMs, steadyNowNs());
}

OutputsBuilt buildMiMoOutputs(uint16_t peerInternalPort, const uint8_t (*peerInternalIpv6s)[16],
                              int32_t peerInternalCount, const uint8_t (*peerExternalIpv6s)[16],
                              const uint16_t* peerExternalPorts, int32_t peerExternalCount,
                              const uint8_t (*relayIpv6s)[16], const uint16_t* relayPorts,
                              const uint8_t (*relayApiKeys)[8], const uint8_t* relayMiMoOrigins,
                              int32_t relayCount, MiMoOutput* outputs, int32_t& count) {
    // count holds the array's capacity on entry and the number of records built on return.
    const int32_t capacity = count;
    count = 0;
    const int64_t nowNs = steadyNowNs();
    // A group that does not fit ends the building with the groups before it.
    auto built = [&] {
        const bool asked = relayCount > 0 || peerInternalCount > 0 || peerExternalCount > 0;
        // NoneFit only when something was requested and nothing was built; a table cut short after
        // some groups, or an empty request, reports Built.
        return asked && count == 0 ? OutputsBuilt::NoneFit : OutputsBuilt::Built;
    };

    // Each group is checked against the room left using its full size before duplicates are
    // dropped, so a group that would fit after deduplication can still end the building.
    if (capacity < relayCount) return built();
    for (int32_t i = 0; i < relayCount; ++i) {
        const uint16_t port = htons(relayPorts[i]);
        const MiMoOrigin origin = static_cast<MiMoOrigin>(relayMiMoOrigins[i]);
        bool duplicate = false;
        for (int32_t j = 0; j < count && !duplicate; ++j) {
            // The same relay address and port under two origins gives two records.
            duplicate = outputs[j].type == MiMoType::Relay && outputs[j].origin == origin &&
                        outputs[j].address.sin6_port == port &&
                        sameAddressBytes(outputs[j].address, relayIpv6s[i]);
        }
        if (duplicate) continue;
        MiMoOutput& record = outputs[count];
        record = MiMoOutput{};
        record.type = MiMoType::Relay;
        toSockaddrIn6(relayIpv6s[i], port, record.address);
        record.origin = origin;
        initRelayAt(record.relay, relayApiKeys[i], count, nowNs);
        ++count;
    }

    if (capacity - count < peerInternalCount) return built();
    appendEndpoints(peerInternalIpv6s, peerInternalCount, nullptr, peerInternalPort,
                    MiMoOrigin::P2pViaInternalPort, outputs, count, nowNs);

    if (peerExternalCount < 1) return built();
    if (peerExternalCount > capacity - count) return built();
    appendEndpoints(peerExternalIpv6s, peerExternalCount, peerExternalPorts, 0,
                    MiMoOrigin::P2pViaExternalPort, outputs, count, nowNs);

    if (peerExternalCount > capacity - count) return built();
    // External addresses are tried again on the peer's internal port; one whose external port
    // already equals that port is skipped as a duplicate.
    appendEndpoints(peerExternalIpv6s, peerExternalCount, nullptr, peerInternalPort,
                    MiMoOrigin::P2pViaInternalPort, outputs, count, nowNs);
    return built();
}

void describeOutput(const char* name, const MiMoOutput& output) {
    const AddressText address = addressText(output.address);
    const int port = ntohs(output.address.sin6_port);
    switch (output.type) {
        case MiMoType::Relay:
            // The key lets anyone who holds it use the relay: the log, a
            // plain file, shows only enough of it to tell keys apart.
            logMessage("%s %s (%s) with destination [%s]:%i, rtt: %03.2f, API key: ****%04llx",
                       name, typeName(output.type), originName(output.origin), address.c_str(),
                       port, static_cast<double>(meanRtt(output.relay.rtt)),
                       static_cast<unsigned long long>(output.relay.apiKey & 0xffff));
            return;
        case MiMoType::Endpoint: {
            const EndpointState& state = output.endpoint;
            // Byte counts print in decimal megabytes, so 2,500,000 bytes sent shows as 2.50MB.
            logMessage(
                "%s %s [%s]:%i, mtu: %i, rtt: %03.2f, s/r: %03.2fMB/%03.2fMB, prio: %i, origin: %s",
                name, typeName(output.type), address.c_str(), port, state.mtu,
                static_cast<double>(meanRtt(state.rtt)),
                static_cast<double>(static_cast<float>(state.bytesSent) / 1000000.0f),
                static_cast<double>(static_cast<float>(state.bytesReceived) / 1000000.0f),
                state.prio, originName(output.origin));
            return;
        }
    }
    logMessage("Unhandled MiMoType");
}

void describeOutputs(const char* prefix, const MiMoOutput* outputs, int32_t n) {
    if (n <= 0) {
        logMessage("%s no outputs", prefix);
        return;
    }
    logMessage("%s %i outputs:", prefix, n);
    for (int32_t i = 0; i < n; ++i) {
        // Sixteen bytes hold any 32-bit index with its sign, the colon and the terminator.
        char name[16];
        snprintf(name, sizeof name, "%d:", i);
        describeOutput(name, outputs[i]);
    }
}

}  // namespace hv
