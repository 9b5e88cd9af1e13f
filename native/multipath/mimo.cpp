/*
 * Owns a session's UDP socket, its MiMoBio and its tunnels. Caller threads hand outputs and relay
 * conversions to the network thread through hand-over slots and learn Busy, Taken or Refused;
 * queryInputs copies out the relay inputs the network thread published, with the local addresses
 * and port. create builds the socket and bio before the object, so a MiMo exists only with both.
 */
#include "multipath/mimo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "multipath/mimo_bio.h"
#include "net/address.h"

namespace hv {

namespace {

// Only the source port is set; the rest keeps SocketConfig's defaults.
SocketConfig udpSocketConfig(uint16_t srcPort) {
    SocketConfig config;
    config.srcPort = srcPort;
    return config;
}

// A retried hand-over names the same destinations in the same order.
bool sameRecord(const MiMoOutput& a, const MiMoOutput& b) {
    // The relay API key matters only for relays.
    return a.type == b.type && a.origin == b.origin &&
           a.address.sin6_family == b.address.sin6_family && sameEndpoint(a.address, b.address) &&
           (a.type != MiMoType::Relay || a.relay.apiKey == b.relay.apiKey);
}

}  // namespace

// nullptr when the socket or the bio cannot be made; only the socket failure is logged.
std::unique_ptr<MiMo> MiMo::create(uint16_t srcPort, const TlsConfig& tunnelConfig) {
    std::optional<Socket> socket = Socket::create(udpSocketConfig(srcPort), SocketType::Udp);
    if (!socket) {
        logMessage("Could not create MiMo");
        return nullptr;
    }
    std::optional<MiMoBio> bio = MiMoBio::create();
    if (!bio) return nullptr;
    return std::unique_ptr<MiMo>(new MiMo(std::move(*socket), tunnelConfig, std::move(*bio)));
}

MiMo::MiMo(Socket socket, const TlsConfig& tunnelConfig, MiMoBio bio)
    : m_socket(std::move(socket)), m_bio(std::move(bio)), m_tunnels(tunnelConfig) {
    uint16_t port = 0;
    // A port that cannot be read is stored as 0, which queryInputs treats as failure.
    if (m_socket.localPort(port) != IoResult::Ok) port = 0;
    m_internalPort.store(port, std::memory_order_release);
    // Attached once every member is built.
    m_bio.attach(*this);
}

MiMo::~MiMo() { m_socket.close(); }

HandOver MiMo::queueOutputs(const MiMoOutput* outputs, int32_t n) {
    // Busy until the network thread has freed the slot from the previous hand-over.
    if (m_pendingOutputs.busy()) return HandOver::Busy;
    // The network thread has taken the hand-over published before. When
    // this is its retry, the answer is what became of it; otherwise that
    // verdict has no one left to hear it.
    if (const auto last = m_pendingOutputs.collect()) {
        // A negative n counts as an empty list; comparing both ranges whole means a retry with
        // more or fewer records is a new hand-over.
        const std::span<const MiMoOutput> asked(outputs, static_cast<size_t>(std::max(n, 0)));
        if (std::equal(asked.begin(), asked.end(), last->records.begin(), last->records.end(),
                       sameRecord)) {
            // A caller that got Busy and retries with the same records now gets Taken or Refused.
            return last->verdict;
        }
    }
    // Too many records are refused rather than cut to the slot's capacity.
    if (n > kMiMoMaxHandOver) return HandOver::Refused;
    if (m_relayInputs.resolving()) return HandOver::Refused;
    // An empty hand-over is taken without publishing.
    if (n <= 0) return HandOver::Taken;
    m_pendingOutputs.publish({outputs, static_cast<size_t>(n)});
    // A new hand-over answers Busy; its verdict reaches the caller when it retries with the same
    // records.
    return HandOver::Busy;
}

InputsQuery MiMo::queryInputs(uint16_t& internalPort, uint8_t (*internalIpv6s)[16],
                              int32_t& internalCount, uint8_t (*relayIpv6s)[16],
                              uint16_t* relayPorts, uint8_t (*relayReflexiveIpv6s)[16],
                              uint16_t* relayReflexivePorts, uint16_t* relayRtts,
                              uint8_t* relayMiMoOrigins, int32_t& relayCount) {
    // NotReady while outputs wait for the network thread or no relay inputs are published.
    if (m_pendingOutputs.busy()) return InputsQuery::NotReady;
    const std::optional<std::span<const RelayInput>> inputs = m_relayInputs.published();
    if (!inputs) return InputsQuery::NotReady;
    const auto k = static_cast<int32_t>(inputs->size());

    internalPort = m_internalPort.load(std::memory_order_acquire);
    if (internalPort == 0) {
        logMessage("Could not query internal port");
        return InputsQuery::Failed;
    }
    if (addr::enumerate(internalIpv6s, internalCount) != NetResult::Ok) {
        logMessage("Could not run addr::enumerate");
        return InputsQuery::Failed;
    }
    // relayCount comes in as capacity and goes out as the count written: capacity 2 with 3 inputs
    // fails and writes no relays.
    if (relayCount < k) {
        logMessage("Could not resolve all relays");
        return InputsQuery::Failed;
    }
    relayCount = k;
    for (int32_t i = 0; i < k; ++i) {
        const RelayInput& input = (*inputs)[static_cast<size_t>(i)];
        std::memcpy(relayIpv6s[i], input.relayAddress, 16);
        relayPorts[i] = input.relayPort;
        std::memcpy(relayReflexiveIpv6s[i], input.reflexiveAddress, 16);
        relayReflexivePorts[i] = input.reflexivePort;
        relayRtts[i] = input.rtt;
        relayMiMoOrigins[i] = static_cast<uint8_t>(input.origin);
    }
    return InputsQuery::Written;
}

void MiMo::logInputs(uint16_t internalPort, const uint8_t (*internalIpv6s)[16],
                     int32_t internalCount, const uint8_t (*relayIpv6s)[16],
                     const uint16_t* relayPorts, const uint8_t (*relayReflexiveIpv6s)[16],
                     const uint16_t* relayReflexivePorts, const uint16_t* relayRtts,
                     const uint8_t* relayMiMoOrigins, int32_t relayCount) {
    if (internalCount + relayCount <= 0) {
        logMessage("MiMo has no inputs");
        return;
    }
    // Large enough for any int32 index with its colon.
    char index[16];
    logMessage("MiMo has %i internal inputs bound to port %i", internalCount, internalPort);
    for (int32_t i = 0; i < internalCount; ++i) {
        snprintf(index, sizeof index, "%d:", i);
        logMessage("%s %s", index, addressText(internalIpv6s[i]).c_str());
    }
    logMessage("MiMo has %i relay inputs", relayCount);
    for (int32_t i = 0; i < relayCount; ++i) {
        snprintf(index, sizeof index, "%d:", i);
        logMessage("%s %s with source [%s]:%i, reflexive address: [%s]:%i, rtt: %i", index,
                   originName(static_cast<MiMoOrigin>(relayMiMoOrigins[i])),
                   addressText(relayIpv6s[i]).c_str(), relayPorts[i],
                   addressText(relayReflexiveIpv6s[i]).c_str(), relayReflexivePorts[i],
                   relayRtts[i]);
    }
}

HandOver MiMo::queueConversions(const sockaddr_in6* addresses, const int32_t* priorities,
                                const uint8_t* origins, int32_t n) {
    // Records past the limit are dropped, where queueOutputs refuses.
    n = std::clamp(n, 0, kMiMoMaxHandOver);
    if (m_pendingConversions.busy()) return HandOver::Busy;
    // Busy while relays resolve, where queueOutputs refuses.
    if (m_relayInputs.resolving()) return HandOver::Busy;
    RelayConversion conversions[kMiMoMaxHandOver];
    for (int32_t i = 0; i < n; ++i) {
        conversions[i] = {addresses[i], priorities[i], static_cast<MiMoOrigin>(origins[i])};
    }
    m_pendingConversions.publish({conversions, static_cast<size_t>(n)});
    // Taken as soon as published; the network thread's verdict is not read here.
    return HandOver::Taken;
}

}  // namespace hv
