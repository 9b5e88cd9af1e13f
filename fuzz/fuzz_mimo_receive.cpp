// The multi-path transport's receive step for everything that is not the
// session's DTLS: relay replies, pings, pongs, pong acknowledgements and MTU
// probes, from handed-over paths, from relays and from strangers, mixed with
// the transport's own polls, hand-overs, conversions and sends, and with what
// the DTLS layer and the stream above tell it. Datagrams go in through
// MiMo::receiveFrom as the poll receives them, or MiMo::readFrom as the DTLS
// layer reads them through the BIO; every datagram the transport sends to a
// UDP path is caught by the target (nothing reaches the network; the socket
// is closed, so nothing comes from it either), and time is the library's
// clock driven by hand. The wire formats are written from
// native/tests/support/mimo_wire.h, apart from the library's encoders.
//
// Sources (the index is taken modulo 48): 0 the agent's local endpoint
// 192.168.1.20:4000, 1 its public one 198.51.100.7:4001, 2 its IPv6 one
// [2001:db8::7]:4001, 3 and 4 the relays 203.0.113.1:3478 and
// 203.0.113.2:3478, 5 the agent's public address on port 4002, 6 the first
// relay's address on port 3479, 7 [fe80::1]:4000, 8..47 strangers
// 198.18.0.1..40 on ports 5000..5039 (enough to fill the 32 outputs).
//
// The first byte chooses what is handed over at the start (bit 0..4: sources
// 0..4; 0..2 as endpoints, 3 and 4 as udp_proxy relays). Then steps, each an
// opcode byte (modulo 11) and its arguments:
//   0 a datagram the poll receives: [u8 source][u8 shape], then by shape
//     (modulo 6):
//     0 raw: [u16 length, modulo 1601][u8 n][n & 0x7f bytes], the rest filled
//       with 0x17 when n & 0x80, else zeros
//     1 relay reply: [u8 echo][u16 port]; echo modulo 4: 0 the time field of
//       the latest request sent to the source, 1 of the (echo >> 2) % 8-th
//       before it, 2 the latest plus one, 3 a u32 that follows
//     2 probe: [u8 type, modulo 5][u16 length: 1024 + modulo 700][u8 stamps]
//       [u8 other, only when stamps & 0x20]; stamps bits 0..1 the initiator's
//       time, 2..3 the responder's: 0 now (the bare clock), 1 the stamp of the
//       latest ping sent to the source (for the responder with stamps & 0x10:
//       of the latest pong), 2 zero, 3 a u64 that follows; with stamps & 0x20
//       the stamps are those sent to the source other % 48 instead. A ping
//       with the latest ping stamp is this side's ping come back (what a
//       plain UDP echo sends), a pong with the latest pong stamp as the
//       responder's its pong come back
//     3 echo: [u8 back][u8 other, only when back & 0x80] the (back % 4)-th
//       latest datagram delivered to the source (with back & 0x80: to the
//       source other % 48) comes back from the source as its peer would
//       answer it: a ping as a pong, a pong as its acknowledgement, a relay
//       request as its reply, anything else (and everything with back &
//       0x40, as a plain UDP echo sends it back) as it was. Answering the
//       same datagram twice is a replay; answering another source's is an
//       echo of that path's stamps on this one; an answer after the source's
//       path is gone, an echo of the stamps of a path that is no more.
//     4 DTLS-shaped: [u8 content type, modulo 4, + 20][u16 length, modulo
//       1500, + 13]
//     5 empty
//   1 the clock moves: [u16 ms]
//   2 polls: [u8 n][u8 ms] n % 16 + 1 polls, each after ms
//   3 a DTLS record to send: [u16 length]: (length & 0x7fff) modulo 1600,
//     + 1 bytes; with bit 15 set the record asks the peer for an answer (the
//     DTLS layer marks it with MiMo::markRecordAsks while it is sent)
//   4 conversions: [u8 n] n % 4 + 1 times [u8 source][u8 priority, as int8
//     times 10][u8 origin, modulo 8]
//   5 a hand-over, taken by a poll: [u8 n] n % 4 + 1 groups of [u8 source]
//     [u8 count, modulo 16, + 1][u8 kind]: records for count sources from
//     that one on; kind bit 0: endpoints, p2p_via_external_port when bit 1
//     is set, else p2p_via_internal_port; else relays of origin kind >> 1
//     (tls_tunnel becomes udp_proxy: a tunnel would connect)
//   6 the DTLS layer and the stream: [u8 what]: with what & 0x40 the
//     stream asks whether the peer is to be asked for a record
//     (takeProofRequest); else, what modulo 6: 0 reads the stash, 1 accepts
//     a record of the datagram it read last, 2 completes the handshake with
//     it, 3 takes a restart, 4 forgets a stranger's handshake, 5 the
//     stream's data went unanswered
//   7 statistics
//   8 failing sends: [u8 n][u8 result] the next n % 8 datagrams fail with
//     WouldBlock, Error, MessageTooLong or Closed (result modulo 4)
//   9 disabled origins: [u8 mask, & 3]
//   10 a datagram the DTLS layer reads: as 0
//
// The target keeps the stamps of the pings and pongs it saw written to each
// source within the echo window (8 s), whatever path it had then, and its
// own account of every endpoint, a new one for each new path or conversion
// (told apart by when it started, and by the conversions of a poll): which
// stamps came back, and so what the path's last sign of life, proof,
// awaited answer, RTT samples, MTU and route must be. The signs of life: a
// pong that echoes a ping stamp written on that very path (to its source,
// not before the path started) within the window, an acknowledgement that
// echoes a pong stamp written there, each only when the stamp left after
// the newest one taken there (fresh), whatever came in between, and neither
// when it is a reflection (below); a record the DTLS layer accepted or the
// handshake it completed (for the datagram it read last: the stash, or one
// read through op 10, never one the poll received since); and for a new
// path the conversion of a relay that answered. A live path is one that showed a sign of life; an
// echo also shows its route (its address receives).
//
// Checked after every step: at most 32 outputs and 8 strangers (unvalidated
// outputs, only ever discovered endpoints); relays answered at most once;
// MTUs within 1024..1472; a validated live path leads the list whenever one
// exists, one whose route is shown whenever one of those exists; only a
// validated endpoint that never echoed awaits its route. Every endpoint's
// last sign of life, proof and awaited answer are the account's: junk,
// pings, DTLS never accepted, forged, foreign, stale and replayed echoes
// change none of them; an answer is awaited from the first ping within the
// path's MTU delivered since the last sign of life (or the ping that asks a
// vouched path for its route); a new
// path starts now, unproven (but a converted answered relay and the adopted
// sender of an accepted record), at 1024 bytes without RTT samples; only a
// fresh echo adds an RTT sample, the time since that stamp left, and
// raises the MTU, to at most its length; the bound of an awaited answer
// lies within 300..2000 ms, 1000 without samples. The carrier is -1 or a
// live endpoint; a stranger carries only before the session is
// established, as the last one whose DTLS the session heard, and never
// after; unless a stranger's handshake may hold it, the carrier is the
// first live validated path (the lead) while the lead is not overdue, else
// the first other live validated path that is not overdue and showed a sign
// of life since the lead's unanswered ping, else the carrier of the last
// poll while it is a live validated path, else the lead; without a lead
// nothing carries. The stream is told to ask the peer for a record once per
// silence: once established, when no validated path showed a sign of life
// for 6 s. The stash holds only a validated path's DTLS datagram, whole.
// The all-outputs time-out runs only with no validated output left, and
// always then once one existed; strangers neither start nor stop it; it
// ends the transport neither early nor late.
//
// Checked for every datagram sent: it goes to an output; no stranger, and no
// path awaiting its route, gets more than three times the bytes it sent (the
// latter one ping more); a poll sends only relay requests (with the relay's
// key and the time behind the relay's secret, never the bare clock) to
// relays and zero-filled pings to endpoints, at most one per path; a
// receive answers only a ping that is no reflection (with a pong) or a pong
// to a ping of this side's that is no reflection (with its
// acknowledgement), to its sender, with its bytes. A send is the record,
// whole, to the carrier when it fits the carrier's MTU and allowance, and
// for a record that asks, once the session is established and while the
// lead is not answering (there is none, or it awaits an answer), also to
// the lead and to every live stranger that is not overdue, each when it
// fits its MTU and allowance; to nowhere else, and to none twice: a record
// that does not ask goes to one path at most, never to a stranger once the
// session is established, nor before while a validated path is live. The
// send is Ok when one of them took the record, and only then. A stamp in
// a ping or pong holds the time in its low 32 bits, is never the bare
// clock, and never another path's or the other kind's stamp of the same
// moment. A path vouched for by an accepted record that never echoed is
// asked at once, with one ping, to show its route (unless pinged in the
// last 200 ms). Other early pings go only to the carrier, at most one per
// 200 ms: after an accepted record only when the record came from another
// path and the carrier's last sign of life is more than 200 ms old, and
// then always (to a validated carrier not pinged in the last 200 ms, whose
// allowance lets the ping go), as after the stream's unanswered data. After
// a poll that leaves the carrier's ping unanswered for a second, every
// other live validated path has been pinged within 200 ms (as its
// allowance lets it).
//
// For every datagram received: a reflection (this side's own ping, pong or
// acknowledgement come back: the field its sender writes, a ping's and an
// acknowledgement's initiator time or a pong's responder time, holds a
// stamp of that kind written to the source within the window) is never
// answered and proves nothing, and from a source without an output is
// dropped and adds none, however long its path has been gone, so that
// reflectors hold no stranger slot; an endpoint counts its bytes; a control
// packet from an endpoint is consumed; a relay takes only a reply that
// echoes one of its requests exactly, and always one that echoes its
// latest; before the session is established a stranger's DTLS reaches the
// session when,
// and only when, no validated path is live and no other stranger's
// handshake is heard; a validated source is never dropped; a source that
// finds no slot is dropped before the session is established and heard by
// the DTLS layer after, with nothing sent back. A stranger asked in vain (a
// record that asks went to it once the session was established, and the
// bound of an answer passed) gives its slot up to a new source that finds
// every slot taken, the one asked longest ago; a receive removes no other
// output. After a poll no endpoint is
// kept more than 10 s after its last sign of life, and no validated output
// at all 10 s after the last sign of life on one (or hand-over or
// conversion), whatever else arrived, unless a relay that answered stays;
// a poll adds outputs only by a hand-over. A hand-over that fits beside the
// validated outputs is taken and its paths validated. The sender of an
// accepted record or completed handshake is validated, and live when it is
// an endpoint; without an output it is adopted as a validated live
// p2p_discovered endpoint that counts the datagram's bytes, the oldest
// stranger giving up its slot only when the list is full, and no other
// output appears. Statistics are the carrier's when it is validated, never
// a stranger's; there are none (origin unestablished) only while no
// validated endpoint heads the list and no validated path carried at the
// end of a poll.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "manual_clock.h"
#include "mimo_wire.h"
#include "multipath/carrier_rule.h"
#include "multipath/stamp_key.h"
#include "multipath/mimo.h"
#include "net/address.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::MiMoType;
using hv::Received;
using hv_fuzz::Input;
using hvtest::Bytes;
using hvtest::getLe;
using hvtest::ManualClock;

constexpr int kSources = 48;
static_assert(kSources <= 64, "sets of sources are 64-bit masks");
constexpr int kNamedSources = 8;  // the strangers follow
constexpr int kStrangerPort = 5000;
constexpr uint64_t kAllOutputsGoneMs = 10000;
constexpr uint64_t kSilentPathMs = 10000;
constexpr uint64_t kEarlyPingGapMs = 200;
constexpr uint64_t kEchoWindowMs = hv::StampKey::kWindowMs;
constexpr uint64_t kAskAfterQuietMs = hv::CarrierRule::kAskAfterQuietMs;
// The longest an answer may be awaited before the path is overdue: a poll
// past half of it asks the other paths.
constexpr uint64_t kLongestAnswerBoundMs = 2000;

sockaddr_in6 v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    sockaddr_in6 address{};
    hv::toSockaddrIn6(hvtest::mappedIpv4(a, b, c, d).data(), htons(port), address);
    return address;
}

sockaddr_in6 v6(uint8_t first, uint8_t second, uint8_t third, uint8_t fourth, uint8_t last,
                uint16_t port) {
    Bytes bytes(16, 0);
    bytes[0] = first;
    bytes[1] = second;
    bytes[2] = third;
    bytes[3] = fourth;
    bytes[15] = last;
    sockaddr_in6 address{};
    hv::toSockaddrIn6(bytes.data(), htons(port), address);
    return address;
}

const std::array<sockaddr_in6, kSources>& sources() {
    static const std::array<sockaddr_in6, kSources> table = [] {
        std::array<sockaddr_in6, kSources> t{};
        t[0] = v4(192, 168, 1, 20, 4000);
        t[1] = v4(198, 51, 100, 7, 4001);
        t[2] = v6(0x20, 0x01, 0x0d, 0xb8, 7, 4001);
        t[3] = v4(203, 0, 113, 1, 3478);
        t[4] = v4(203, 0, 113, 2, 3478);
        t[5] = v4(198, 51, 100, 7, 4002);
        t[6] = v4(203, 0, 113, 1, 3479);
        t[7] = v6(0xfe, 0x80, 0, 0, 1, 4000);
        for (int k = 0; k < kSources - kNamedSources; ++k)
            t[kNamedSources + k] =
                v4(198, 18, 0, static_cast<uint8_t>(k + 1), static_cast<uint16_t>(kStrangerPort + k));
        return t;
    }();
    return table;
}

int sourceIndex(const sockaddr_in6& address) {
    // A stranger by its port, the others by a look at each.
    const int stranger = kNamedSources + ntohs(address.sin6_port) - kStrangerPort;
    if (stranger >= kNamedSources && stranger < kSources)
        return hv::sameEndpoint(sources()[stranger], address) ? stranger : -1;
    for (int s = 0; s < kNamedSources; ++s)
        if (hv::sameEndpoint(sources()[s], address)) return s;
    return -1;
}

std::string name(int source) { return "source " + std::to_string(source); }

// Sets of sources as bits.
uint64_t bit(int source) { return uint64_t{1} << source; }
int lowest(uint64_t set) { return __builtin_ctzll(set); }

MiMoOrigin originOf(uint8_t value) { return static_cast<MiMoOrigin>(value); }

// A hand-over record as the C interface builds one, at position n.
MiMoOutput record(int source, bool endpoint, MiMoOrigin origin, int32_t n) {
    MiMoOutput r;
    r.address = sources()[source];
    r.origin = origin;
    if (endpoint) {
        r.type = MiMoType::Endpoint;
        hv::initEndpointState(r.endpoint, static_cast<uint32_t>(n) * 10);
    } else {
        r.type = MiMoType::Relay;
        uint8_t key[8];
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(source * 8 + i + 1);
        hv::initRelayState(r.relay, key, n);
    }
    return r;
}

// A live path: it showed a sign of life.
bool isProven(const MiMoOutput& o) { return hv::isLiveEndpoint(o); }


bool isControl(const Bytes& d) { return d.size() >= 1024 && getLe(d, 0, 4) == 0; }
bool isReply(const Bytes& d) { return d.size() == 32 && getLe(d, 0, 4) == 0; }

// What went to one source: the latest datagrams, newest last.
struct Sent {
    Bytes bytes;
    bool request = false;  // a relay request from a poll
    bool delivered = false;
};

// The stamps this side wrote to one source within the echo window, of both
// kinds, whatever path it had there then: only they can come back.
class Written {
public:
    void remember(uint64_t value, bool pong, uint64_t sentMs) {
        m_stamps.push_back({value, sentMs, pong});
        while (!m_stamps.empty() && m_stamps.front().atMs + kEchoWindowMs < sentMs) m_stamps.pop_front();
    }
    // When value, a stamp of that kind, was written there within the window.
    std::optional<uint64_t> sentAt(uint64_t value, bool pong, uint64_t nowMs) const {
        for (const Stamp& stamp : m_stamps) {
            if (stamp.value == value && stamp.pong == pong && nowMs - stamp.atMs <= kEchoWindowMs) return stamp.atMs;
        }
        return std::nullopt;
    }
    // The latest one, and whether it went into a pong.
    std::optional<std::pair<uint64_t, bool>> latestAt(uint64_t atMs) const {
        if (m_stamps.empty() || m_stamps.back().atMs != atMs) return std::nullopt;
        return std::make_pair(m_stamps.back().value, m_stamps.back().pong);
    }

private:
    struct Stamp {
        uint64_t value = 0;
        uint64_t atMs = 0;
        bool pong = false;
    };
    std::deque<Stamp> m_stamps;
};

// What echoes of one kind are worth on one path: a stamp written to its
// source within the window, but not before the path started (that was
// another path's), is a sign of life when it left after the newest one taken
// there, each moment once.
class Window {
public:
    enum class Echo { Foreign, Stale, Fresh };

    Window() = default;
    explicit Window(uint64_t openedMs) : m_openedMs(openedMs) {}
    // What an echo of a stamp that left at sentMs (nothing: none written
    // there) is; a fresh one is taken when take is set.
    Echo echo(std::optional<uint64_t> sentMs, bool take) {
        if (!sentMs || *sentMs < m_openedMs) return Echo::Foreign;
        if (m_taken && *sentMs <= m_lastTakenMs) return Echo::Stale;
        if (take) {
            m_taken = true;
            m_lastTakenMs = *sentMs;
        }
        return Echo::Fresh;
    }
    bool anyTaken() const { return m_taken; }

private:
    uint64_t m_openedMs = 0;
    bool m_taken = false;
    uint64_t m_lastTakenMs = 0;
};

// The target's account of the endpoint state at one source.
struct PathAccount {
    bool known = false;
    bool fresh = false;  // first seen in the step in progress
    // Which state it is: every new path starts now (a conversion in a poll
    // starts one anew at the same address, which the poll tells).
    uint64_t createdMs = 0;
    Window pings;
    Window pongs;
    std::optional<uint64_t> lastPingMs;
    // Since when it is validated (as the target saw it after a step).
    std::optional<uint64_t> validatedSinceMs;
    uint64_t lifeMs = 0;  // the last sign of life, creation at first
    bool proven = false;
    bool awaiting = false;
    uint64_t unansweredSinceMs = 0;
    uint16_t mtu = 0;
    std::array<uint16_t, hv::kRttSamples> rtt{};
    uint8_t rttIndex = 0;
    // A matched echo in the step in progress: the sample it adds and how
    // far it may raise the MTU.
    std::optional<uint16_t> sample;
    uint16_t mtuAtMost = 0;
    // While a stranger: when a record that asks first went to it.
    std::optional<uint64_t> askedAtMs;
};

// The step in progress, which decides what it may send: a poll its requests
// and pings, a receive its answer, a send its record, an early ping (after
// an accepted record or unanswered data) one ping to the carrier.
enum class Step { Other, Poll, Receive, Send, Early };

class Harness : public hv::DatagramSink {
public:
    Harness() {
        m_mimo = MiMo::create(0, hv::TlsConfig{});
        FUZZ_CHECK(m_mimo != nullptr, "no transport");
        m_mimo->setDatagramSink(this);
        // Nothing comes from the network either: on a shared machine a stray
        // datagram to the socket's port would be a source of no one's.
        FUZZ_CHECK(m_mimo->closeSocket() == hv::NetResult::Ok, "the transport's socket not closed");
        m_startMs = hv::nowMs();
    }

    bool ended() const { return m_ended; }

    // --- Steps

    void handOver(const std::vector<MiMoOutput>& records) {
        int validatedBefore = 0;
        for (const MiMoOutput& o : m_mimo->outputs()) validatedBefore += o.validated ? 1 : 0;
        // What the hand-over validates: strangers vouched for in place, and
        // new paths (a relay record pushes out the stranger at its address).
        // An address named again is the path an earlier record made of it.
        int vouched = 0;
        std::vector<bool> added(records.size());
        std::vector<int> named;
        for (size_t j = 0; j < records.size(); ++j) {
            const MiMoOutput& r = records[j];
            const int s = sourceIndex(r.address);
            if (std::find(named.begin(), named.end(), s) != named.end()) continue;
            const int32_t at = udpOutputAt(r.address);
            if (at >= 0 && m_mimo->output(at).validated) continue;
            if (at >= 0 && r.type == MiMoType::Endpoint) {
                ++vouched;
                named.push_back(s);
                continue;
            }
            added[j] = !disabled(r.origin);
            if (added[j]) named.push_back(s);
        }
        const auto fresh = static_cast<int>(std::count(added.begin(), added.end(), true));
        const auto n = static_cast<int32_t>(records.size());
        m_step = Step::Other;
        const hv::HandOver first = m_mimo->queueOutputs(records.data(), n);
        FUZZ_CHECK(first != hv::HandOver::Taken, "a hand-over of records taken without a poll");
        if (first != hv::HandOver::Busy) return;  // refused while relays are asked
        m_strangersBeforeHandOver = 0;
        for (const MiMoOutput& o : m_mimo->outputs())
            if (!o.validated) m_strangersBeforeHandOver |= bit(sourceIndex(o.address));
        poll(true);
        if (m_ended) return;
        m_step = Step::Other;
        const hv::HandOver verdict = m_mimo->queueOutputs(records.data(), n);
        FUZZ_CHECK(verdict != hv::HandOver::Busy, "a hand-over still pending after a poll");
        if (validatedBefore + vouched + fresh <= hv::kMiMoMaxOutputs) {
            FUZZ_CHECK(verdict == hv::HandOver::Taken,
                       std::to_string(records.size()) + " records beside " + std::to_string(validatedBefore) +
                           " validated outputs refused");
        }
        // An endpoint named again is vouched for by the caller: it awaits no
        // route.
        if (verdict == hv::HandOver::Taken) {
            for (const MiMoOutput& r : records) {
                const int32_t at = udpOutputAt(r.address);
                if (r.type != MiMoType::Endpoint || at < 0 || m_mimo->output(at).type != MiMoType::Endpoint) continue;
                FUZZ_CHECK(!m_mimo->output(at).awaitingRoute,
                           name(sourceIndex(r.address)) + " handed over, and still awaiting its route");
            }
        }
        // A new path starts afresh: the poll that takes it does not prune it.
        if (verdict == hv::HandOver::Taken) {
            for (size_t j = 0; j < records.size(); ++j) {
                if (!added[j]) continue;
                const int32_t at = udpOutputAt(records[j].address);
                FUZZ_CHECK(at >= 0 && m_mimo->output(at).validated,
                           name(sourceIndex(records[j].address)) + " handed over, and not a validated output");
            }
        }
        afterStep();
    }

    // A datagram from s through the receive step, as the poll receives it,
    // or read by the DTLS layer through the BIO.
    void receive(int s, Bytes datagram, bool read) {
        const sockaddr_in6& source = sources()[s];
        const uint64_t nowMs = hv::nowMs();
        const int32_t before = udpOutputAt(source);
        const std::optional<MiMoOutput> was =
            before >= 0 ? std::optional<MiMoOutput>(m_mimo->output(before)) : std::nullopt;
        const int32_t countBefore = m_mimo->outputCount();
        const bool armedBefore = m_mimo->allOutputsGoneArmed();
        const bool validatedLiveBefore = validatedLive();
        // The strangers asked in vain: a record that asks went to them and
        // no record of theirs came within the bound of an answer. They are
        // not the peer, and the one asked longest ago gives its slot up to a
        // new source that finds every slot taken.
        uint64_t presentBefore = 0;
        uint64_t askedInVain = 0;
        std::optional<uint64_t> longestAskedMs;
        int strangersBefore = 0;
        for (const MiMoOutput& o : m_mimo->outputs()) {
            if (o.origin == MiMoOrigin::TlsTunnel) continue;
            const int t = sourceIndex(o.address);
            presentBefore |= bit(t);
            if (o.validated) continue;
            ++strangersBefore;
            const PathAccount& path = m_accounts[t];
            const std::optional<uint64_t> asked =
                path.known && path.createdMs == o.endpoint.createdMs ? path.askedAtMs : std::nullopt;
            if (!asked || nowMs < *asked + hv::answerBoundMs(o.endpoint)) continue;
            askedInVain |= bit(t);
            if (!longestAskedMs || *asked < *longestAskedMs) longestAskedMs = *asked;
        }
        const bool noRoom = countBefore >= hv::kMiMoMaxOutputs || strangersBefore >= hv::kMiMoMaxStrangers;

        // A sign of life it must be: a pong or an acknowledgement that echoes
        // a stamp written on this very path, after the newest echo taken
        // there. Answered it must not be: this side's own packet come back (a
        // reflection), or a pong that answers no ping of this side's.
        const bool reflection = isControl(datagram) && reflected(s, datagram, nowMs);
        std::optional<uint64_t> echoOfMs;
        bool answerable = isControl(datagram) && datagram[4] == hvtest::kPing && !reflection;
        // The windows of the path it reaches: the endpoint at s, or the
        // stranger found there now, which starts now (a stamp written there
        // in this very millisecond, before the path there went, is one of
        // its own).
        Window foundPings(nowMs);
        Window foundPongs(nowMs);
        if ((!was || was->type == MiMoType::Endpoint) && isControl(datagram) && !reflection) {
            Window& pings = was ? account(s, *was).pings : foundPings;
            Window& pongs = was ? account(s, *was).pongs : foundPongs;
            switch (datagram[4]) {
                case hvtest::kPong: {
                    const std::optional<uint64_t> sentMs =
                        m_written[s].sentAt(hvtest::probeInitiatorMs(datagram), false, nowMs);
                    const Window::Echo echo = pings.echo(sentMs, true);
                    answerable = echo != Window::Echo::Foreign;
                    if (echo == Window::Echo::Fresh) echoOfMs = sentMs;
                    break;
                }
                case hvtest::kPongAck: {
                    const std::optional<uint64_t> sentMs =
                        m_written[s].sentAt(hvtest::probeResponderMs(datagram), true, nowMs);
                    if (pongs.echo(sentMs, true) == Window::Echo::Fresh) echoOfMs = sentMs;
                    break;
                }
                default: break;
            }
        }

        m_received = datagram;
        m_receivedFrom[s] += datagram.size();
        m_totalReceived += datagram.size();
        m_step = Step::Receive;
        m_source = s;
        m_sends = 0;
        const Received result = read ? m_mimo->readFrom(source, datagram) : m_mimo->receiveFrom(source, datagram);
        m_step = Step::Other;
        FUZZ_CHECK(m_sends == 0 || answerable,
                   "answered " + std::string(reflection ? "this side's own packet come back"
                                                        : "a pong to no ping of this side's") +
                       " from " + name(s));

        FUZZ_CHECK(m_mimo->allOutputsGoneArmed() == armedBefore,
                   "a datagram from " + name(s) + " started or stopped the all-outputs time-out");
        const int32_t after = udpOutputAt(source);
        const int32_t countAfter = m_mimo->outputCount();
        if (m_received.empty()) {
            FUZZ_CHECK(result == Received::Consumed && countAfter == countBefore, "an empty datagram");
            afterStep();
            return;
        }
        FUZZ_CHECK(countAfter == countBefore || (countAfter == countBefore + 1 && !was),
                   "outputs " + std::to_string(countBefore) + " -> " + std::to_string(countAfter));
        uint64_t presentAfter = 0;
        for (const MiMoOutput& o : m_mimo->outputs())
            if (o.origin != MiMoOrigin::TlsTunnel) presentAfter |= bit(sourceIndex(o.address));
        const uint64_t gone = presentBefore & ~presentAfter;
        if (gone != 0) {
            const int g = lowest(gone);
            FUZZ_CHECK((gone & (gone - 1)) == 0, "a datagram from " + name(s) + " removed more than one output");
            FUZZ_CHECK((askedInVain & gone) != 0,
                       "a datagram from " + name(s) + " removed " + name(g) + ", no stranger asked in vain");
            FUZZ_CHECK(!was && after >= 0 && noRoom,
                       "a datagram from " + name(s) + " removed " + name(g) + " without needing its slot");
            FUZZ_CHECK(m_accounts[g].askedAtMs == longestAskedMs,
                       "a datagram from " + name(s) + " removed " + name(g) + ", not the stranger asked longest ago");
            m_accounts[g].known = false;
        }
        if (!was && !reflection && noRoom && askedInVain != 0 && !disabled(MiMoOrigin::P2pDiscovered)) {
            FUZZ_CHECK(after >= 0, "a datagram from " + name(s) + " found no room though " + name(lowest(askedInVain)) +
                                       " was asked in vain");
        }
        // A reflector whose path is gone (or never was) gets no new one.
        if (reflection && !was) {
            FUZZ_CHECK(result == Received::Dropped && countAfter == countBefore,
                       "this side's own packet come back from " + name(s) + ", which has no output, not dropped");
        }
        if (!was && after >= 0) {
            const MiMoOutput& added = m_mimo->output(after);
            FUZZ_CHECK(!added.validated && added.type == MiMoType::Endpoint &&
                           added.origin == MiMoOrigin::P2pDiscovered,
                       "a datagram from " + name(s) + " added an output that is no discovered stranger");
            PathAccount& path = account(s, added);
            path.pings = foundPings;
            path.pongs = foundPongs;
            m_mayStartProven[s] = echoOfMs.has_value();
        }
        if (!was && after < 0 && !reflection) {
            // No room: once the session is established the peer may be
            // behind this source, and only the DTLS layer can tell.
            const bool heard = m_established && !disabled(MiMoOrigin::P2pDiscovered);
            FUZZ_CHECK(result == (heard ? Received::Dtls : Received::Dropped),
                       "a datagram from " + name(s) + ", which found no slot, " +
                           (heard ? "not heard by the established session" : "not dropped"));
        }
        if (result == Received::Dropped) {
            FUZZ_CHECK(after < 0 || !m_mimo->output(after).validated,
                       "a datagram from the validated " + name(s) + " dropped");
        }
        // Only a datagram the DTLS layer read is one its next word about an
        // accepted record can be about.
        if (result == Received::Dtls && read) {
            m_lastDelivered = s;
            m_lastDeliveredLength = m_received.size();
        }
        if (after >= 0) {
            const MiMoOutput& now = m_mimo->output(after);
            if (now.type == MiMoType::Endpoint) {
                const uint64_t expected =
                    (was && was->type == MiMoType::Endpoint ? was->endpoint.bytesReceived : 0) + m_received.size();
                FUZZ_CHECK(now.endpoint.bytesReceived == expected,
                           name(s) + " counted " + std::to_string(now.endpoint.bytesReceived) + " bytes, expected " +
                               std::to_string(expected));
                if (isControl(m_received)) {
                    FUZZ_CHECK(result == Received::Consumed, "a control packet from " + name(s) + " not consumed");
                }
            }
            if (was && was->type == MiMoType::Relay) checkRelayReply(s, *was, now);
            if (result == Received::Dtls && !m_established && !now.validated) {
                FUZZ_CHECK(!validatedLiveBefore,
                           "DTLS from the stranger " + name(s) + " reached the session while a validated path is live");
                FUZZ_CHECK(!m_handshakePeer || *m_handshakePeer == s,
                           "DTLS from the stranger " + name(s) + " reached the session while " +
                               name(*m_handshakePeer) + " held the handshake");
                m_handshakePeer = s;
                m_lastStrangerHeard = s;
                m_strangerMayHoldHandshake = true;
            }
            // Nothing but a validated path's sign of life, or another
            // stranger's handshake, keeps a stranger's DTLS from the session.
            const bool forDtls = now.type == MiMoType::Endpoint ? !isControl(m_received) : !isReply(m_received);
            if (!m_established && !now.validated && forDtls && !validatedLiveBefore &&
                (!m_strangerMayHoldHandshake || m_lastStrangerHeard == s)) {
                FUZZ_CHECK(result == Received::Dtls, "DTLS from the stranger " + name(s) +
                                                         " not heard while no validated path is live");
            }
            // A validated path's DTLS that gives a stranger's handshake up
            // waits in the stash for the next attempt.
            if (was && now.validated && forDtls && result == Received::Consumed && !m_established &&
                m_received.size() <= static_cast<size_t>(hv::kMiMoMaxDatagram)) {
                m_stashedFrom = s;
                m_stashedLength = static_cast<int32_t>(m_received.size());
            }
            if (now.validated) m_handshakePeer.reset();
            if (echoOfMs) {
                FUZZ_CHECK(now.type == MiMoType::Endpoint, "the endpoint " + name(s) + " changed its type");
                PathAccount& path = account(s, now);
                path.lifeMs = nowMs;
                path.proven = true;
                path.awaiting = false;
                path.sample = static_cast<uint16_t>(nowMs - *echoOfMs);
                path.mtuAtMost = std::max<uint16_t>(
                    path.mtu, static_cast<uint16_t>(std::min<size_t>(m_received.size(), hv::kMiMoMaxDatagram)));
                if (now.validated) m_validatedLifeMs = m_validatedSignMs = nowMs;
            }
        }
        if (m_sends > 0) FUZZ_CHECK(after >= 0, "answered " + name(s) + ", which is no output");
        afterStep();
    }

    void poll(bool handOverPending = false) {
        const bool armedBefore = m_mimo->allOutputsGoneArmed();
        const uint64_t presentBefore = m_present;
        // A converted relay that answered, or endpoint that was proven,
        // stays proven.
        for (const auto& [s, origin] : m_conversions) {
            const int32_t at = udpOutputAt(sources()[s]);
            if (origin != MiMoOrigin::UdpProxy || at < 0) continue;
            const MiMoOutput& o = m_mimo->output(at);
            m_mayStartProven[s] = o.type == MiMoType::Relay ? o.relay.replyCount != 0 : isProven(o);
        }
        const bool conversionsPending = !m_conversions.empty();
        m_converting = 0;
        for (const auto& [s, origin] : m_conversions)
            if (origin == MiMoOrigin::UdpProxy) m_converting |= bit(s);
        m_conversions.clear();
        m_pingsThisPoll.fill(0);
        m_step = Step::Poll;
        const hv::MiMoPoll result = m_mimo->poll();
        m_step = Step::Other;
        const uint64_t now = hv::nowMs();
        if (result == hv::MiMoPoll::Failed) {
            FUZZ_CHECK(armedBefore && now > m_armedEarliestMs + kAllOutputsGoneMs,
                       "the transport ended at " + std::to_string(now - m_startMs) + " ms, the time-out armed " +
                           (armedBefore ? "at " + std::to_string(m_armedEarliestMs - m_startMs) + " ms" : "never"));
            FUZZ_CHECK(validatedCount() == 0, "the transport ended with validated outputs");
            m_ended = true;
            return;
        }
        if (armedBefore && !handOverPending) {
            FUZZ_CHECK(now <= m_armedLatestMs + kAllOutputsGoneMs,
                       "the transport goes on " + std::to_string(now - m_armedLatestMs) +
                           " ms after the last validated output went");
        }
        if (handOverPending && m_mimo->allOutputsGoneArmed()) m_armedLatestMs = now;
        // New paths and conversions start their lives now.
        if (handOverPending || conversionsPending) m_validatedLifeMs = now;
        if (handOverPending) startHandedOver();
        startConverted();
        // The poll gives up a stranger's handshake once a validated path is
        // live, which a hand-over can make for the moment of the poll (a
        // stranger vouched for that is pruned in the same poll).
        if (m_handshakePeer) {
            const int32_t at = udpOutputAt(sources()[*m_handshakePeer]);
            if (at < 0 || m_mimo->output(at).validated || validatedHeard() || handOverPending)
                m_handshakePeer.reset();
        }
        afterStep();
        // What the transport notes at the end of a poll: the path that goes
        // on carrying while no path answers.
        {
            const int32_t c = m_mimo->carrierIndex();
            m_polledCarrier.reset();
            if (c >= 0) m_polledCarrier = m_sourceOf[static_cast<size_t>(c)];
            if (c >= 0 && m_mimo->output(c).validated) m_validatedCarriedAtPoll = true;
        }
        if (!handOverPending) {
            const uint64_t added = m_present & ~presentBefore;
            FUZZ_CHECK(added == 0, "a poll without a hand-over added " + name(lowest(added)));
        }
        checkAfterPoll(now);
        m_converting = 0;
    }

    // A record the DTLS layer writes, one that asks the peer for an answer
    // or not.
    void send(int32_t length, bool asks) {
        m_record.assign(static_cast<size_t>(length), 0x17);
        m_record[0] = 0x17;
        m_recordAsks = asks;
        m_validatedLiveBeforeSend = validatedLive();
        m_carrierBeforeSend = m_mimo->carrierIndex();
        m_recordDue = recordDestinations(length, asks);
        m_recordSentTo = 0;
        m_recordTaken = false;
        m_step = Step::Send;
        m_sends = 0;
        m_mimo->markRecordAsks(asks);
        const IoResult result = m_mimo->send(m_record.data(), length);
        m_mimo->markRecordAsks(false);
        m_step = Step::Other;
        if (!asks) FUZZ_CHECK(m_sends <= 1, std::to_string(m_sends) + " datagrams for one record that does not ask");
        const uint64_t missed = m_recordDue & ~m_recordSentTo;
        FUZZ_CHECK(missed == 0, std::string(asks ? "a record that asks" : "a record") + " of " +
                                    std::to_string(length) + " bytes not sent to " + name(lowest(missed)));
        FUZZ_CHECK((result == IoResult::Ok) == m_recordTaken,
                   std::string("a send answered ") + (result == IoResult::Ok ? "Ok" : "not Ok") + " though " +
                       (m_recordTaken ? "a path took the record" : "no path took the record"));
        afterStep();
    }

    void convert(Input& in) {
        std::vector<sockaddr_in6> addresses;
        std::vector<int32_t> priorities;
        std::vector<uint8_t> origins;
        for (int n = in.u8() % 4 + 1; n > 0; --n) {
            addresses.push_back(sources()[in.u8() % kSources]);
            priorities.push_back(static_cast<int8_t>(in.u8()) * 10);
            origins.push_back(static_cast<uint8_t>(in.u8() % 8));
        }
        const hv::HandOver verdict = m_mimo->queueConversions(
            addresses.data(), priorities.data(), origins.data(), static_cast<int32_t>(addresses.size()));
        if (verdict == hv::HandOver::Taken) {
            m_conversions.clear();
            for (size_t j = 0; j < addresses.size(); ++j)
                m_conversions.emplace_back(sourceIndex(addresses[j]), originOf(origins[j]));
        }
        afterStep();
    }

    void dtlsLayer(uint8_t what) {
        if (what & 0x40) {
            proofRequest();
            afterStep();
            return;
        }
        switch (what % 6) {
            case 0: {
                const int32_t stashed = m_mimo->stashLength();
                uint8_t buffer[2048];
                int32_t size = sizeof buffer;
                if (m_mimo->recv(buffer, size) == IoResult::Ok) {
                    FUZZ_CHECK(size > 0 && size <= hv::kMiMoMaxDatagram, "read " + std::to_string(size) + " bytes");
                    FUZZ_CHECK(stashed == size && m_stashedFrom,
                               "read " + std::to_string(size) + " bytes, " + std::to_string(stashed) + " kept");
                    m_lastDelivered = *m_stashedFrom;
                    m_lastDeliveredLength = static_cast<size_t>(size);
                }
                break;
            }
            case 1: vouch(false); break;
            case 2:
                vouch(true);
                m_established = true;
                m_handshakePeer.reset();
                m_strangerMayHoldHandshake = false;
                break;
            case 3: m_mimo->takeHandshakeRestart(); break;
            case 4:
                if (m_mimo->forgetStrangerHandshake()) m_handshakePeer.reset();
                m_strangerMayHoldHandshake = false;
                break;
            default: dataUnanswered(); break;
        }
        afterStep();
    }

    void stats() {
        const hv::SessionStats stats = m_mimo->stats();
        const int32_t c = m_mimo->carrierIndex();
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        // The session's own path: the carrier when it is validated; a
        // stranger never.
        if (c >= 0 && outputs[static_cast<size_t>(c)].validated) {
            const MiMoOutput& o = outputs[static_cast<size_t>(c)];
            FUZZ_CHECK(stats.origin == static_cast<uint8_t>(o.origin) && stats.mtu == o.endpoint.mtu &&
                           stats.sentBytes == o.endpoint.bytesSent && stats.receivedBytes == o.endpoint.bytesReceived,
                       "the statistics are not those of the carrier " + name(sourceIndex(o.address)));
        }
        if (stats.mtu != 0) {
            FUZZ_CHECK(stats.mtu >= 1024 && stats.mtu <= hv::kMiMoMaxDatagram, "MTU " + std::to_string(stats.mtu));
            FUZZ_CHECK(stats.receivedBytes <= m_totalReceived, "more bytes received than came");
            FUZZ_CHECK(stats.sessionLengthMs <= hv::nowMs() - m_startMs, "a session older than the transport");
        } else {
            FUZZ_CHECK(stats.sentBytes == 0 && stats.receivedBytes == 0, "statistics of no path");
            FUZZ_CHECK(stats.origin == static_cast<uint8_t>(MiMoOrigin::Unestablished),
                       "statistics of no path of origin " + std::to_string(stats.origin));
            FUZZ_CHECK(outputs.empty() || outputs[0].type != MiMoType::Endpoint || !outputs[0].validated,
                       "no statistics while the validated " + name(sourceIndex(outputs[0].address)) +
                           " heads the list");
            FUZZ_CHECK(!m_validatedCarriedAtPoll, "no statistics, though a validated path carried");
        }
    }

    void failSends(int n, IoResult result) { m_failures.assign(static_cast<size_t>(n), result); }

    void disable(uint8_t mask) {
        m_disabled |= mask;
        m_mimo->disableOrigins(mask);
        afterStep();
    }

    // --- What the peer sent back, built from what it got

    const std::deque<Sent>& sentTo(int s) const { return m_sentTo[s]; }

    // The latest datagram sent to s that was delivered, back steps before.
    std::optional<Bytes> delivered(int s, int back) const {
        for (auto it = m_sentTo[s].rbegin(); it != m_sentTo[s].rend(); ++it) {
            if (!it->delivered) continue;
            if (back-- == 0) return it->bytes;
        }
        return std::nullopt;
    }

    // --- The sink

    IoResult sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) override {
        const int s = sourceIndex(to);
        FUZZ_CHECK(s >= 0, "a datagram to an address that is none of the sources");
        const int32_t i = udpOutputAt(to);
        FUZZ_CHECK(i >= 0, "a datagram to " + name(s) + ", which is no output");
        const MiMoOutput& output = m_mimo->output(i);
        const Bytes bytes(datagram.begin(), datagram.end());
        const uint64_t now = hv::nowMs();
        ++m_sends;
        bool request = false;
        // The stamp this side wrote, in a ping or in a pong.
        std::optional<uint64_t> stamp;
        bool pong = false;
        switch (m_step) {
            case Step::Poll:
                if (output.type == MiMoType::Relay) {
                    checkRelayRequest(s, output, bytes, now);
                    request = true;
                } else {
                    checkPing(s, bytes);
                    // A conversion in the poll makes a new path of the same
                    // address, which may be asked at once.
                    FUZZ_CHECK(++m_pingsThisPoll[s] <= ((m_converting & bit(s)) != 0 ? 2 : 1),
                               "two pings to " + name(s) + " in one poll");
                    stamp = hvtest::probeInitiatorMs(bytes);
                }
                break;
            case Step::Receive:
                checkAnswer(s, output, bytes);
                if (m_received[4] == hvtest::kPing) {
                    stamp = hvtest::probeResponderMs(bytes);
                    pong = true;
                }
                break;
            case Step::Send: checkRecord(s, i, output, bytes); break;
            case Step::Early:
                checkEarlyPing(s, i, output, bytes);
                stamp = hvtest::probeInitiatorMs(bytes);
                break;
            case Step::Other: FUZZ_CHECK(false, "a datagram to " + name(s) + " outside poll, receive and send");
        }
        IoResult result = IoResult::Ok;
        if (!m_failures.empty()) {
            result = m_failures.front();
            m_failures.erase(m_failures.begin());
        }
        if (m_step == Step::Send && result == IoResult::Ok) {
            m_recordTaken = true;
            PathAccount& path = account(s, output);
            // Before the handshake a stranger may carry it; only once the
            // session is established does a record go to one because it asks.
            if (m_recordAsks && m_established && !output.validated && !path.askedAtMs) path.askedAtMs = now;
        }
        if (stamp) noteStamp(s, output, *stamp, pong, bytes.size(), result == IoResult::Ok);
        // A scheduled ping that fails so ends its path: a hand-over in the
        // same poll may start a new one there. (An early ping goes before
        // the next one is due, but to a path converted in the poll.)
        if (m_step == Step::Poll && output.type == MiMoType::Endpoint && result == IoResult::Error &&
            hv::deadlinePassed(output.endpoint.nextPing)) {
            m_accounts[s].known = false;
        }
        if (m_step == Step::Early && m_acceptedFrom && s == *m_acceptedFrom)
            m_routePingAwaited = result == IoResult::Ok && bytes.size() <= output.endpoint.mtu;
        std::deque<Sent>& kept = m_sentTo[s];
        kept.push_back({bytes, request, result == IoResult::Ok});
        if (request) m_requestsKept |= bit(s);
        if (kept.size() > 32) kept.pop_front();
        // A stranger, or a path whose address has not shown that it
        // receives, gets three times what came from there (and each of the
        // latter one ping more).
        if (result == IoResult::Ok && (!output.validated || output.awaitingRoute)) {
            m_unvalidatedSentTo[s] += bytes.size();
            FUZZ_CHECK(m_unvalidatedSentTo[s] <=
                           hv::kMiMoAmplification * m_receivedFrom[s] + m_routeCredits[s] * hv::kMiMoMaxDatagram,
                       name(s) + " got " + std::to_string(m_unvalidatedSentTo[s]) + " bytes for " +
                           std::to_string(m_receivedFrom[s]) + (output.validated ? ", its route not shown" : ""));
        }
        return result;
    }

private:
    // The output reached over UDP at that address: a stranger never shares
    // an address with a validated output.
    int32_t udpOutputAt(const sockaddr_in6& address) const {
        for (int32_t i = 0; i < m_mimo->outputCount(); ++i) {
            const MiMoOutput& o = m_mimo->output(i);
            if (o.origin != MiMoOrigin::TlsTunnel && hv::sameEndpoint(o.address, address)) return i;
        }
        return -1;
    }

    std::array<bool, kSources> present() const {
        std::array<bool, kSources> at{};
        for (const MiMoOutput& o : m_mimo->outputs()) {
            const int s = sourceIndex(o.address);
            if (s >= 0) at[s] = true;
        }
        return at;
    }

    bool disabled(MiMoOrigin origin) const { return (m_disabled & hv::originBit(origin)) != 0; }

    bool validatedLive() const {
        for (const MiMoOutput& o : m_mimo->outputs())
            if (o.validated && isProven(o)) return true;
        return false;
    }

    // A validated path that received anything: what may have made the
    // session give a stranger's handshake up, whether it proves anything or
    // not.
    bool validatedHeard() const {
        for (const MiMoOutput& o : m_mimo->outputs())
            if (o.validated && o.type == MiMoType::Endpoint && o.endpoint.bytesReceived > 0) return true;
        return false;
    }

    int validatedCount() const {
        int n = 0;
        for (const MiMoOutput& o : m_mimo->outputs()) n += o.validated ? 1 : 0;
        return n;
    }

    // The account of the endpoint at s: a new one when the endpoint is a
    // new state (a new path, or a conversion), which starts now.
    PathAccount& account(int s, const MiMoOutput& o) {
        PathAccount& path = m_accounts[s];
        if (path.known && path.createdMs == o.endpoint.createdMs) return path;
        path = PathAccount{};
        path.known = true;
        m_accounted |= bit(s);
        path.fresh = true;
        path.createdMs = o.endpoint.createdMs;
        path.pings = path.pongs = Window(o.endpoint.createdMs);
        path.lifeMs = hv::nowMs();
        path.mtu = hv::kMiMoSafeMtu;
        return path;
    }

    // This side's own packet come back from s: the field its sender writes
    // holds a stamp this side wrote to s within the window (a ping's and an
    // acknowledgement's initiator time, a pong's responder time).
    bool reflected(int s, const Bytes& d, uint64_t nowMs) const {
        switch (d[4]) {
            case hvtest::kPing:
            case hvtest::kPongAck: return m_written[s].sentAt(hvtest::probeInitiatorMs(d), false, nowMs).has_value();
            case hvtest::kPong: return m_written[s].sentAt(hvtest::probeResponderMs(d), true, nowMs).has_value();
            default: return false;
        }
    }

    // A stranger that a hand-over pushes out (a relay record at its address
    // does, or the need of room) and that a later record names again gives
    // way to a new path at its address, which has heard nothing yet; one the
    // hand-over vouches for keeps its path (and what it heard).
    void startHandedOver() {
        for (uint64_t strangers = m_strangersBeforeHandOver; strangers != 0; strangers &= strangers - 1) {
            const int s = lowest(strangers);
            const int32_t at = udpOutputAt(sources()[s]);
            if (at < 0) continue;
            const MiMoOutput& o = m_mimo->output(at);
            if (o.validated && o.type == MiMoType::Endpoint && o.endpoint.bytesReceived == 0)
                m_accounts[s].known = false;
        }
        m_strangersBeforeHandOver = 0;
    }

    // A udp_proxy conversion in the poll starts the endpoint at its address
    // anew (a relay's, or an endpoint's own) when one is there after the
    // poll; what the poll sent it since counts for the new path (the
    // figures below are the transport's, which checkPaths holds the rest
    // against).
    void startConverted() {
        for (uint64_t converted = m_converting; converted != 0; converted &= converted - 1) {
            const int s = lowest(converted);
            const int32_t at = udpOutputAt(sources()[s]);
            if (at < 0 || m_mimo->output(at).type != MiMoType::Endpoint) continue;
            const hv::EndpointState& e = m_mimo->output(at).endpoint;
            PathAccount& path = m_accounts[s];
            path.known = false;
            account(s, m_mimo->output(at));
            path.awaiting = e.awaitingAnswer;
            path.unansweredSinceMs = e.unansweredSinceMs;
            if (e.lastPingSentMs != 0) path.lastPingMs = e.lastPingSentMs;
        }
    }

    // A path that an early ping must reach: a validated one, unless it
    // awaits its route and its allowance holds the ping back.
    bool mayBeAsked(const MiMoOutput& o) const {
        return o.validated && (!o.awaitingRoute || m_mimo->mayAddress(o, o.endpoint.mtu));
    }

    // Until a path has been validated for a moment, pings the amplification
    // limit held back may have left without the target seeing them.
    uint64_t lastPingOrValidationMs(const PathAccount& path) const {
        return std::max(path.lastPingMs.value_or(0), path.validatedSinceMs.value_or(hv::nowMs()));
    }

    // The DTLS layer accepted a record of the datagram delivered last, or
    // completed the handshake with it.
    void vouch(bool handshake) {
        const uint64_t now = hv::nowMs();
        const std::optional<int> from = m_lastDelivered;
        const int32_t at = from ? udpOutputAt(sources()[*from]) : -1;
        const int32_t countBefore = m_mimo->outputCount();
        const std::array<bool, kSources> presentBefore = present();
        int strangersBefore = 0;
        uint64_t oldestStrangerMs = UINT64_MAX;
        for (const MiMoOutput& o : m_mimo->outputs()) {
            if (o.validated) continue;
            ++strangersBefore;
            oldestStrangerMs = std::min(oldestStrangerMs, o.endpoint.createdMs);
        }
        const std::vector<MiMoOutput> outputsBefore(m_mimo->outputs().begin(), m_mimo->outputs().end());
        // A path vouched for now whose address never echoed a stamp of this
        // side's awaits its route.
        const bool vouchedBefore = at >= 0 && m_mimo->output(at).validated;
        bool echoedBefore = false;
        if (at >= 0 && m_mimo->output(at).type == MiMoType::Endpoint) {
            const PathAccount& path = account(*from, m_mimo->output(at));
            echoedBefore = path.pings.anyTaken() || path.pongs.anyTaken();
        }

        // Such a path may get one ping beyond its allowance.
        const bool mayAwaitRoute =
            from && (at < 0 || (m_mimo->output(at).type == MiMoType::Endpoint && !vouchedBefore && !echoedBefore));
        if (mayAwaitRoute) ++m_routeCredits[*from];
        m_acceptedFrom = from;
        m_earlyPings = 0;
        m_routePings = 0;
        m_routePingAwaited = false;
        m_sends = 0;
        m_step = Step::Early;
        if (handshake) {
            m_mimo->onHandshakeDone();
        } else {
            m_mimo->onRecordAccepted();
        }
        m_step = Step::Other;
        m_acceptedFrom.reset();

        const std::array<bool, kSources> presentAfter = present();
        for (int s = 0; s < kSources; ++s)
            FUZZ_CHECK(!presentAfter[s] || presentBefore[s] || s == from,
                       name(s) + " appeared without an accepted record of its own");
        if (!from) {
            FUZZ_CHECK(m_mimo->outputCount() == countBefore && m_sends == 0, "an accepted record of no datagram");
            return;
        }
        const int32_t after = udpOutputAt(sources()[*from]);
        if (after < 0) {
            FUZZ_CHECK(at < 0 && (disabled(MiMoOrigin::P2pDiscovered) ||
                                  (countBefore == hv::kMiMoMaxOutputs && strangersBefore == 0)),
                       "the sender " + name(*from) + " of an accepted record found no slot");
            return;
        }
        const MiMoOutput& o = m_mimo->output(after);
        FUZZ_CHECK(o.validated, "the sender " + name(*from) + " of an accepted record is not validated");
        if (o.type == MiMoType::Endpoint) {
            // Live, and awaiting no answer but that to the ping that asks
            // for its route.
            FUZZ_CHECK(isProven(o) && o.endpoint.lastReceiveMs == now &&
                           o.endpoint.awaitingAnswer == m_routePingAwaited,
                       "the sender " + name(*from) + " of an accepted record is not live");
            PathAccount& path = account(*from, o);
            path.lifeMs = now;
            path.proven = true;
            path.awaiting = m_routePingAwaited;
            path.unansweredSinceMs = now;
            m_mayStartProven[*from] = true;
            m_validatedLifeMs = m_validatedSignMs = now;
            const bool awaitingRoute = !vouchedBefore && !echoedBefore;
            const bool awaitedBefore = vouchedBefore && outputsBefore[static_cast<size_t>(at)].awaitingRoute;
            FUZZ_CHECK(o.awaitingRoute == (awaitingRoute || awaitedBefore),
                       "the sender " + name(*from) + " of an accepted record " +
                           (o.awaitingRoute ? "awaits its route, which it showed" : "does not await its route"));
            // Asked at once to show that it receives, with one ping beyond
            // its allowance, unless a ping went there a moment ago.
            if (awaitingRoute) {
                FUZZ_CHECK(m_routePings == 1 || (path.lastPingMs && now < *path.lastPingMs + kEarlyPingGapMs),
                           "the address " + name(*from) + " vouched for by a record not asked to show its route");
            }
        }
        FUZZ_CHECK(m_routePings == 0 || (o.type == MiMoType::Endpoint && o.awaitingRoute),
                   "a route asked of " + name(*from) + ", which does not await it");
        if (at < 0) {
            FUZZ_CHECK(o.type == MiMoType::Endpoint && o.origin == MiMoOrigin::P2pDiscovered &&
                           o.endpoint.bytesReceived == m_lastDeliveredLength,
                       "the adopted " + name(*from) + " is no p2p_discovered endpoint that counts " +
                           std::to_string(m_lastDeliveredLength) + " bytes");
            // What came from it: the record, which a stranger there that is
            // gone since may have counted too.
            m_receivedFrom[*from] += m_lastDeliveredLength;
            if (countBefore < hv::kMiMoMaxOutputs) {
                FUZZ_CHECK(m_mimo->outputCount() == countBefore + 1, "an adoption removed an output");
            } else {
                // The oldest stranger gave its slot up, and nothing else.
                int removed = 0;
                for (const MiMoOutput& b : outputsBefore) {
                    if (presentAfter[sourceIndex(b.address)]) continue;
                    ++removed;
                    FUZZ_CHECK(!b.validated && b.endpoint.createdMs == oldestStrangerMs,
                               name(sourceIndex(b.address)) + " gave its slot up to the adopted " + name(*from));
                }
                FUZZ_CHECK(removed == 1, std::to_string(removed) + " outputs gave their slots up to one adoption");
            }
        }
        if (handshake) return;
        // The peer talks on another path while the carrier is quiet: the
        // carrier is asked whether it still answers.
        const int32_t c = m_mimo->carrierIndex();
        if (c < 0 || c == after || m_earlyPings > 0) return;
        const MiMoOutput& carrier = m_mimo->output(c);
        const PathAccount& path = m_accounts[sourceIndex(carrier.address)];
        FUZZ_CHECK(!mayBeAsked(carrier) || now <= carrier.endpoint.lastReceiveMs + kEarlyPingGapMs ||
                       now < lastPingOrValidationMs(path) + kEarlyPingGapMs,
                   "a record from " + name(*from) + " and the quiet carrier " +
                       name(sourceIndex(carrier.address)) + " not asked");
    }

    // The stream asks whether the peer is to be asked for a record: once
    // the session is established, after the validated paths have shown no
    // sign of life for a while, once in each such silence.
    void proofRequest() {
        const uint64_t now = hv::nowMs();
        const bool due = m_established && now >= m_validatedSignMs + kAskAfterQuietMs &&
                         m_proofAskedAfterSignMs != m_validatedSignMs;
        const bool asked = m_mimo->takeProofRequest();
        FUZZ_CHECK(asked == due,
                   std::string(asked ? "the peer asked for a record" : "the peer not asked for a record") +
                       (m_established ? "" : " before the handshake") + ", the validated paths quiet for " +
                       std::to_string(now - m_validatedSignMs) + " ms" +
                       (m_proofAskedAfterSignMs == m_validatedSignMs ? ", asked already" : ""));
        if (asked) m_proofAskedAfterSignMs = m_validatedSignMs;
    }

    // The stream's data went unanswered: the carrier is asked.
    void dataUnanswered() {
        m_earlyPings = 0;
        m_step = Step::Early;
        m_mimo->onDataUnanswered();
        m_step = Step::Other;
        // The carrier as it is now that the data went unanswered.
        const int32_t c = m_mimo->carrierIndex();
        if (c < 0 || m_earlyPings > 0) return;
        const MiMoOutput& carrier = m_mimo->output(c);
        const PathAccount& path = m_accounts[sourceIndex(carrier.address)];
        FUZZ_CHECK(!mayBeAsked(carrier) || hv::nowMs() < lastPingOrValidationMs(path) + kEarlyPingGapMs,
                   "data unanswered and the carrier " + name(sourceIndex(carrier.address)) + " not asked");
    }

    void checkAfterPoll(uint64_t now) {
        bool answeredRelay = false;
        for (const MiMoOutput& o : m_mimo->outputs()) {
            answeredRelay = answeredRelay || (o.type == MiMoType::Relay && o.relay.replyCount != 0);
            if (o.type != MiMoType::Endpoint) continue;
            const int s = sourceIndex(o.address);
            FUZZ_CHECK(now <= m_accounts[s].lifeMs + kSilentPathMs,
                       name(s) + " kept " + std::to_string(now - m_accounts[s].lifeMs) +
                           " ms after its last sign of life");
        }
        // Whatever else arrives, the validated paths die 10 s after their
        // last sign of life: the all-outputs time-out then ends the
        // transport. A relay that answered stays.
        if (!answeredRelay && now > m_validatedLifeMs + kSilentPathMs) {
            FUZZ_CHECK(validatedCount() == 0, std::to_string(validatedCount()) + " validated outputs " +
                                                  std::to_string(now - m_validatedLifeMs) +
                                                  " ms after the last sign of life on one");
        }
        // A carrier slow to answer: the other live validated paths are asked.
        const int32_t c = m_mimo->carrierIndex();
        if (c < 0) return;
        const hv::EndpointState& carrier = m_mimo->output(c).endpoint;
        if (!carrier.awaitingAnswer || now < carrier.unansweredSinceMs + kLongestAnswerBoundMs / 2) return;
        for (int32_t i = 0; i < m_mimo->outputCount(); ++i) {
            const MiMoOutput& o = m_mimo->output(i);
            if (i == c || !mayBeAsked(o) || !isProven(o)) continue;
            const int s = sourceIndex(o.address);
            FUZZ_CHECK(now < lastPingOrValidationMs(m_accounts[s]) + kEarlyPingGapMs,
                       "the carrier's ping unanswered " + std::to_string(now - carrier.unansweredSinceMs) +
                           " ms and " + name(s) + " not asked");
        }
    }

    void checkRelayRequest(int s, const MiMoOutput& relay, const Bytes& d, uint64_t now) {
        FUZZ_CHECK(relay.relay.replyCount == 0, "a request to the answered relay " + name(s));
        FUZZ_CHECK(hvtest::isRelayRequest(d) && getLe(d, 4, 8) == relay.relay.apiKey && getLe(d, 12, 8) == 0 &&
                       getLe(d, 20, 4) == 0,
                   "a malformed request of " + std::to_string(d.size()) + " bytes to " + name(s));
        // The time behind the relay's own secret, never the bare clock.
        FUZZ_CHECK(getLe(d, 24, 8) == now + relay.relay.echoSecret && getLe(d, 24, 8) != now,
                   "a request to " + name(s) + " with the time field " + std::to_string(getLe(d, 24, 8)) + " at " +
                       std::to_string(now));
    }

    void checkPing(int s, const Bytes& d) {
        FUZZ_CHECK(d.size() >= 1024 && d.size() <= static_cast<size_t>(hv::kMiMoMaxDatagram),
                   "a ping of " + std::to_string(d.size()) + " bytes to " + name(s));
        static const Bytes zeros(hv::kMiMoMaxDatagram, 0);
        FUZZ_CHECK(getLe(d, 0, 4) == 0 && d[4] == hvtest::kPing && std::equal(d.begin() + 13, d.end(), zeros.begin()),
                   "a malformed ping to " + name(s));
    }

    void checkEarlyPing(int s, int32_t i, const MiMoOutput& output, const Bytes& d) {
        checkPing(s, d);
        const PathAccount& path = m_accounts[s];
        const uint64_t now = hv::nowMs();
        const bool converting = m_step == Step::Poll && (m_converting & bit(s)) != 0;
        if (path.known && path.createdMs == output.endpoint.createdMs && path.lastPingMs && !converting) {
            FUZZ_CHECK(now >= *path.lastPingMs + kEarlyPingGapMs,
                       "an early ping to " + name(s) + " " + std::to_string(now - *path.lastPingMs) +
                           " ms after the last");
        }
        // The address a record came from, vouched for now, is asked whether
        // it receives.
        if (m_acceptedFrom && s == *m_acceptedFrom && output.awaitingRoute) {
            FUZZ_CHECK(++m_routePings == 1, "two pings to ask " + name(s) + " for its route");
            return;
        }
        FUZZ_CHECK(++m_earlyPings == 1, "two early pings at once");
        FUZZ_CHECK(i == m_mimo->carrierIndex(), "an early ping to " + name(s) + ", which does not carry");
        if (m_acceptedFrom) {
            FUZZ_CHECK(s != *m_acceptedFrom, "an early ping to " + name(s) + ", whose record was accepted");
            FUZZ_CHECK(now > output.endpoint.lastReceiveMs + kEarlyPingGapMs,
                       "an early ping to " + name(s) + ", which showed a sign of life " +
                           std::to_string(now - output.endpoint.lastReceiveMs) + " ms ago");
        }
    }

    // Every stamp this side writes is the time (its low 32 bits) under a tag
    // of the path and the kind, never the bare clock, never another path's
    // nor the other kind's stamp of the same moment. Whatever was written
    // can come back, delivered or not (nobody else can make one).
    void noteStamp(int s, const MiMoOutput& output, uint64_t stamp, bool pong, size_t length, bool delivered) {
        const uint64_t now = hv::nowMs();
        const char* what = pong ? "pong" : "ping";
        FUZZ_CHECK(stamp != now && static_cast<uint32_t>(stamp) == static_cast<uint32_t>(now),
                   std::string("a ") + what + " to " + name(s) + " stamped " + std::to_string(stamp) + " at " +
                       std::to_string(now));
        for (int t = 0; t < kSources; ++t) {
            const std::optional<std::pair<uint64_t, bool>> latest = m_written[t].latestAt(now);
            if (!latest) continue;
            FUZZ_CHECK(latest->first != stamp || (t == s && latest->second == pong),
                       std::string("a ") + what + " to " + name(s) + " stamped as the latest one to " + name(t));
        }
        m_written[s].remember(stamp, pong, now);
        PathAccount& path = account(s, output);
        if (pong) return;
        path.lastPingMs = now;
        // A probe larger than the MTU may be lost for its size alone.
        if (delivered && !path.awaiting && length <= output.endpoint.mtu) {
            path.awaiting = true;
            path.unansweredSinceMs = now;
        }
    }

    void checkAnswer(int s, const MiMoOutput& output, const Bytes& d) {
        FUZZ_CHECK(s == m_source, "a datagram from " + name(m_source) + " answered to " + name(s));
        FUZZ_CHECK(m_sends == 1, "two answers to one datagram");
        FUZZ_CHECK(output.type == MiMoType::Endpoint, "the relay " + name(s) + " answered");
        const Bytes& in = m_received;
        FUZZ_CHECK(isControl(in) && (in[4] == hvtest::kPing || in[4] == hvtest::kPong),
                   "answered a datagram that is no ping and no pong");
        // The answer is the datagram itself, retyped; a pong carries this
        // side's stamp as the responder's (checked with the others).
        Bytes expected = in;
        expected[4] = static_cast<uint8_t>(in[4] + 1);
        if (in[4] == hvtest::kPing && d.size() == in.size())
            hvtest::putLe(expected, 13, hvtest::probeResponderMs(d), 8);
        FUZZ_CHECK(d == expected, "the answer to a " + std::string(in[4] == 0 ? "ping" : "pong") +
                                      " of " + std::to_string(in.size()) + " bytes is not its echo");
    }

    // Where a record of length bytes must go, as sources: the carrier, and
    // for one that asks, once established and while the lead is not
    // answering (there is none, or it awaits an answer to a ping), the lead
    // and every live stranger that is not overdue; each only when the record
    // fits its MTU and its allowance lets it go.
    uint64_t recordDestinations(int32_t length, bool asks) const {
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        const uint64_t now = hv::nowMs();
        auto fits = [&](const MiMoOutput& o) {
            return static_cast<uint32_t>(length) <= o.endpoint.mtu &&
                   m_mimo->mayAddress(o, static_cast<size_t>(length));
        };
        uint64_t due = 0;
        const int32_t c = m_carrierBeforeSend;
        if (c >= 0 && fits(outputs[static_cast<size_t>(c)])) due |= bit(m_sourceOf[static_cast<size_t>(c)]);
        if (!asks || !m_established) return due;
        std::optional<size_t> lead;
        for (size_t i = 0; i < outputs.size() && !lead; ++i)
            if (outputs[i].validated && isProven(outputs[i])) lead = i;
        if (lead && !m_accounts[m_sourceOf[*lead]].awaiting) return due;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const MiMoOutput& o = outputs[i];
            const bool stranger = !o.validated && isProven(o) && !hv::answerOverdue(o.endpoint, now);
            if ((i == lead || stranger) && fits(o)) due |= bit(m_sourceOf[i]);
        }
        return due;
    }

    void checkRecord(int s, int32_t i, const MiMoOutput& output, const Bytes& d) {
        FUZZ_CHECK(d == m_record, "a record of " + std::to_string(m_record.size()) + " bytes sent as " +
                                      std::to_string(d.size()));
        FUZZ_CHECK((m_recordSentTo & bit(s)) == 0, "a record sent twice to " + name(s));
        m_recordSentTo |= bit(s);
        FUZZ_CHECK((m_recordDue & bit(s)) != 0,
                   std::string(m_recordAsks ? "a record that asks" : "a record") + " sent to " + name(s) + ", " +
                       (i == m_carrierBeforeSend ? "the carrier, beyond its MTU or allowance"
                        : output.validated       ? "a validated path that does not carry"
                        : hv::answerOverdue(output.endpoint, hv::nowMs()) ? "an overdue stranger"
                                                                          : "a stranger") +
                       (m_recordAsks && m_established ? "" : ", though the record may go to the carrier only"));
        FUZZ_CHECK(isProven(output) && d.size() <= output.endpoint.mtu, "a record to " + name(s) + ", no live path");
        if (!output.validated && !m_established) {
            FUZZ_CHECK(!m_validatedLiveBeforeSend,
                       "a record to the stranger " + name(s) + " while a validated path is live");
        }
        if (!output.validated && !m_recordAsks) {
            FUZZ_CHECK(!m_established, "a record that does not ask to the stranger " + name(s) +
                                           " after the handshake");
        }
    }

    // A relay takes a reply only when it echoes one of its requests, and
    // always when it echoes the latest one, if that was delivered.
    void checkRelayReply(int s, const MiMoOutput& was, const MiMoOutput& now) {
        if (was.relay.replyCount != 0) return;
        const Bytes& d = m_received;
        const bool taken = now.type == MiMoType::Relay && now.relay.replyCount == 1;
        std::optional<uint32_t> echoed;
        if (isReply(d)) echoed = static_cast<uint32_t>(getLe(d, 24, 4));
        if (taken) {
            bool asked = false;
            for (const Sent& sent : m_sentTo[s])
                asked = asked || (sent.request && echoed && *echoed != 0 &&
                                  static_cast<uint32_t>(getLe(sent.bytes, 24, 4)) == *echoed);
            FUZZ_CHECK(asked, "the relay " + name(s) + " took a reply that echoes none of its requests");
            return;
        }
        if (!echoed || m_sentTo[s].empty()) return;
        const Sent& latest = m_sentTo[s].back();
        if (!latest.request || !latest.delivered) return;
        const auto time = static_cast<uint32_t>(getLe(latest.bytes, 24, 4));
        FUZZ_CHECK(time == 0 || *echoed != time,
                   "the relay " + name(s) + " did not take the reply to its latest request");
    }

    // Each endpoint against the target's account of it.
    void checkPaths() {
        const uint64_t now = hv::nowMs();
        uint64_t endpoints = 0;
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        for (size_t i = 0; i < outputs.size(); ++i) {
            const MiMoOutput& o = outputs[i];
            const int s = m_sourceOf[i];
            if (o.type != MiMoType::Endpoint) continue;
            endpoints |= bit(s);
            PathAccount& path = account(s, o);
            const hv::EndpointState& e = o.endpoint;
            if (o.validated && !path.validatedSinceMs) path.validatedSinceMs = now;
            // Only a path vouched for by a record awaits its route, until an
            // echo of this side's stamps comes back from it.
            const bool echoed = path.pings.anyTaken() || path.pongs.anyTaken();
            FUZZ_CHECK(!o.awaitingRoute || (o.validated && !echoed),
                       name(s) + " awaits its route, " + (o.validated ? "which it showed" : "unvalidated"));
            if (path.fresh) {
                FUZZ_CHECK(e.createdMs == now && e.lastReceiveMs == now,
                           "the new path " + name(s) + " does not start now");
                FUZZ_CHECK(!e.proven || m_mayStartProven[s], "the new path " + name(s) + " starts proven");
                path.proven = e.proven;
                path.fresh = false;
            }
            FUZZ_CHECK(e.lastReceiveMs == path.lifeMs,
                       name(s) + ": last sign of life at " + std::to_string(e.lastReceiveMs - m_startMs) +
                           " ms, the peer showed one at " + std::to_string(path.lifeMs - m_startMs) + " ms");
            FUZZ_CHECK(e.proven == path.proven, name(s) + (path.proven ? " not proven by" : " proven without") +
                                                    " a sign of life");
            FUZZ_CHECK(e.awaitingAnswer == path.awaiting &&
                           (!path.awaiting || e.unansweredSinceMs == path.unansweredSinceMs),
                       name(s) + (path.awaiting ? " awaits no answer to the ping at " +
                                                      std::to_string(path.unansweredSinceMs - m_startMs) + " ms"
                                                : " awaits an answer to no ping within its MTU"));
            std::array<uint16_t, hv::kRttSamples> rtt = path.rtt;
            uint8_t next = path.rttIndex;
            if (path.sample) {
                rtt[next] = *path.sample;
                next = static_cast<uint8_t>((next + 1) % hv::kRttSamples);
            }
            FUZZ_CHECK(e.rttIndex == next && std::equal(rtt.begin(), rtt.end(), std::begin(e.rtt)),
                       name(s) + ": RTT samples other than the time since the stamps echoed");
            if (path.sample) {
                FUZZ_CHECK(e.mtu >= path.mtu && e.mtu <= std::max(path.mtu, path.mtuAtMost),
                           name(s) + ": MTU " + std::to_string(path.mtu) + " -> " + std::to_string(e.mtu) +
                               " by an echo of " + std::to_string(path.mtuAtMost) + " bytes");
            } else {
                FUZZ_CHECK(e.mtu == path.mtu || e.mtu == hv::kMiMoSafeMtu,
                           name(s) + ": MTU " + std::to_string(path.mtu) + " -> " + std::to_string(e.mtu) +
                               " without a matched echo");
            }
            path.mtu = e.mtu;
            std::copy(std::begin(e.rtt), std::end(e.rtt), path.rtt.begin());
            path.rttIndex = e.rttIndex;
            path.sample.reset();
            // The bound matters while an answer is awaited.
            if (!e.awaitingAnswer) continue;
            const uint64_t bound = hv::answerBoundMs(e);
            const bool measured = std::any_of(std::begin(e.rtt), std::end(e.rtt), [](uint16_t r) { return r != 0; });
            FUZZ_CHECK(bound >= 300 && bound <= kLongestAnswerBoundMs && (measured || bound == 1000),
                       name(s) + ": an answer bound of " + std::to_string(bound) + " ms");
        }
        // The accounts of paths that are gone, or are relays now.
        for (uint64_t gone = m_accounted & ~endpoints; gone != 0; gone &= gone - 1)
            m_accounts[lowest(gone)].known = false;
        m_accounted &= endpoints;
        m_mayStartProven.fill(false);
    }

    // The path that carries the session's datagrams.
    void checkCarrier() {
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        const auto count = static_cast<int32_t>(outputs.size());
        const int32_t c = m_mimo->carrierIndex();
        const uint64_t now = hv::nowMs();
        FUZZ_CHECK(c >= -1 && c < count, "carrier index " + std::to_string(c));
        auto at = [&](int32_t i) { return name(m_sourceOf[static_cast<size_t>(i)]); };
        auto out = [&](int32_t i) -> const MiMoOutput& { return outputs[static_cast<size_t>(i)]; };
        if (c >= 0) {
            const MiMoOutput& carrier = out(c);
            FUZZ_CHECK(isProven(carrier), "the carrier " + at(c) + " is no live endpoint");
            if (!carrier.validated && !m_established) {
                FUZZ_CHECK(m_lastStrangerHeard == m_sourceOf[static_cast<size_t>(c)],
                           "the stranger " + at(c) + " carries before the handshake, which it does not hold");
            }
        }
        // A stranger has shown at most that its address receives: once the
        // session is established it never carries.
        if (c >= 0 && m_established) {
            FUZZ_CHECK(out(c).validated, "the stranger " + at(c) + " carries the established session");
        }
        // The stranger whose handshake the session hears carries it.
        if (m_strangerMayHoldHandshake && !m_established) return;
        auto overdue = [&](const MiMoOutput& o) {
            return o.endpoint.awaitingAnswer && hv::answerOverdue(o.endpoint, now);
        };
        // The carrier of the last poll, while it is a live validated path: it
        // goes on carrying while nothing else answers.
        int32_t lastCarrier = -1;
        for (int32_t i = 0; i < count && m_polledCarrier; ++i) {
            if (m_sourceOf[static_cast<size_t>(i)] == *m_polledCarrier && isProven(out(i)) && out(i).validated)
                lastCarrier = i;
        }
        int32_t lead = 0;
        while (lead < count && !(out(lead).validated && isProven(out(lead)))) ++lead;
        if (lead == count) {
            FUZZ_CHECK(c < 0, at(c) + " carries while no validated path is live");
            return;
        }
        FUZZ_CHECK(c >= 0, "no carrier while the validated " + at(lead) + " is live");
        const MiMoOutput& first = out(lead);
        if (!overdue(first)) {
            FUZZ_CHECK(c == lead, at(c) + " carries while the lead " + at(lead) + " answers");
            return;
        }
        // The lead leaves a ping unanswered past its bound: the first other
        // validated path that answers and showed a sign of life since
        // carries.
        const uint64_t since = first.endpoint.unansweredSinceMs;
        auto answersSince = [&](const MiMoOutput& o) {
            return isProven(o) && !overdue(o) && o.endpoint.lastReceiveMs >= since;
        };
        int32_t expected = -1;
        for (int32_t i = 0; i < count && expected < 0; ++i)
            if (out(i).validated && answersSince(out(i))) expected = i;
        if (expected < 0) expected = lastCarrier >= 0 ? lastCarrier : lead;
        if (c == expected) return;
        const MiMoOutput& carrier = out(c);
        FUZZ_CHECK(!overdue(carrier), "the overdue " + at(c) + " carries while " + at(expected) +
                                          " answered since the lead's ping at " + std::to_string(since - m_startMs) +
                                          " ms");
        FUZZ_CHECK(answersSince(carrier), at(c) + " carries, with no sign of life since the lead " + at(lead) +
                                              " left its ping unanswered");
        FUZZ_CHECK(false, at(c) + " carries ahead of " + at(expected));
    }

    // The state every step must leave.
    void afterStep() {
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        FUZZ_CHECK(outputs.size() <= static_cast<size_t>(hv::kMiMoMaxOutputs),
                   std::to_string(outputs.size()) + " outputs");
        int strangers = 0;
        int validated = 0;
        uint64_t present = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const MiMoOutput& o = outputs[i];
            const int s = sourceIndex(o.address);
            FUZZ_CHECK(s >= 0, "an output at an address that is none of the sources");
            m_sourceOf[i] = s;
            present |= bit(s);
            if (o.validated) {
                ++validated;
            } else {
                ++strangers;
                FUZZ_CHECK(o.type == MiMoType::Endpoint && o.origin == MiMoOrigin::P2pDiscovered,
                           "the unvalidated " + name(s) + " is no discovered endpoint");
            }
            if (o.type == MiMoType::Endpoint) {
                const hv::EndpointState& e = o.endpoint;
                FUZZ_CHECK(e.mtu >= 1024 && e.mtu <= e.mtuCeiling && e.mtuCeiling <= hv::kMiMoMaxDatagram,
                           name(s) + ": MTU " + std::to_string(e.mtu) + ", ceiling " + std::to_string(e.mtuCeiling));
            } else {
                FUZZ_CHECK(o.relay.replyCount <= 1, "the relay " + name(s) + " answered " +
                                                        std::to_string(o.relay.replyCount) + " times");
                FUZZ_CHECK(!o.awaitingRoute, "the relay " + name(s) + " awaits its route");
            }
        }
        FUZZ_CHECK(strangers <= hv::kMiMoMaxStrangers, std::to_string(strangers) + " strangers");
        m_present = present;
        if (validatedLive()) {
            FUZZ_CHECK(outputs[0].validated && isProven(outputs[0]),
                       name(sourceIndex(outputs[0].address)) + " leads the outputs ahead of a validated live path");
        }
        const bool routeShownLive = std::any_of(outputs.begin(), outputs.end(), [](const MiMoOutput& o) {
            return o.validated && isProven(o) && !o.awaitingRoute;
        });
        if (routeShownLive) {
            FUZZ_CHECK(!outputs[0].awaitingRoute,
                       name(sourceIndex(outputs[0].address)) +
                           ", which awaits its route, leads a validated live path that showed it");
        }
        const bool armed = m_mimo->allOutputsGoneArmed();
        if (armed) FUZZ_CHECK(validated == 0, "the all-outputs time-out runs with validated outputs");
        if (validated > 0) m_everValidated = true;
        if (m_everValidated && validated == 0) FUZZ_CHECK(armed, "no validated output left, and no time-out runs");
        if (armed && !m_armed) m_armedEarliestMs = m_armedLatestMs = hv::nowMs();
        m_armed = armed;
        const int32_t stashed = m_mimo->stashLength();
        if (stashed == 0) m_stashedFrom.reset();
        FUZZ_CHECK(stashed == 0 || (m_stashedFrom && stashed == m_stashedLength),
                   "a stash of " + std::to_string(stashed) + " bytes, not a validated path's DTLS datagram");
        // Requests of a relay that is gone are no one's.
        uint64_t relays = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].type == MiMoType::Relay && outputs[i].origin != MiMoOrigin::TlsTunnel)
                relays |= bit(m_sourceOf[i]);
        }
        for (uint64_t gone = m_requestsKept & ~relays; gone != 0; gone &= gone - 1)
            std::erase_if(m_sentTo[lowest(gone)], [](const Sent& sent) { return sent.request; });
        m_requestsKept &= relays;
        if (m_handshakePeer && udpOutputAt(sources()[*m_handshakePeer]) < 0) m_handshakePeer.reset();
        checkPaths();
        checkCarrier();
    }

    std::unique_ptr<MiMo> m_mimo;
    uint64_t m_startMs = 0;
    bool m_ended = false;
    uint8_t m_disabled = 0;
    bool m_established = false;

    // What the step in progress is, and what it sends.
    Step m_step = Step::Other;
    int m_source = -1;
    Bytes m_received;
    Bytes m_record;
    bool m_recordAsks = false;
    bool m_validatedLiveBeforeSend = false;
    int32_t m_carrierBeforeSend = -1;
    // Sources the record must go to, and those it went to; whether any of
    // them took it.
    uint64_t m_recordDue = 0;
    uint64_t m_recordSentTo = 0;
    bool m_recordTaken = false;
    int m_sends = 0;
    int m_earlyPings = 0;
    int m_routePings = 0;  // to the address vouched for, to show its route
    bool m_routePingAwaited = false;  // delivered, within the path's MTU
    std::optional<int> m_acceptedFrom;  // of the record being accepted
    std::array<int, kSources> m_pingsThisPoll{};
    // The source of each output, as afterStep found them.
    std::array<int, hv::kMiMoMaxOutputs> m_sourceOf{};
    uint64_t m_present = 0;  // the sources with an output
    uint64_t m_converting = 0;  // sources of udp_proxy conversions in the poll in progress
    uint64_t m_strangersBeforeHandOver = 0;  // sources of strangers before the hand-over in progress
    std::vector<IoResult> m_failures;

    std::array<std::deque<Sent>, kSources> m_sentTo;
    uint64_t m_requestsKept = 0;  // sources whose relay requests are kept
    std::array<uint64_t, kSources> m_receivedFrom{};
    std::array<uint64_t, kSources> m_unvalidatedSentTo{};
    // Paths vouched for at a source while their route was not shown: each
    // may get one ping beyond its allowance.
    std::array<uint64_t, kSources> m_routeCredits{};
    uint64_t m_totalReceived = 0;

    std::array<PathAccount, kSources> m_accounts;
    std::array<Written, kSources> m_written;
    uint64_t m_accounted = 0;  // sources with an account
    // Sources whose new path may start proven in the step in progress.
    std::array<bool, kSources> m_mayStartProven{};
    // Conversions queued for the next poll: source and origin.
    std::vector<std::pair<int, MiMoOrigin>> m_conversions;
    // The last sign of life on a validated path, hand-over or conversion.
    uint64_t m_validatedLifeMs = 0;
    // The last sign of life on a validated path alone, and its value when
    // the stream was last told to ask the peer for a record.
    uint64_t m_validatedSignMs = 0;
    std::optional<uint64_t> m_proofAskedAfterSignMs;
    bool m_everValidated = false;
    // A validated path carried at the end of a poll: the statistics keep it.
    bool m_validatedCarriedAtPoll = false;

    // The datagram the DTLS layer read last (through the BIO: the stash, or
    // a datagram read by it), and the one kept for it.
    std::optional<int> m_lastDelivered;
    size_t m_lastDeliveredLength = 0;
    std::optional<int> m_stashedFrom;
    int32_t m_stashedLength = 0;

    // The all-outputs time-out: armed since between these two times.
    bool m_armed = false;
    uint64_t m_armedEarliestMs = 0;
    uint64_t m_armedLatestMs = 0;
    // The stranger whose DTLS the session heard before it was established.
    std::optional<int> m_handshakePeer;
    // The last such stranger, and whether its handshake may still hold the
    // carrier (until it is forgotten or the session established).
    std::optional<int> m_lastStrangerHeard;
    // The source of the carrier at the end of the last poll.
    std::optional<int> m_polledCarrier;
    bool m_strangerMayHoldHandshake = false;
};

// The stamps of the kind asked for that this side sent to s last.
uint64_t latestStamp(const Harness& h, int s, bool pong) {
    for (auto it = h.sentTo(s).rbegin(); it != h.sentTo(s).rend(); ++it) {
        if (!hvtest::isProbe(it->bytes)) continue;
        if (!pong && hvtest::probeType(it->bytes) == hvtest::kPing) return hvtest::probeInitiatorMs(it->bytes);
        if (pong && hvtest::probeType(it->bytes) == hvtest::kPong) return hvtest::probeResponderMs(it->bytes);
    }
    return 0;
}

uint64_t stamp(Input& in, int choice, const Harness& h, int s, bool pong) {
    switch (choice & 3) {
        case 0: return hv::nowMs();
        case 1: return latestStamp(h, s, pong);
        case 2: return 0;
        default: return static_cast<uint64_t>(in.u32()) | static_cast<uint64_t>(in.u32()) << 32;
    }
}

// The datagram of step 0 from source s.
Bytes datagram(Input& in, const Harness& h, int s) {
    switch (in.u8() % 6) {
        case 0: {
            Bytes d(in.u16() % 1601);
            const uint8_t n = in.u8();
            const Bytes prefix = in.bytes(n & 0x7f);
            std::fill(d.begin(), d.end(), (n & 0x80) ? 0x17 : 0);
            std::copy_n(prefix.begin(), std::min(prefix.size(), d.size()), d.begin());
            return d;
        }
        case 1: {
            const uint8_t echo = in.u8();
            const uint16_t port = in.u16();
            std::vector<uint32_t> requests;
            for (auto it = h.sentTo(s).rbegin(); it != h.sentTo(s).rend(); ++it)
                if (it->request) requests.push_back(static_cast<uint32_t>(getLe(it->bytes, 24, 4)));
            uint32_t time = 0;
            switch (echo % 4) {
                case 0: time = requests.empty() ? 0 : requests[0]; break;
                case 1: {
                    const size_t k = (echo >> 2) % 8;
                    time = k < requests.size() ? requests[k] : 0;
                    break;
                }
                case 2: time = (requests.empty() ? 0 : requests[0]) + 1; break;
                default: time = in.u32(); break;
            }
            return hvtest::relayReply(hvtest::mappedIpv4(198, 51, 100, 99), port, time);
        }
        case 2: {
            const auto type = static_cast<uint8_t>(in.u8() % 5);
            const size_t length = 1024 + in.u16() % 700;
            const uint8_t stamps = in.u8();
            const int from = (stamps & 0x20) ? in.u8() % kSources : s;
            const uint64_t initiator = stamp(in, stamps, h, from, false);
            const uint64_t responder = stamp(in, stamps >> 2, h, from, (stamps & 0x10) != 0);
            return hvtest::probePacket(type, initiator, responder, length);
        }
        case 3: {
            const uint8_t back = in.u8();
            const int from = (back & 0x80) ? in.u8() % kSources : s;
            const std::optional<Bytes> sent = h.delivered(from, back % 4);
            if (!sent) return Bytes{};
            Bytes d = *sent;
            if (back & 0x40) return d;  // as a plain UDP echo sends it back
            if (hvtest::isProbe(d) && hvtest::probeType(d) == hvtest::kPing) {
                d = hvtest::pongFor(d, hv::nowMs());
            } else if (hvtest::isProbe(d) && hvtest::probeType(d) == hvtest::kPong) {
                d = hvtest::pongAckFor(d);
            } else if (hvtest::isRelayRequest(d)) {
                d = hvtest::relayReply(hvtest::mappedIpv4(198, 51, 100, 99), 40000,
                                       static_cast<uint32_t>(getLe(d, 24, 4)));
            }
            return d;
        }
        case 4: {
            const auto type = static_cast<uint8_t>(in.u8() % 4 + 20);
            Bytes d(in.u16() % 1500 + 13, 0x42);
            const uint8_t header[] = {type, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            std::copy(std::begin(header), std::end(header), d.begin());
            return d;
        }
        default: return Bytes{};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The relays' and pings' backoff draws from rand(): the same draws for
    // the same input.
    srand(1);
    Input in(data, size);
    ManualClock clock;
    Harness h;

    const uint8_t mask = in.u8();
    std::vector<MiMoOutput> first;
    for (int s = 0; s < 5; ++s) {
        if (!(mask >> s & 1)) continue;
        const bool endpoint = s < 3;
        const MiMoOrigin origin = !endpoint ? MiMoOrigin::UdpProxy
                                  : s == 0  ? MiMoOrigin::P2pViaInternalPort
                                            : MiMoOrigin::P2pViaExternalPort;
        first.push_back(record(s, endpoint, origin, static_cast<int32_t>(first.size())));
    }
    if (!first.empty()) h.handOver(first);

    while (!in.empty() && !h.ended()) {
        switch (in.u8() % 11) {
            case 0: {
                const int s = in.u8() % kSources;
                h.receive(s, datagram(in, h, s), false);
                break;
            }
            case 1: ManualClock::advanceMs(in.u16()); break;
            case 2: {
                const int n = in.u8() % 16 + 1;
                const uint8_t ms = in.u8();
                for (int i = 0; i < n && !h.ended(); ++i) {
                    ManualClock::advanceMs(ms);
                    h.poll();
                }
                break;
            }
            case 3: {
                const uint16_t length = in.u16();
                h.send(static_cast<int32_t>((length & 0x7fff) % 1600 + 1), (length & 0x8000) != 0);
                break;
            }
            case 4: h.convert(in); break;
            case 5: {
                std::vector<MiMoOutput> records;
                for (int n = in.u8() % 4 + 1; n > 0; --n) {
                    const int first = in.u8() % kSources;
                    const int count = in.u8() % 16 + 1;
                    const uint8_t kind = in.u8();
                    const bool endpoint = kind & 1;
                    // As the C interface builds them: endpoints learnt from
                    // the peer, relays of any origin byte.
                    MiMoOrigin origin = originOf(static_cast<uint8_t>(kind >> 1));
                    if (endpoint) origin = (kind & 2) ? MiMoOrigin::P2pViaExternalPort : MiMoOrigin::P2pViaInternalPort;
                    if (origin == MiMoOrigin::TlsTunnel) origin = MiMoOrigin::UdpProxy;
                    for (int j = 0; j < count; ++j) {
                        const auto position = static_cast<int32_t>(records.size());
                        records.push_back(record((first + j) % kSources, endpoint, origin, position));
                    }
                }
                h.handOver(records);
                break;
            }
            case 6: h.dtlsLayer(in.u8()); break;
            case 7: h.stats(); break;
            case 8: {
                const int n = in.u8() % 8;
                const IoResult results[] = {IoResult::WouldBlock, IoResult::Error, IoResult::MessageTooLong,
                                            IoResult::Closed};
                h.failSends(n, results[in.u8() % 4]);
                break;
            }
            case 9: h.disable(in.u8() & 3); break;
            default: {
                const int s = in.u8() % kSources;
                h.receive(s, datagram(in, h, s), true);
                break;
            }
        }
    }
    return 0;
}
