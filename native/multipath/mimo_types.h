// The records of the multi-path datagram transport: what an output (a
// candidate path to the peer) is, the state each kind of output keeps, the
// record of a relay's first answer, and the texts by which they are logged.
// Also the builder that turns one hand-over of the C interface into output
// records.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/clock.h"
#include "multipath/datagram_source.h"
#include "multipath/echo_window.h"

namespace hv {

inline constexpr int32_t kMiMoMaxOutputs = 32;
// The largest datagram the transport builds or keeps for later.
inline constexpr int32_t kMiMoMaxDatagram = 1472;
// The datagram size every path is taken to carry: a new path starts at it,
// one whose datagram proved too long falls back to it, and the BIO answers
// it while no path carries the session.
inline constexpr uint16_t kMiMoSafeMtu = 1024;
// Round-trip samples kept per output.
inline constexpr int kRttSamples = 8;
// Requests of a relay remembered for their replies: more than an unanswered
// relay sends before it is given up (3 s).
inline constexpr int kOutstandingRequests = 16;

enum class MiMoType : uint8_t {
    Relay = 0,
    Endpoint = 1,
};

// How a path was learnt. Any value of the byte can arrive across the C
// interface; values above P2pDiscovered are named like Unestablished.
enum class MiMoOrigin : uint8_t {
    UdpProxy = 0,
    TlsTunnel = 1,
    Unestablished = 2,
    P2pViaInternalPort = 3,
    P2pViaExternalPort = 4,
    P2pDiscovered = 5,
};

const char* originName(MiMoOrigin origin);
const char* typeName(MiMoType type);

// The bit of disabledOrigins that stands for an origin.
uint8_t originBit(MiMoOrigin origin);

// The stamps this side wrote into its latest requests to a relay. Only the
// relay, which received them, can echo them back: a reply that echoes none
// of them proves nothing. 0 marks a free entry, so a stamp of 0 is never
// kept.
struct OutstandingRequests {
    uint32_t stamps[kOutstandingRequests] = {};
    uint8_t next = 0;

    void remember(uint32_t stamp) {
        stamps[next] = stamp;
        next = static_cast<uint8_t>((next + 1) % kOutstandingRequests);
    }
    bool contains(uint32_t stamp) const {
        if (stamp == 0) return false;
        for (uint32_t kept : stamps) {
            if (kept == stamp) return true;
        }
        return false;
    }
};

struct RelayState {
    uint8_t replyCount = 0;  // 1 from the first valid reply on
    uint16_t rtt[kRttSamples] = {};
    uint32_t attempts = 0;  // requests sent so far
    // The 8 key bytes read as a little-endian number: every request carries
    // the same 8 bytes back.
    uint64_t apiKey = 0;
    uint64_t lastReplyMs = 0;  // creation, later the first reply
    uint64_t createdMs = 0;
    Deadline nextRequest = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    // Added to the time a request carries: a reply echoes the low 32 bits,
    // which nobody can forge from this host's clock.
    uint64_t echoSecret = 0;
    // The low 32 bits of the stamps of the latest requests, one of which a
    // reply must echo exactly.
    OutstandingRequests outstanding;
};

// Anyone can send a datagram from a path's address, so a path lives only by
// signs of life: what the peer alone can send on it (a DTLS record the
// session accepted from it, the completed handshake, a pong that echoes one
// of this side's pings on it, a pong acknowledgement that echoes one of its
// pongs). Other datagrams are answered and counted but keep nothing alive.
// An echo proves only that the address receives (anything there that
// answers the probe format can echo); only the DTLS session proves the
// peer.
struct EndpointState {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;  // every datagram from the path, for the statistics
    uint16_t mtu = 0;
    uint16_t mtuCeiling = 0;
    uint16_t pendingProbeSize = 0;  // size of the next ping when it probes
    uint16_t pingsBeforeReceive = 0;
    uint16_t rtt[kRttSamples] = {};
    uint8_t rttIndex = 0;
    uint64_t createdMs = 0;
    // The last sign of life (creation at first): the path is dropped 10 s
    // after it.
    uint64_t lastReceiveMs = 0;
    Deadline nextPing = 0;
    uint64_t probeStep = 0;
    int32_t prio = 0;  // among public endpoints, highest first
    bool probing = false;

    // A sign of life came from the path: it is live for the path order.
    bool proven = false;
    // What echoes of the stamps this side writes into its pings and its
    // pongs on the path are worth (the transport's stamp key tags them for
    // the path: a stranger that learns this host's clock, or the stamps of a
    // path of its own by pinging from its address, cannot forge an echo
    // here).
    EchoWindow pings;
    EchoWindow pongs;
    // Bytes the path may get beyond three times what came from it while its
    // address has not shown that it receives: room for the one ping that
    // asks it to.
    uint16_t routeCheckBytes = 0;
    // The last ping sent on the path, scheduled or early.
    uint64_t lastPingSentMs = 0;
    // A ping went out and no sign of life came since: since when.
    bool awaitingAnswer = false;
    uint64_t unansweredSinceMs = 0;
    // While a stranger: a record that asks the peer for an answer went to
    // it, first at askedAtMs. The peer answers such a record with its own,
    // which would have vouched for the path.
    bool asked = false;
    uint64_t askedAtMs = 0;
};

// One output. Only the state that matches the type is meaningful; a
// conversion from relay to endpoint gives the record a fresh endpoint state.
struct MiMoOutput {
    MiMoType type = MiMoType::Relay;
    sockaddr_in6 address{};  // AF_INET6, port in network order
    MiMoOrigin origin = MiMoOrigin::UdpProxy;
    // The caller handed this address over, or the DTLS session accepted an
    // authenticated record from it. Anything else is a stranger: it gets
    // no more than three times the bytes it sent, never leads the list
    // ahead of a validated path, and keeps no session alive.
    bool validated = false;
    // Validated by a record the DTLS session accepted from it, which proves
    // that the peer sent the record, not that the peer is at the address
    // now (a party on the path can send it first from elsewhere): until an
    // echo of this side's stamps comes back from it, the path gets no more
    // than a stranger's allowance and one ping to show it receives, and
    // orders after the paths that did.
    bool awaitingRoute = false;
    RelayState relay;
    EndpointState endpoint;
};

// The path of an output, as its datagrams' source names it.
inline DatagramSource pathOf(const MiMoOutput& output) {
    return {output.address, output.origin == MiMoOrigin::TlsTunnel};
}

// A relay's first valid reply: what the caller reports as one relay input.
struct RelayInput {
    MiMoOrigin origin = MiMoOrigin::UdpProxy;
    uint8_t relayAddress[16] = {};
    uint16_t relayPort = 0;  // host order
    uint64_t apiKey = 0;
    uint8_t reflexiveAddress[16] = {};
    uint16_t reflexivePort = 0;  // host order
    uint16_t rtt = 0;            // ms
};

// The average of the non-zero samples; 0 when all are 0.
float meanRtt(const uint16_t (&rtt)[kRttSamples]);
// The mean rounded to the nearest integer, halves away from zero.
int32_t roundedMeanRtt(const uint16_t (&rtt)[kRttSamples]);
// How long a path may leave a ping unanswered before it no longer counts as
// answering: a few retransmission time-outs of the path, within bounds.
uint64_t answerBoundMs(const EndpointState& state);
// A ping on the path has gone unanswered for longer than its bound.
bool answerOverdue(const EndpointState& state, uint64_t nowMs);
// A stranger that was asked for a record and has sent none within the bound
// of an answer: whatever answers pings there, it is not the peer.
bool askedInVain(const MiMoOutput& output, uint64_t nowMs);
// An endpoint that has shown a sign of life: it counts for the path order.
inline bool isLiveEndpoint(const MiMoOutput& output) {
    return output.type == MiMoType::Endpoint && output.endpoint.proven;
}
// An echo of this side's stamps came back on the path: its address receives.
inline bool routeShown(const EndpointState& state) {
    return state.pings.anyTaken() || state.pongs.anyTaken();
}

// The retransmission time-out in ms of RFC 6298 over the ring's samples,
// oldest first (nextIndex is where the next one goes; 0 marks a place
// without a sample): at most 60 s, 0 while there is no sample.
int32_t retransmissionTimeoutMs(const uint16_t (&rtt)[kRttSamples], uint8_t nextIndex);

// A relay record at position n of a hand-over, created now: its first
// request is due n x 10 ms from now.
void initRelayState(RelayState& state, const uint8_t (&apiKey)[8], int32_t n);
// A fresh endpoint state created now whose first ping is due in
// firstPingInMs.
void initEndpointState(EndpointState& state, uint32_t firstPingInMs);

// Builds the records of one hand-over of relays and peer addresses into
// outputs: relays first, then the peer's internal addresses with its
// internal port, its external addresses with their ports, and its external
// addresses with the internal port. A group that does not fit in the room
// left stops the building (the groups before it stay); duplicates within
// the call are skipped. count is the capacity in and the number built out.
// Ports are in host order. Answers NoneFit when outputs were asked for and
// none could be built (more relays than the capacity): handing over an
// empty list must not be reported as success. A peer group cut short at a
// group that did not fit answers Built with the groups that fitted.
enum class OutputsBuilt : int {
    Built = 0,
    NoneFit = 1,
};
OutputsBuilt buildMiMoOutputs(uint16_t peerInternalPort, const uint8_t (*peerInternalIpv6s)[16],
                              int32_t peerInternalCount, const uint8_t (*peerExternalIpv6s)[16],
                              const uint16_t* peerExternalPorts, int32_t peerExternalCount,
                              const uint8_t (*relayIpv6s)[16], const uint16_t* relayPorts,
                              const uint8_t (*relayApiKeys)[8], const uint8_t* relayMiMoOrigins,
                              int32_t relayCount, MiMoOutput* outputs, int32_t& count);

// One log line describing an output, led by name.
void describeOutput(const char* name, const MiMoOutput& output);
// A header line with the prefix and the number of outputs, then one line
// per output named by its index.
void describeOutputs(const char* prefix, const MiMoOutput* outputs, int32_t n);

}  // namespace hv
