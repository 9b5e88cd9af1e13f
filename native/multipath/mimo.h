// MiMo: the multi-path datagram transport of one session. One non-blocking
// dual-stack UDP socket and up to 32 outputs (candidate paths to the peer):
// relays, reached over UDP or through a TLS tunnel, and peer endpoints. It
// learns this host's reflexive address from the relays, keeps the peer
// paths alive and probes their MTU, receives from all of them, orders them
// and sends the DTLS session's datagrams over the best one, outputs[0]. To
// the TLS library it is one datagram BIO (MiMoBio, see mimo_bio.h).
//
// The MiMo is the whole; its parts are the output list (OutputTable), the
// TLS tunnels (TunnelSet), two hand-overs from the C interface
// (HandOverSlot: outputs to add, relays to convert), the relay inputs
// (RelayInputTable), the stash of one early DTLS datagram (DatagramStash),
// the choice of the path that carries (CarrierRule) and the status line
// (StatusLine).
//
// Threads: the session's network thread creates, polls, receives, sends
// and destroys it. Caller threads (the C interface, serialised by the
// library's API mutex) reach it only through queueOutputs, queryInputs and
// queueConversions, which never block.
//
// Strangers: any host can send a datagram to the socket. An address the
// caller handed over, or one from which the DTLS session accepted an
// authenticated record, is validated; every other source is a stranger. A
// stranger's endpoint gets at most three times the bytes it sent, never
// leads a validated live path, never carries the DTLS session, keeps no
// session alive, and at most eight exist at once. While the lead does not
// answer, a record that asks the peer for an answer also goes to every
// stranger that answers pings (see CarrierRule): the peer may be behind
// one. A path validated by a record gets the same allowance (and one
// ping to ask) until its address shows that it receives. Until the session
// is established, the DTLS layer hears only validated sources while one of
// them is live, else one stranger at a time. Once it is established, a
// source that finds no room is still heard by the DTLS layer, and takes a
// slot when a record of it is accepted; a stranger that was asked for a
// record and sent none in time gives its slot up to the next new source.
//
// Signs of life: a path lives, leads and dies only by what the peer alone
// can send on it (see EndpointState); an echo of this side's stamps shows
// only that the address receives. This side's own ping, pong or
// acknowledgement come back (its stamps are known from any address, see
// StampKey) is not answered, and from an address without a path makes no
// stranger. Which path carries is CarrierRule's. Early pings
// make a carrier prove itself soon when the peer's data goes unanswered or
// the peer talks on another path, and the other paths when the carrier is
// slow to answer.
//
// A MiMo never moves (it is made on the heap): its BIO finds it through a
// pointer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "multipath/carrier_rule.h"
#include "multipath/datagram_sink.h"
#include "multipath/datagram_stash.h"
#include "multipath/hand_over_slot.h"
#include "multipath/mimo_bio.h"
#include "multipath/mimo_types.h"
#include "multipath/output_table.h"
#include "multipath/relay_inputs.h"
#include "multipath/session_stats.h"
#include "multipath/stamp_key.h"
#include "multipath/status_line.h"
#include "multipath/tunnel_set.h"
#include "net/io_result.h"
#include "net/socket.h"
#include "net/wait_set.h"
#include "tls/bio_pair.h"
#include "tls/tls_config.h"
#include "tls/tls_tunnel.h"

namespace hv {

inline constexpr int32_t kMiMoMaxHandOver = 32;
// Strangers' endpoints kept at once.
inline constexpr int32_t kMiMoMaxStrangers = 8;
// A stranger is sent at most this many times the bytes it sent.
inline constexpr uint64_t kMiMoAmplification = 3;

// What one poll of the transport came to.
enum class MiMoPoll : int {
    GoOn = 0,
    Failed = 1,  // every output has been gone for 10 s
};

// A relay that hv_convertRelays turns into an endpoint: its address and
// port, the endpoint's priority, and which kind of relay it is.
struct RelayConversion {
    sockaddr_in6 address{};
    int32_t priority = 0;
    MiMoOrigin origin = MiMoOrigin::UdpProxy;
};

// What the transport made of one datagram it received.
enum class Received : uint8_t {
    Dtls,      // for the DTLS session: the caller hands it on
    Consumed,  // control traffic, or kept back for the next handshake
    Dropped,   // from a source that may not reach the session now
};

// What queryInputs came to.
enum class InputsQuery : int {
    Written = 0,
    Failed = 1,    // after a log line
    NotReady = 2,  // outputs not taken yet, or relays still being asked
};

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
    // output hand-over, tunnel handshakes, pruning, conversions and the
    // status line.
    MiMoPoll poll();
    // One DTLS datagram into buffer (size: capacity in, length out): Ok, or
    // WouldBlock with size 0. Control traffic met on the way is consumed.
    IoResult receive(uint8_t* buffer, int32_t& size);
    // The receive step: everything the transport does with a datagram that
    // came in on its UDP socket from source, which it may rewrite (a ping
    // becomes its pong). A test or a fuzz target feeds datagrams here, as
    // the poll receives them: a datagram answered Dtls is not yet read by
    // the DTLS layer.
    Received receiveFrom(const sockaddr_in6& source, std::span<uint8_t> datagram);
    // The same as the DTLS layer's read through the BIO: a datagram answered
    // Dtls is the one the layer read last, which what it then says about an
    // accepted record refers to. For tests and the fuzz target.
    Received readFrom(const sockaddr_in6& source, std::span<uint8_t> datagram);
    // Where datagrams to UDP paths go: the socket, or with a sink that sink
    // (it must outlive its use; nullptr restores the socket).
    void setDatagramSink(DatagramSink* sink) { m_sink = sink; }
    // One DTLS datagram on the path that carries: Ok, or WouldBlock when
    // there is none, the datagram exceeds its MTU or the send failed. A
    // record that asks (markRecordAsks) also goes where CarrierRule's
    // askTargets says, and is Ok when any of them took it.
    IoResult send(const uint8_t* data, int32_t length);
    // The DTLS layer is about to write (true) or has written (false) a
    // record that asks the peer for an answer.
    void markRecordAsks(bool asks) { m_recordAsks = asks; }
    // One datagram on one output, by its tunnel or the UDP socket.
    IoResult sendTo(const MiMoOutput& output, std::span<const uint8_t> datagram);
    // The stash first, else receive; "Not enough space" when the stashed
    // datagram exceeds the buffer (it stays stashed).
    IoResult recv(uint8_t* buffer, int32_t& size);
    // The statistics of the session's own path: the carrier when it is
    // validated, else the last validated carrier, gone or not (a session
    // whose paths timed out tells how it ran), else outputs[0] when it is a
    // validated endpoint.
    SessionStats stats() const;

    // The DTLS layer, about the datagram it read last (through recv): a
    // record of it was accepted, or it completed the handshake. Either way
    // its sender is the peer; the handshake also ends the stricter rules of
    // its own time.
    void onRecordAccepted();
    void onHandshakeDone();
    // The stream above sent data again that the peer had not acknowledged
    // in time: the carrier is asked to prove itself.
    void onDataUnanswered();
    // True once per silence of the paths vouched for that has lasted
    // CarrierRule::kAskAfterQuietMs: the stream above should ask the peer
    // for a record now. An idle peer that moved is heard from its new
    // address only by its pings, which vouch for nothing; its answer to the
    // record, which goes to every stranger that answers pings, does.
    bool takeProofRequest() { return m_carrierRule.takeProofWanted(m_established, nowMs()); }
    // True once after a handshake begun with a stranger was given up (a
    // validated path became live): the DTLS session starts its handshake
    // again. The datagram that caused it is kept for the new attempt, and
    // until then the BIO gives the connection nothing more.
    bool takeHandshakeRestart();
    // After a failed handshake: true when it was with a stranger, which is
    // then forgotten, so that the session can wait for its peer again.
    bool forgetStrangerHandshake();

    // What the network thread waits for on the transport's behalf: the UDP
    // socket (for writing too when a send found it full this round), every
    // tunnel's socket, and the earliest of the relay requests, pings,
    // prunings, the all-outputs time-out and the status line.
    void prepareWait(WaitSet& waits) const;
    // A new round begins: what earlier sends found is forgotten.
    void beginRound() { m_sendBlocked = false; }

    // What the BIO answers about the path that carries the session.
    int pathMtu() const;
    int pathRtt() const;
    int pathRto() const;
    int pathOrigin() const;

    // Orders outputs: live endpoints first, validated before strangers,
    // local ones before public ones, public ones by priority. True when
    // outputs[0] is a live endpoint.
    static bool sortOutputs(MiMoOutput* outputs, int32_t count) {
        return OutputTable::sortOutputs({outputs, static_cast<size_t>(count)});
    }

    // --- caller threads (API mutex held) ------------------------------------

    // Hands over output records: Refused for more than 32 records, while
    // relays are being resolved, or when they do not fit beside the
    // existing outputs. A hand-over is answered Busy until the network
    // thread has taken it; the retry with the same records then learns
    // whether they were added (Taken) or refused.
    HandOver queueOutputs(const MiMoOutput* outputs, int32_t n);
    // This host's inputs: the internal port and interface addresses, and one
    // entry per relay that answered. The counts are capacities in and
    // numbers written out.
    InputsQuery queryInputs(uint16_t& internalPort, uint8_t (*internalIpv6s)[16],
                            int32_t& internalCount, uint8_t (*relayIpv6s)[16], uint16_t* relayPorts,
                            uint8_t (*relayReflexiveIpv6s)[16], uint16_t* relayReflexivePorts,
                            uint16_t* relayRtts, uint8_t* relayMiMoOrigins, int32_t& relayCount);
    // The log lines of what queryInputs answered.
    static void logInputs(uint16_t internalPort, const uint8_t (*internalIpv6s)[16],
                          int32_t internalCount, const uint8_t (*relayIpv6s)[16],
                          const uint16_t* relayPorts, const uint8_t (*relayReflexiveIpv6s)[16],
                          const uint16_t* relayReflexivePorts, const uint16_t* relayRtts,
                          const uint8_t* relayMiMoOrigins, int32_t relayCount);
    // Relays (by address and port) to turn into endpoints with a priority;
    // the origin says which kind of relay. At most 32 are kept. Busy while
    // the previous ones are not taken or relays are being resolved.
    HandOver queueConversions(const sockaddr_in6* addresses, const int32_t* priorities,
                              const uint8_t* origins, int32_t n);

    // --- members nothing in the library calls -------------------------------

    int descriptor() const { return m_socket.descriptor(); }
    NetResult closeSocket() { return m_socket.close(); }
    void markOutputsChanged() { m_outputs.markChanged(); }
    // Outputs whose origin bit is set are refused or dropped from now on:
    // 0x02 udp_proxy, 0x04 tls_tunnel, 0x01 every other origin.
    void disableOrigins(uint8_t mask) {
        m_disabledOrigins.fetch_or(mask, std::memory_order_acq_rel);
    }
    // The index of the first output of that type, address and port (network
    // order) and, when given, origin; -1 when there is none.
    int32_t findOutput(MiMoType type, uint16_t portNetworkOrder, const uint8_t (&address)[16],
                       std::optional<MiMoOrigin> origin = std::nullopt) const {
        return m_outputs.find(type, portNetworkOrder, address, origin);
    }

    // The secret behind this side's ping and pong stamps.
    const StampKey& stampKey() const { return m_stampKey; }

    // Whether length more bytes may go to output now: a stranger, or a path
    // vouched for by a record whose address has not shown that it receives,
    // gets at most three times what it sent (the latter one ping more), and
    // a stranger nothing before the session is established while a
    // validated path is live.
    bool mayAddress(const MiMoOutput& output, size_t length) const;

    // Network-thread views of the state, for the statistics and for tests.
    std::span<const MiMoOutput> outputs() const { return m_outputs.outputs(); }
    int32_t outputCount() const { return m_outputs.count(); }
    const MiMoOutput& output(int32_t i) const { return m_outputs[i]; }
    // Some path carries the session's datagrams now.
    bool active() const { return carrier() >= 0; }
    // The index of the path that carries the session's datagrams now; -1
    // for none.
    int32_t carrierIndex() const { return carrier(); }
    int32_t stashLength() const { return m_stash.length(); }
    int32_t tunnelCount() const { return m_tunnels.used(); }
    const TlsTunnel* tunnel(int32_t slot) const { return m_tunnels.slot(slot); }
    bool allOutputsGoneArmed() const { return m_outputs.allOutputsGoneArmed(); }
    uint16_t internalPort() const { return m_internalPort.load(std::memory_order_acquire); }

private:
    MiMo(Socket socket, const TlsConfig& tunnelConfig, MiMoBio bio);

    // Poll steps.
    void sendRequestsAndPings();
    void probeStandbys();
    void receiveIntoStash();
    void takeOutputs();
    void reviewHandshakePeer();
    void pruneOutputs();
    void takeConversions();

    // receive, telling where the datagram came from.
    IoResult receiveDtls(uint8_t* buffer, int32_t& size, DatagramSource& from);
    // One datagram from the UDP socket into buffer: its length and source;
    // nothing when none was there or it cannot be used.
    std::optional<int32_t> receiveFromSocket(std::span<uint8_t> buffer, sockaddr_in6& source);
    // A datagram from output i, which is a relay or an endpoint, reached by
    // source.
    Received onOutputDatagram(int32_t i, std::span<uint8_t> datagram,
                              const DatagramSource& source);
    // Whether a DTLS datagram from output i may reach the DTLS layer now.
    Received admitDtls(int32_t i, std::span<const uint8_t> datagram,
                       const DatagramSource& source);
    // The handshake begun with a stranger is given up.
    void dropHandshakePeer();
    // The index of the new p2p_discovered endpoint at source; -1 when no
    // more may be added.
    int32_t discover(const sockaddr_in6& source);
    // A source the DTLS layer vouched for that has no output: it takes a
    // validated slot, the oldest stranger giving its slot up when the list
    // is full. Its index; -1 when there is no room.
    int32_t adopt(const DatagramSource& source);
    // The peer showed itself on output i: it lives on and counts for the
    // order.
    void signOfLife(int32_t i);
    // An echo of this side's stamps came back on output i: a sign of life
    // that also shows that its address receives.
    void echoed(int32_t i);
    // The output that a datagram from source came from; -1 for none.
    int32_t findSource(const DatagramSource& source) const;
    // The DTLS layer accepted a record from source: its output is
    // validated (made for it when it has none) and shows a sign of life.
    void vouchFor(const DatagramSource& source);
    // The path that carries the session's datagrams: the peer of a
    // handshake with a stranger, else as the carrier rule chooses; -1 for
    // none.
    int32_t carrier() const;
    // A record that asks, to where CarrierRule's askTargets says besides
    // the carrier; true when any of them took it.
    bool sendToAskTargets(std::span<const uint8_t> record, int32_t carrier);
    // Notes the carrier, and logs it when it changed since the last call.
    void noteCarrier();
    // Removes the outputs flagged, keeping the figures of the last
    // validated carrier for the statistics when it is among them.
    void removeOutputs(const bool (&flags)[kMiMoMaxOutputs]);
    void removeOutput(int32_t i);
    // Turns a relay output into an endpoint with a priority.
    void convert(const RelayConversion& conversion);
    // Outputs of origin are refused or dropped now.
    bool disabled(MiMoOrigin origin) const {
        return (m_disabledOrigins.load(std::memory_order_acquire) & originBit(origin)) != 0;
    }

    Socket m_socket;
    DatagramSink* m_sink = nullptr;
    MiMoBio m_bio;
    OutputTable m_outputs;
    TunnelSet m_tunnels;
    HandOverSlot<MiMoOutput, kMiMoMaxHandOver> m_pendingOutputs;
    HandOverSlot<RelayConversion, kMiMoMaxHandOver> m_pendingConversions;
    RelayInputTable m_relayInputs;
    DatagramStash m_stash;
    StatusLine m_statusLine;
    std::atomic<uint16_t> m_internalPort{0};
    std::atomic<uint8_t> m_disabledOrigins{0};
    const StampKey m_stampKey = StampKey::drawn();

    // The stranger that the DTLS layer hears before the session is
    // established; none while it hears validated sources.
    std::optional<DatagramSource> m_dtlsPeer;
    // The DTLS layer read a datagram of length bytes from source.
    void noteRead(const DatagramSource& source, int32_t length);
    // Where the datagram the DTLS layer read last came from, and its length.
    std::optional<DatagramSource> m_lastRead;
    int32_t m_lastReadLength = 0;
    CarrierRule m_carrierRule;
    bool m_established = false;
    bool m_restartHandshake = false;
    // A send this round found the UDP socket full.
    bool m_sendBlocked = false;
    // The record being written asks the peer for an answer.
    bool m_recordAsks = false;
};

}  // namespace hv
