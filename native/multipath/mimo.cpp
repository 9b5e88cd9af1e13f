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

SocketConfig udpSocketConfig(uint16_t srcPort) {
    SocketConfig config;
    config.srcPort = srcPort;
    return config;
}

// A retried hand-over names the same destinations in the same order.
bool sameRecord(const MiMoOutput& a, const MiMoOutput& b) {
    return a.type == b.type && a.origin == b.origin &&
           a.address.sin6_family == b.address.sin6_family && sameEndpoint(a.address, b.address) &&
           (a.type != MiMoType::Relay || a.relay.apiKey == b.relay.apiKey);
}

}  // namespace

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
    : m_socket(std::move(socket)), m_tunnelConfig(tunnelConfig), m_bio(std::move(bio)) {
    uint16_t port = 0;
    if (m_socket.localPort(port) != IoResult::Ok) port = 0;
    m_internalPort.store(port, std::memory_order_release);
    m_bio.attach(*this);
}

MiMo::~MiMo() {
    m_socket.close();
    for (int32_t slot = kMiMoMaxTunnels - 1; slot >= 0; --slot) m_tunnels[slot].reset();
}

int32_t MiMo::findOutput(MiMoType type, uint16_t portNetworkOrder, const uint8_t (&address)[16],
                         std::optional<MiMoOrigin> origin) const {
    for (int32_t i = 0; i < m_outputCount; ++i) {
        const MiMoOutput& output = m_outputs[i];
        if (output.type == type && output.address.sin6_port == portNetworkOrder &&
            std::memcmp(output.address.sin6_addr.s6_addr, address, sizeof address) == 0 &&
            (!origin || output.origin == *origin)) {
            return i;
        }
    }
    return -1;
}

int MiMo::queueOutputs(const MiMoOutput* outputs, int32_t n) {
    if (m_pendingOutputCount.load(std::memory_order_acquire) > 0) return 2;
    if (m_outputVerdictDue) {
        // The network thread has taken the hand-over published before. When
        // this is its retry, the answer is what became of it; otherwise that
        // verdict has no one left to hear it.
        m_outputVerdictDue = false;
        bool same = n == m_queuedOutputCount;
        for (int32_t i = 0; same && i < n; ++i) same = sameRecord(outputs[i], m_pendingOutputs[i]);
        if (same) return m_outputVerdict.load(std::memory_order_acquire);
    }
    if (n > kMiMoMaxHandOver) return 1;
    if ((m_relayInputCount.load(std::memory_order_acquire) & kRelayInputsResolving) != 0) return 1;
    if (n <= 0) return 0;
    std::copy_n(outputs, n, m_pendingOutputs);
    m_queuedOutputCount = n;
    m_outputVerdictDue = true;
    m_pendingOutputCount.store(n, std::memory_order_release);
    return 2;
}

int MiMo::queryInputs(uint16_t& internalPort, uint8_t (*internalIpv6s)[16], int32_t& internalCount,
                      uint8_t (*relayIpv6s)[16], uint16_t* relayPorts,
                      uint8_t (*relayReflexiveIpv6s)[16], uint16_t* relayReflexivePorts,
                      uint16_t* relayRtts, uint8_t* relayMiMoOrigins, int32_t& relayCount) {
    if (m_pendingOutputCount.load(std::memory_order_acquire) != 0) return 2;
    const uint32_t inputCount = m_relayInputCount.load(std::memory_order_acquire);
    if ((inputCount & kRelayInputsResolving) != 0) return 2;
    const int32_t k = static_cast<int32_t>(
        std::min<uint32_t>(inputCount & kRelayInputCountMask, kMaxRelayInputs));

    internalPort = m_internalPort.load(std::memory_order_acquire);
    if (internalPort == 0) {
        logMessage("Could not query internal port");
        return 1;
    }
    if (addr::enumerate(internalIpv6s, internalCount) != NetResult::Ok) {
        logMessage("Could not run addr::enumerate");
        return 1;
    }
    if (relayCount < k) {
        logMessage("Could not resolve all relays");
        return 1;
    }
    relayCount = k;
    for (int32_t i = 0; i < k; ++i) {
        const RelayInput& input = m_relayInputs[i];
        std::memcpy(relayIpv6s[i], input.relayAddress, 16);
        relayPorts[i] = input.relayPort;
        std::memcpy(relayReflexiveIpv6s[i], input.reflexiveAddress, 16);
        relayReflexivePorts[i] = input.reflexivePort;
        relayRtts[i] = input.rtt;
        relayMiMoOrigins[i] = static_cast<uint8_t>(input.origin);
    }
    return 0;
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

int MiMo::queueConversions(const sockaddr_in6* addresses, const int32_t* priorities,
                           const uint8_t* origins, int32_t n) {
    n = std::clamp(n, 0, kMiMoMaxHandOver);
    if (m_pendingConversionCount.load(std::memory_order_acquire) != 0) return 2;
    if ((m_relayInputCount.load(std::memory_order_acquire) & kRelayInputsResolving) != 0) return 2;
    for (int32_t i = 0; i < n; ++i) {
        m_pendingConversionAddresses[i] = addresses[i];
        m_pendingConversionPriorities[i] = priorities[i];
        m_pendingConversionOrigins[i] = static_cast<MiMoOrigin>(origins[i]);
    }
    m_pendingConversionCount.store(n, std::memory_order_release);
    return 0;
}

}  // namespace hv
