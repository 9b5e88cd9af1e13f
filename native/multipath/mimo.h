// MiMo: the multi-path datagram transport of one session. One non-blocking
// dual-stack UDP socket and up to 32 outputs (candidate paths to the peer):
// relays, reached over UDP or through a TLS tunnel, and peer endpoints. It
// learns this host's reflexive address from the relays, keeps the peer
// paths alive and probes their MTU, receives from all of them, orders them
// and sends the DTLS session's datagrams over the best one, outputs[0]. To
// the TLS library it is one datagram BIO (MiMoBio, see mimo_bio.h).
//
// Threads: the session's network thread constructs, polls, receives, sends
// and destroys it. Caller threads (the C interface, serialised by the
// library's API mutex) reach it only through the hand-over functions
// queueOutputs, queryInputs and queueConversions, which publish fixed
// arrays with a release store of a count and never block.
//
// A MiMo never moves (it is made on the heap): its BIO finds it through a
// pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "multipath/mimo_bio.h"
#include "multipath/mimo_types.h"
#include "multipath/relay_protocol.h"
#include "multipath/session_stats.h"
#include "net/io_result.h"
#include "net/socket.h"
#include "tls/bio_pair.h"
#include "tls/tls_config.h"
#include "tls/tls_tunnel.h"

namespace hv {

inline constexpr int32_t kMiMoMaxTunnels = 32;
inline constexpr int32_t kMiMoMaxHandOver = 32;

class MiMo {
public:
    // The session's UDP socket on srcPort (0: the system chooses) and the
    // BIO. Nothing, after the lines of the part that failed, when either
    // cannot be made.
    static std::unique_ptr<MiMo> create(uint16_t srcPort, const TlsConfig& tunnelConfig);
    // The socket is closed first, the tunnels go last to first.
    ~MiMo();
    MiMo(const MiMo&) = delete;
    MiMo& operator=(const MiMo&) = delete;

    // --- network thread ---------------------------------------------------

    // The BIO handed to the DTLS session's connection, which takes it over.
    BioPair& bioPair() { return m_bio.bioPair(); }

    // One round: relay requests and pings, a receive into the stash, the
    // hand-overs, tunnel handshakes, pruning, conversions and the status
    // line. 0 to go on; 1 when every output has been gone for 10 s.
    int poll();
    // One DTLS datagram into buffer (size: capacity in, length out): Ok, or
    // WouldBlock with size 0. Control traffic met on the way is consumed.
    IoResult receive(uint8_t* buffer, int32_t& size);
    // One DTLS datagram on outputs[0]: Ok, or WouldBlock when there is no
    // live first path, the datagram exceeds its MTU or the send failed.
    IoResult send(const uint8_t* data, int32_t length);
    // One datagram on one output, by its tunnel or the UDP socket.
    IoResult sendTo(const MiMoOutput& output, const uint8_t* data, int32_t length);
    // The stash first, else receive; "Not enough space" when the stashed
    // datagram exceeds the buffer (it stays stashed).
    IoResult recv(uint8_t* buffer, int32_t& size);
    // The statistics of outputs[0] when it is an endpoint.
    SessionStats stats() const;

    // What the BIO answers about the path that carries the session.
    int pathMtu() const;
    int pathRtt() const;
    int pathOrigin() const;

    // Orders outputs: live endpoints first, local ones before public ones,
    // public ones by priority. True when outputs[0] is a live endpoint.
    static bool sortOutputs(MiMoOutput* outputs, int32_t count);

    // --- caller threads (API mutex held) ------------------------------------

    // Hands over output records: 0 taken, 1 refused (more than 32 records,
    // relays still being resolved, or no room beside the existing outputs),
    // 2 busy: retry later. A hand-over is answered 2 until the network
    // thread has taken it; the retry with the same records then learns
    // whether they were added (0) or refused (1).
    int queueOutputs(const MiMoOutput* outputs, int32_t n);
    // This host's inputs: the internal port and interface addresses, and one
    // entry per relay that answered. 0 written, 1 failed (logged), 2 not
    // ready: outputs not taken yet or relays still being resolved. The
    // counts are capacities in and numbers written out.
    int queryInputs(uint16_t& internalPort, uint8_t (*internalIpv6s)[16], int32_t& internalCount,
                    uint8_t (*relayIpv6s)[16], uint16_t* relayPorts,
                    uint8_t (*relayReflexiveIpv6s)[16], uint16_t* relayReflexivePorts,
                    uint16_t* relayRtts, uint8_t* relayMiMoOrigins, int32_t& relayCount);
    // The log lines of what queryInputs answered.
    static void logInputs(uint16_t internalPort, const uint8_t (*internalIpv6s)[16],
                          int32_t internalCount, const uint8_t (*relayIpv6s)[16],
                          const uint16_t* relayPorts, const uint8_t (*relayReflexiveIpv6s)[16],
                          const uint16_t* relayReflexivePorts, const uint16_t* relayRtts,
                          const uint8_t* relayMiMoOrigins, int32_t relayCount);
    // Relays (by address and port) to turn into endpoints with a priority;
    // the origin says which kind of relay. At most 32 are kept. 0 taken,
    // 2 busy or relays still being resolved.
    int queueConversions(const sockaddr_in6* addresses, const int32_t* priorities,
                         const uint8_t* origins, int32_t n);

    // --- members nothing in the library calls -------------------------------

    int descriptor() const { return m_socket.descriptor(); }
    NetResult closeSocket() { return m_socket.close(); }
    void markOutputsChanged() { m_outputsChanged.store(true, std::memory_order_release); }
    // Outputs whose origin bit is set are refused or dropped from now on:
    // 0x02 udp_proxy, 0x04 tls_tunnel, 0x01 every other origin.
    void disableOrigins(uint8_t mask) {
        m_disabledOrigins.fetch_or(mask, std::memory_order_acq_rel);
    }
    // The index of the first output of that type, address and port (network
    // order) and, when given, origin; -1 when there is none.
    int32_t findOutput(MiMoType type, uint16_t portNetworkOrder, const uint8_t (&address)[16],
                       std::optional<MiMoOrigin> origin = std::nullopt) const;

    // Network-thread views of the state, for the statistics and for tests.
    int32_t outputCount() const { return m_outputCount; }
    const MiMoOutput& output(int32_t i) const { return m_outputs[i]; }
    bool active() const { return m_active; }
    int32_t stashLength() const { return m_stashLength; }
    int32_t tunnelCount() const { return m_tunnelCount; }
    const TlsTunnel* tunnel(int32_t slot) const { return m_tunnels[slot].get(); }
    bool allOutputsGoneArmed() const { return m_allOutputsGone.has_value(); }
    uint16_t internalPort() const { return m_internalPort.load(std::memory_order_acquire); }

private:
    friend class MiMoBio;

    MiMo(Socket socket, const TlsConfig& tunnelConfig, MiMoBio bio);

    // Poll steps.
    void sendRequestsAndPings();
    void receiveIntoStash();
    void takeOutputs();
    void advanceTunnels();
    void pruneOutputs();
    void takeConversions();
    void printStatus();

    void openTunnel(const MiMoOutput& relay, bool& asked);
    // Removes the outputs whose flag is set, in list order, and re-orders
    // the list once when the first one was among them.
    void removeOutputs(const bool (&remove)[kMiMoMaxOutputs]);
    void removeOutput(int32_t i);
    // An output of an origin other than tls_tunnel at that address and port.
    int32_t findUdpOutput(const sockaddr_in6& address) const;
    int32_t findTunnelOutput(const sockaddr_in6& relayAddress) const;
    TlsTunnel* findTunnel(const sockaddr_in6& relayAddress);
    // A datagram on an endpoint: counted, then offered to the probe
    // protocol. True when it was control traffic.
    bool onEndpointDatagram(int32_t i, uint8_t* datagram, int32_t length, bool orderWhenLive);
    void appendOutput(const MiMoOutput& output);

    Socket m_socket;
    TlsConfig m_tunnelConfig;
    MiMoBio m_bio;
    MiMoOutput m_outputs[kMiMoMaxOutputs];
    std::unique_ptr<TlsTunnel> m_tunnels[kMiMoMaxTunnels];
    MiMoOutput m_pendingOutputs[kMiMoMaxHandOver];
    RelayInput m_relayInputs[kMaxRelayInputs];
    sockaddr_in6 m_pendingConversionAddresses[kMiMoMaxHandOver]{};
    int32_t m_pendingConversionPriorities[kMiMoMaxHandOver]{};
    MiMoOrigin m_pendingConversionOrigins[kMiMoMaxHandOver]{};
    uint8_t m_stash[kMiMoMaxDatagram] = {};
    int32_t m_tunnelCount = 0;
    uint64_t m_lastStatusPrintMs = 0;
    std::atomic<uint32_t> m_relayInputCount{0};
    std::atomic<int32_t> m_pendingConversionCount{0};
    std::atomic<bool> m_outputsChanged{false};
    int32_t m_outputCount = 0;
    std::optional<Deadline> m_allOutputsGone;
    bool m_active = false;
    std::atomic<int32_t> m_pendingOutputCount{0};
    std::atomic<uint16_t> m_internalPort{0};
    int32_t m_stashLength = 0;
    std::atomic<uint8_t> m_disabledOrigins{0};

    // The verdict on the last output hand-over, written by the network
    // thread before it frees the hand-over slot: 0 added, 1 refused.
    std::atomic<int32_t> m_outputVerdict{0};
    // Caller side, under the API mutex: a hand-over was published and its
    // verdict has not been collected; its size.
    bool m_outputVerdictDue = false;
    int32_t m_queuedOutputCount = 0;
};

}  // namespace hv
