// The multi-path transport's receive step for everything that is not the
// session's DTLS: relay replies, pings, pongs, pong acknowledgements and MTU
// probes, from handed-over paths, from relays and from strangers, mixed with
// the transport's own polls, hand-overs, conversions and sends. Datagrams go
// in through MiMo::receiveFrom, every datagram the transport sends to a UDP
// path is caught by the target (nothing reaches the network), and time is
// the library's clock driven by hand. The wire formats are written from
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
// opcode byte (modulo 10) and its arguments:
//   0 a datagram: [u8 source][u8 shape], then by shape (modulo 6):
//     0 raw: [u16 length, modulo 1601][u8 n][n & 0x7f bytes], the rest filled
//       with 0x17 when n & 0x80, else zeros
//     1 relay reply: [u8 echo][u16 port]; echo modulo 4: 0 the time of the
//       latest request sent to the source, 1 of the (echo >> 2) % 8-th before
//       it, 2 the latest plus one, 3 a u32 that follows
//     2 probe: [u8 type, modulo 5][u16 length: 1024 + modulo 700][u8 stamps];
//       stamps bits 0..1 the initiator's time, 2..3 the responder's: 0 now,
//       1 the latest ping sent to the source, 2 zero, 3 a u64 that follows
//     3 echo: [u8 back] the (back % 4)-th latest datagram sent to the source
//       comes back as its peer would answer it: a ping as a pong, a pong as
//       its acknowledgement, a relay request as its reply, anything else as
//       it was
//     4 DTLS-shaped: [u8 content type, modulo 4, + 20][u16 length, modulo
//       1500, + 13]
//     5 empty
//   1 the clock moves: [u16 ms]
//   2 polls: [u8 n][u8 ms] n % 16 + 1 polls, each after ms
//   3 a DTLS datagram to send: [u16 length, modulo 1600, + 1]
//   4 conversions: [u8 n] n % 4 + 1 times [u8 source][u8 priority, as int8
//     times 10][u8 origin, modulo 8]
//   5 a hand-over, taken by a poll: [u8 n] n % 4 + 1 groups of [u8 source]
//     [u8 count, modulo 16, + 1][u8 kind]: records for count sources from
//     that one on; kind bit 0: endpoints, p2p_via_external_port when bit 1
//     is set, else p2p_via_internal_port; else relays of origin kind >> 1
//     (tls_tunnel becomes udp_proxy: a tunnel would connect)
//   6 the DTLS layer: [u8 what, modulo 5]: reads, accepts a record, completes
//     the handshake, takes a restart, forgets a stranger's handshake
//   7 statistics
//   8 failing sends: [u8 n][u8 result] the next n % 8 datagrams fail with
//     WouldBlock, Error, MessageTooLong or Closed (result modulo 4)
//   9 disabled origins: [u8 mask, & 3]
//
// Checked after every step: at most 32 outputs and 8 strangers (unvalidated
// outputs, only ever discovered endpoints); relays answered at most once;
// MTUs within 1024..1472; a validated live path leads the list whenever one
// exists; the all-outputs time-out runs only with no validated output left,
// ends the transport neither early nor late, and strangers neither start nor
// stop it. Checked for every datagram sent: it goes to an output; no stranger
// gets more than three times the bytes it sent; a poll sends only relay
// requests (with the relay's key and the time) to relays and zero-filled
// pings to endpoints; a receive answers only a ping (with a pong stamped
// now) or a pong (with its acknowledgement), to its sender, unchanged
// otherwise; a send is the record, whole, and never reaches a stranger
// while a validated path is live or once the session is established. For
// every datagram received: an endpoint counts its bytes; a control packet
// from an endpoint is consumed; a relay takes only a reply that echoes one
// of its requests and always one that echoes its latest; before the session
// is established a stranger's DTLS reaches the session only while no
// validated path is live and from one stranger at a time; a validated
// source is never dropped. A hand-over that fits beside the validated
// outputs is taken and its paths validated.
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
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "manual_clock.h"
#include "mimo_wire.h"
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
constexpr int kNamedSources = 8;  // the strangers follow
constexpr int kStrangerPort = 5000;
constexpr uint64_t kAllOutputsGoneMs = 10000;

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

bool isLive(const MiMoOutput& o) { return o.type == MiMoType::Endpoint && o.endpoint.bytesReceived > 0; }

bool isControl(const Bytes& d) { return d.size() >= 1024 && getLe(d, 0, 4) == 0; }
bool isReply(const Bytes& d) { return d.size() == 32 && getLe(d, 0, 4) == 0; }

// What went to one source: the latest datagrams, newest last.
struct Sent {
    Bytes bytes;
    bool request = false;  // a relay request from a poll
    bool delivered = false;
};

enum class Step { Other, Poll, Receive, Send };

class Harness : public hv::DatagramSink {
public:
    Harness() {
        m_mimo = MiMo::create(0, hv::TlsConfig{});
        FUZZ_CHECK(m_mimo != nullptr, "no transport");
        m_mimo->setDatagramSink(this);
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

    void receive(int s, Bytes datagram) {
        const sockaddr_in6& source = sources()[s];
        const int32_t before = udpOutputAt(source);
        const std::optional<MiMoOutput> was =
            before >= 0 ? std::optional<MiMoOutput>(m_mimo->output(before)) : std::nullopt;
        const int32_t countBefore = m_mimo->outputCount();
        const bool armedBefore = m_mimo->allOutputsGoneArmed();
        const bool validatedLiveBefore = validatedLive();

        m_received = datagram;
        m_receivedFrom[s] += datagram.size();
        m_totalReceived += datagram.size();
        m_step = Step::Receive;
        m_source = s;
        m_sends = 0;
        const Received result = m_mimo->receiveFrom(source, datagram);
        m_step = Step::Other;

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
        if (!was && after >= 0) {
            const MiMoOutput& added = m_mimo->output(after);
            FUZZ_CHECK(!added.validated && added.type == MiMoType::Endpoint &&
                           added.origin == MiMoOrigin::P2pDiscovered,
                       "a datagram from " + name(s) + " added an output that is no discovered stranger");
        }
        if (result == Received::Dropped) {
            FUZZ_CHECK(after < 0 || !m_mimo->output(after).validated,
                       "a datagram from the validated " + name(s) + " dropped");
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
            }
            if (now.validated) m_handshakePeer.reset();
        }
        if (m_sends > 0) FUZZ_CHECK(after >= 0, "answered " + name(s) + ", which is no output");
        afterStep();
    }

    void poll(bool handOverPending = false) {
        const bool armedBefore = m_mimo->allOutputsGoneArmed();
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
        // The poll gives up a stranger's handshake once a validated path is
        // live, which a hand-over can make for the moment of the poll (a
        // stranger vouched for that is pruned in the same poll).
        if (m_handshakePeer) {
            const int32_t at = udpOutputAt(sources()[*m_handshakePeer]);
            if (at < 0 || m_mimo->output(at).validated || validatedLive() || handOverPending)
                m_handshakePeer.reset();
        }
        afterStep();
    }

    void send(int32_t length) {
        m_record.assign(static_cast<size_t>(length), 0x17);
        m_record[0] = 0x17;
        m_validatedLiveBeforeSend = validatedLive();
        m_step = Step::Send;
        m_sends = 0;
        const IoResult result = m_mimo->send(m_record.data(), length);
        m_step = Step::Other;
        FUZZ_CHECK(m_sends <= 1, std::to_string(m_sends) + " datagrams for one send");
        if (result == IoResult::Ok) FUZZ_CHECK(m_sends == 1, "a send answered Ok without a datagram");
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
        m_mimo->queueConversions(addresses.data(), priorities.data(), origins.data(),
                                 static_cast<int32_t>(addresses.size()));
        afterStep();
    }

    void dtlsLayer(uint8_t what) {
        switch (what % 5) {
            case 0: {
                uint8_t buffer[2048];
                int32_t size = sizeof buffer;
                if (m_mimo->recv(buffer, size) == IoResult::Ok)
                    FUZZ_CHECK(size > 0 && size <= hv::kMiMoMaxDatagram, "read " + std::to_string(size) + " bytes");
                break;
            }
            case 1: m_mimo->onRecordAccepted(); break;
            case 2:
                m_mimo->onHandshakeDone();
                m_established = true;
                m_handshakePeer.reset();
                break;
            case 3: m_mimo->takeHandshakeRestart(); break;
            default:
                if (m_mimo->forgetStrangerHandshake()) m_handshakePeer.reset();
                break;
        }
        afterStep();
    }

    void stats() {
        const hv::SessionStats stats = m_mimo->stats();
        if (stats.mtu != 0) {
            FUZZ_CHECK(stats.mtu >= 1024 && stats.mtu <= hv::kMiMoMaxDatagram, "MTU " + std::to_string(stats.mtu));
            FUZZ_CHECK(stats.receivedBytes <= m_totalReceived, "more bytes received than came");
            FUZZ_CHECK(stats.sessionLengthMs <= hv::nowMs() - m_startMs, "a session older than the transport");
        } else {
            FUZZ_CHECK(stats.sentBytes == 0 && stats.receivedBytes == 0, "statistics of no path");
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
        switch (m_step) {
            case Step::Poll:
                if (output.type == MiMoType::Relay) {
                    checkRelayRequest(s, output, bytes, now);
                    request = true;
                } else {
                    checkPing(s, bytes, now);
                }
                break;
            case Step::Receive: checkAnswer(s, output, bytes, now); break;
            case Step::Send: checkRecord(s, output, bytes); break;
            case Step::Other: FUZZ_CHECK(false, "a datagram to " + name(s) + " outside poll, receive and send");
        }
        IoResult result = IoResult::Ok;
        if (!m_failures.empty()) {
            result = m_failures.front();
            m_failures.erase(m_failures.begin());
        }
        std::deque<Sent>& kept = m_sentTo[s];
        kept.push_back({bytes, request, result == IoResult::Ok});
        m_requestsKept[s] = m_requestsKept[s] || request;
        if (kept.size() > 32) kept.pop_front();
        if (result == IoResult::Ok && !output.validated) {
            m_unvalidatedSentTo[s] += bytes.size();
            FUZZ_CHECK(m_unvalidatedSentTo[s] <= hv::kMiMoAmplification * m_receivedFrom[s],
                       "the stranger " + name(s) + " got " + std::to_string(m_unvalidatedSentTo[s]) +
                           " bytes for " + std::to_string(m_receivedFrom[s]));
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

    bool disabled(MiMoOrigin origin) const { return (m_disabled & hv::originBit(origin)) != 0; }

    bool validatedLive() const {
        for (const MiMoOutput& o : m_mimo->outputs())
            if (o.validated && isLive(o)) return true;
        return false;
    }

    int validatedCount() const {
        int n = 0;
        for (const MiMoOutput& o : m_mimo->outputs()) n += o.validated ? 1 : 0;
        return n;
    }

    void checkRelayRequest(int s, const MiMoOutput& relay, const Bytes& d, uint64_t now) {
        FUZZ_CHECK(relay.relay.replyCount == 0, "a request to the answered relay " + name(s));
        FUZZ_CHECK(hvtest::isRelayRequest(d) && getLe(d, 4, 8) == relay.relay.apiKey && getLe(d, 12, 8) == 0 &&
                       getLe(d, 20, 4) == 0 && getLe(d, 24, 8) == now,
                   "a malformed request of " + std::to_string(d.size()) + " bytes to " + name(s));
    }

    void checkPing(int s, const Bytes& d, uint64_t now) {
        FUZZ_CHECK(d.size() >= 1024 && d.size() <= static_cast<size_t>(hv::kMiMoMaxDatagram),
                   "a ping of " + std::to_string(d.size()) + " bytes to " + name(s));
        static const Bytes zeros(hv::kMiMoMaxDatagram, 0);
        FUZZ_CHECK(getLe(d, 0, 4) == 0 && d[4] == hvtest::kPing && hvtest::probeInitiatorMs(d) == now &&
                       std::equal(d.begin() + 13, d.end(), zeros.begin()),
                   "a malformed ping to " + name(s));
    }

    void checkAnswer(int s, const MiMoOutput& output, const Bytes& d, uint64_t now) {
        FUZZ_CHECK(s == m_source, "a datagram from " + name(m_source) + " answered to " + name(s));
        FUZZ_CHECK(m_sends == 1, "two answers to one datagram");
        FUZZ_CHECK(output.type == MiMoType::Endpoint, "the relay " + name(s) + " answered");
        const Bytes& in = m_received;
        FUZZ_CHECK(isControl(in) && (in[4] == hvtest::kPing || in[4] == hvtest::kPong),
                   "answered a datagram that is no ping and no pong");
        Bytes expected = in;
        expected[4] = static_cast<uint8_t>(in[4] + 1);
        if (in[4] == hvtest::kPing) hvtest::putLe(expected, 13, now, 8);
        FUZZ_CHECK(d == expected, "the answer to a " + std::string(in[4] == 0 ? "ping" : "pong") +
                                      " of " + std::to_string(in.size()) + " bytes is not its echo");
    }

    void checkRecord(int s, const MiMoOutput& output, const Bytes& d) {
        FUZZ_CHECK(d == m_record, "a record of " + std::to_string(m_record.size()) + " bytes sent as " +
                                      std::to_string(d.size()));
        FUZZ_CHECK(isLive(output) && d.size() <= output.endpoint.mtu, "a record to " + name(s) + ", no live path");
        if (!output.validated) {
            FUZZ_CHECK(!m_established, "a record to the stranger " + name(s) + " after the handshake");
            FUZZ_CHECK(!m_validatedLiveBeforeSend,
                       "a record to the stranger " + name(s) + " while a validated path is live");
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

    // The state every step must leave.
    void afterStep() {
        const std::span<const MiMoOutput> outputs = m_mimo->outputs();
        FUZZ_CHECK(outputs.size() <= static_cast<size_t>(hv::kMiMoMaxOutputs), std::to_string(outputs.size()) + " outputs");
        int strangers = 0;
        int validated = 0;
        for (const MiMoOutput& o : outputs) {
            const int s = sourceIndex(o.address);
            FUZZ_CHECK(s >= 0, "an output at an address that is none of the sources");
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
            }
        }
        FUZZ_CHECK(strangers <= hv::kMiMoMaxStrangers, std::to_string(strangers) + " strangers");
        if (validatedLive()) {
            FUZZ_CHECK(outputs[0].validated && isLive(outputs[0]),
                       name(sourceIndex(outputs[0].address)) + " leads the outputs ahead of a validated live path");
        }
        const bool armed = m_mimo->allOutputsGoneArmed();
        if (armed) FUZZ_CHECK(validated == 0, "the all-outputs time-out runs with validated outputs");
        if (armed && !m_armed) m_armedEarliestMs = m_armedLatestMs = hv::nowMs();
        m_armed = armed;
        FUZZ_CHECK(m_mimo->stashLength() >= 0 && m_mimo->stashLength() <= hv::kMiMoMaxDatagram,
                   "a stash of " + std::to_string(m_mimo->stashLength()));
        // Requests of a relay that is gone are no one's.
        std::array<bool, kSources> relays{};
        for (const MiMoOutput& o : outputs)
            if (o.type == MiMoType::Relay && o.origin != MiMoOrigin::TlsTunnel) relays[sourceIndex(o.address)] = true;
        for (int s = 0; s < kSources; ++s) {
            if (!relays[s] && m_requestsKept[s]) std::erase_if(m_sentTo[s], [](const Sent& sent) { return sent.request; });
            if (!relays[s]) m_requestsKept[s] = false;
        }
        if (m_handshakePeer && udpOutputAt(sources()[*m_handshakePeer]) < 0) m_handshakePeer.reset();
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
    bool m_validatedLiveBeforeSend = false;
    int m_sends = 0;
    std::vector<IoResult> m_failures;

    std::array<std::deque<Sent>, kSources> m_sentTo;
    std::array<bool, kSources> m_requestsKept{};
    std::array<uint64_t, kSources> m_receivedFrom{};
    std::array<uint64_t, kSources> m_unvalidatedSentTo{};
    uint64_t m_totalReceived = 0;

    // The all-outputs time-out: armed since between these two times.
    bool m_armed = false;
    uint64_t m_armedEarliestMs = 0;
    uint64_t m_armedLatestMs = 0;
    // The stranger whose DTLS the session heard before it was established.
    std::optional<int> m_handshakePeer;
};

uint64_t stamp(Input& in, int choice, const Harness& h, int s) {
    switch (choice & 3) {
        case 0: return hv::nowMs();
        case 1:
            for (auto it = h.sentTo(s).rbegin(); it != h.sentTo(s).rend(); ++it)
                if (hvtest::isProbe(it->bytes) && hvtest::probeType(it->bytes) == hvtest::kPing)
                    return hvtest::probeInitiatorMs(it->bytes);
            return 0;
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
            const uint64_t initiator = stamp(in, stamps, h, s);
            const uint64_t responder = stamp(in, stamps >> 2, h, s);
            return hvtest::probePacket(type, initiator, responder, length);
        }
        case 3: {
            const std::optional<Bytes> sent = h.delivered(s, in.u8() % 4);
            if (!sent) return Bytes{};
            Bytes d = *sent;
            if (hvtest::isProbe(d) && hvtest::probeType(d) == hvtest::kPing) {
                d[4] = hvtest::kPong;
                hvtest::putLe(d, 13, hv::nowMs(), 8);
            } else if (hvtest::isProbe(d) && hvtest::probeType(d) == hvtest::kPong) {
                d[4] = hvtest::kPongAck;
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
        switch (in.u8() % 10) {
            case 0: {
                const int s = in.u8() % kSources;
                h.receive(s, datagram(in, h, s));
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
            case 3: h.send(static_cast<int32_t>(in.u16() % 1600 + 1)); break;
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
            default: h.disable(in.u8() & 3); break;
        }
    }
    return 0;
}
