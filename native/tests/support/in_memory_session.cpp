/*
 * Simulates the path between the library's transport and an agent on the manual clock, without
 * sockets. SimulatedNetwork moves datagrams between attached hosts with a per-host delay and
 * cut-offs, and RecordSeal stands in for DTLS records with a tag computed from direction, sequence
 * and position. InMemorySession points the transport's datagram sink at LibrarySocket, which logs
 * each datagram and hands it to the network. Arrivals at the library's Port go to the transport
 * when they are probes, or to TransportConnection's inbox when they are records; the stream engine
 * reads them from there. run jumps time to the nearest deadline and then performs every due step
 * in a fixed order. The engine is ticked only after establish succeeds.
 */
#include "in_memory_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "mimo_harness.h"
#include "mimo_wire.h"
#include "net/address.h"
#include "net/wait_set.h"
#include "stream_wire.h"
#include "tls/tls_config.h"

namespace hvtest {

namespace {

// Content type, two version bytes, a two-byte epoch, a six-byte sequence and a two-byte length:
// 1+2+2+6+2 = 13.
constexpr size_t kRecordHeader = 13;
// The sequence is written a second time, as eight bytes, after the header.
constexpr size_t kExplicitNonce = 8;
constexpr size_t kTag = 16;
constexpr uint8_t kApplicationData = 0x17;
constexpr uint8_t kHandshake = 0x16;

// Writes the low `bytes` bytes of value most significant first and drops any higher bytes; 0x0102
// with bytes 2 gives 01 02.
void putBe(Bytes& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The caller must ensure that at+bytes lies within in; nothing here checks it.
uint64_t getBe(std::span<const uint8_t> in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[at + static_cast<size_t>(i)];
    return value;
}

int64_t msToNs(int64_t ms) { return ms * 1000000; }

// The answer a speaker of the probe format gives: a pong to a ping, an
// acknowledgement to a pong, nothing to the rest.
std::optional<Bytes> probeAnswer(const Bytes& probe) {
    switch (probeType(probe)) {
        case kPing: return pongFor(probe, ManualClock::nowMs());
        case kPong: return pongAckFor(probe);
        default: return std::nullopt;
    }
}

}  // namespace

// --- RecordSeal ------------------------------------------------------------

uint8_t RecordSeal::tagByte(uint64_t sequence, size_t i) const {
    // Direction 0, sequence 0 and position 0 give 0x5c. A record sealed for the other direction,
    // or carrying another sequence, therefore fails the tag check.
    return static_cast<uint8_t>((static_cast<unsigned>(m_direction) * 151u) ^ (sequence * 31u + i * 17u) ^ 0x5cu);
}

// Every call spends the next sequence, so sealing the same plaintext twice gives two different
// records. The length field counts nonce, plaintext and tag: 10 bytes of plaintext give 8+10+16 =
// 34, and the whole record is 13+34 = 47 bytes.
Bytes RecordSeal::seal(std::span<const uint8_t> plaintext) {
    const uint64_t sequence = m_nextSequence++;
    Bytes out{kApplicationData, 0xfe, 0xfd, 0x00, 0x01};
    putBe(out, sequence, 6);
    putBe(out, kExplicitNonce + plaintext.size() + kTag, 2);
    putBe(out, sequence, 8);
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    for (size_t i = 0; i < kTag; ++i) out.push_back(tagByte(sequence, i));
    return out;
}

std::optional<Bytes> RecordSeal::open(std::span<const uint8_t> datagram) {
    // The record is refused when it is shorter than kOverhead, is not application data with
    // version fe fd, or has a length field that disagrees with the bytes after the header.
    if (datagram.size() < kOverhead || datagram[0] != kApplicationData || datagram[1] != 0xfe ||
        datagram[2] != 0xfd || getBe(datagram, 11, 2) != datagram.size() - kRecordHeader) {
        return std::nullopt;
    }
    const uint64_t sequence = getBe(datagram, 5, 6);
    const size_t tagAt = datagram.size() - kTag;
    for (size_t i = 0; i < kTag; ++i) {
        if (datagram[tagAt + i] != tagByte(sequence, i)) return std::nullopt;
    }
    // Each sequence opens once only. A duplicated datagram therefore yields nothing the second
    // time, and m_opened grows by one for every record accepted.
    if (!m_opened.insert(sequence).second) return std::nullopt;
    // The plaintext is whatever lies between the explicit nonce and the tag.
    return Bytes(datagram.begin() + static_cast<long>(kRecordHeader + kExplicitNonce),
                 datagram.begin() + static_cast<long>(tagAt));
}

// --- SimulatedNetwork --------------------------------------------------------

void SimulatedNetwork::attach(const sockaddr_in6& address, Host& host, int64_t delayMs) {
    // Attaching at an address that already has a host replaces that host.
    m_hosts[key(address)] = Attached{&host, delayMs};
}

void SimulatedNetwork::detach(const sockaddr_in6& address) { m_hosts.erase(key(address)); }

// A cut address loses datagrams both when they are sent and when they are delivered, so cutting it
// also drops what is already in flight.
void SimulatedNetwork::cutOff(const sockaddr_in6& address, bool cut) {
    if (cut) {
        m_cut.insert(key(address));
    } else {
        m_cut.erase(key(address));
    }
}

int64_t SimulatedNetwork::delayOf(const sockaddr_in6& address) const {
    const auto found = m_hosts.find(key(address));
    return found == m_hosts.end() ? 0 : found->second.delayMs;
}

void SimulatedNetwork::send(const sockaddr_in6& from, const sockaddr_in6& to, Bytes datagram) {
    if (isCutOff(from) || isCutOff(to)) {
        ++m_lost;
        return;
    }
    // The slower end sets the delay, with a minimum of 1 ms: delays of 0 and 30 give 30 ms.
    // m_order breaks ties, so datagrams due at the same instant arrive in the order they were
    // sent.
    const int64_t delayMs = std::max<int64_t>({delayOf(from), delayOf(to), 1});
    m_inFlight.emplace(std::make_pair(hv::steadyNowNs() + msToNs(delayMs), m_order++),
                       InFlight{from, to, std::move(datagram)});
}

// The map is ordered by (due time, send order), so its first entry is the earliest arrival.
std::optional<hv::Deadline> SimulatedNetwork::nextArrival() const {
    if (m_inFlight.empty()) return std::nullopt;
    return m_inFlight.begin()->first.first;
}

// Delivers in due order. A destination that has been detached or cut since the send counts the
// datagram as lost. Anything a receiver sends in reply is due at least 1 ms later.
void SimulatedNetwork::deliverDue() {
    while (!m_inFlight.empty() && m_inFlight.begin()->first.first <= hv::steadyNowNs()) {
        InFlight flight = std::move(m_inFlight.begin()->second);
        m_inFlight.erase(m_inFlight.begin());
        const auto host = m_hosts.find(key(flight.to));
        if (host == m_hosts.end() || isCutOff(flight.from) || isCutOff(flight.to)) {
            ++m_lost;
            continue;
        }
        host->second.host->receive(flight.from, std::move(flight.datagram));
    }
}

// --- LibrarySocket -------------------------------------------------------------

hv::IoResult LibrarySocket::sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) {
    // Each datagram is logged under its destination before it enters the network, together with
    // the write number and asking flag set by TransportConnection. The result is Ok even for a cut
    // address; that loss is counted by the network instead.
    Bytes bytes(datagram.begin(), datagram.end());
    m_sent[key(to)].push_back(SentDatagram{static_cast<int64_t>(ManualClock::nowMs()), bytes.size(),
                                           isProbe(bytes), m_write, m_asks});
    m_network.send(m_address, to, std::move(bytes));
    return hv::IoResult::Ok;
}

const std::vector<SentDatagram>& LibrarySocket::sentTo(const sockaddr_in6& address) const {
    // A static empty list lets an unknown address return a reference that stays valid.
    static const std::vector<SentDatagram> none;
    const auto found = m_sent.find(key(address));
    return found == m_sent.end() ? none : found->second;
}

size_t LibrarySocket::recordsTo(const sockaddr_in6& address, int64_t fromMs) const {
    size_t n = 0;
    // Counts only datagrams that are not probes and were sent at or after fromMs.
    for (const SentDatagram& d : sentTo(address)) n += !d.probe && d.atMs >= fromMs ? 1 : 0;
    return n;
}

// --- TransportConnection ---------------------------------------------------------

hv::IoResult TransportConnection::read(uint8_t* buffer, int32_t& length) {
    // Reads from the head instead of erasing the front. When the head reaches the end, the inbox
    // is cleared and the head reset, so the vector does not keep growing over a run.
    while (m_inboxHead < m_inbox.size()) {
        Arrival arrival = std::move(m_inbox[m_inboxHead++]);
        if (m_inboxHead == m_inbox.size()) {
            m_inbox.clear();
            m_inboxHead = 0;
        }
        // As the DTLS layer reads through the BIO: the transport decides
        // whether the datagram reaches it at all.
        if (m_mimo.readFrom(arrival.from, arrival.datagram) != hv::Received::Dtls) continue;
        // A datagram the transport passed but that fails to open is counted and skipped. The loop
        // goes on, so one bad datagram does not hide a good one queued behind it.
        std::optional<Bytes> plaintext = m_in.open(arrival.datagram);
        if (!plaintext) {
            ++m_rejected;
            continue;
        }
        // A record larger than the caller's buffer fails the test and returns Error instead of
        // being truncated.
        if (plaintext->size() > static_cast<size_t>(length)) {
            ADD_FAILURE() << "a record of " << plaintext->size() << " bytes for a buffer of " << length;
            return hv::IoResult::Error;
        }
        // The transport hears of the record only after it has opened, so a datagram with a bad tag
        // never counts as accepted there.
        m_mimo.onRecordAccepted();
        ++m_accepted;
        m_lastAcceptedAtMs = static_cast<int64_t>(ManualClock::nowMs());
        if (!plaintext->empty()) std::memcpy(buffer, plaintext->data(), plaintext->size());
        length = static_cast<int32_t>(plaintext->size());
        return hv::IoResult::Ok;
    }
    // With no record waiting, length is set to 0 and the read would block.
    length = 0;
    return hv::IoResult::WouldBlock;
}

hv::IoResult TransportConnection::write(const uint8_t* data, int32_t length, hv::Asks asks) {
    // A null or empty write is refused before it spends a sequence.
    if (data == nullptr || length <= 0) return hv::IoResult::Error;
    const bool asking = asks == hv::Asks::Yes;
    const Bytes record = m_out.seal({data, static_cast<size_t>(length)});
    // The socket learns the attempt number and asking flag before the send, so sendTo can tag
    // every datagram of this write. Both are cleared afterwards, so datagrams the transport sends
    // outside a write carry 0 and false.
    m_socket.writing(++m_attempts, asking);
    // The mark holds while this record alone is sent, as the DTLS
    // connection sets it.
    if (asking) m_mimo.markRecordAsks(true);
    const hv::IoResult result = m_mimo.send(record.data(), static_cast<int32_t>(record.size()));
    if (asking) m_mimo.markRecordAsks(false);
    m_socket.writing(0, false);
    // Only writes the transport accepted are counted here, while m_attempts counts every try.
    if (result == hv::IoResult::Ok) {
        ++m_writes;
        if (asking) ++m_askingWrites;
    }
    return result;
}

// The payload room is the path MTU minus the record overhead. An MTU no larger than the overhead
// gives 0 instead of wrapping around.
uint32_t TransportConnection::payloadMtu() {
    const int mtu = m_mimo.pathMtu();
    return mtu > static_cast<int>(RecordSeal::kOverhead) ? static_cast<uint32_t>(mtu) - RecordSeal::kOverhead : 0;
}

// --- SimulatedAgent ------------------------------------------------------------------

SimulatedAgent::SimulatedAgent(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address,
                               int64_t delayMs)
    : m_network(network), m_library(library), m_address(address), m_delayMs(delayMs), m_nextPing(hv::steadyNowNs()) {
    // Attaching here makes the agent reachable at once. m_nextPing starts at the current time, so
    // the first ping goes out in the first round.
    m_network.attach(m_address, *this, m_delayMs);
}

// Sends at most one ping per interval, and nothing after die.
void SimulatedAgent::pingIfDue() {
    if (!m_alive || hv::steadyNowNs() < m_nextPing) return;
    m_network.send(m_address, m_library, probePacket(kPing, ManualClock::nowMs(), 0, 1024));
    m_nextPing = hv::steadyNowNs() + msToNs(kPingIntervalMs);
}

std::optional<hv::Deadline> SimulatedAgent::nextPingAt() const {
    if (!m_alive) return std::nullopt;
    return m_nextPing;
}

// The old address is detached first, so datagrams still in flight to it are lost when they arrive.
void SimulatedAgent::moveTo(const sockaddr_in6& address) {
    m_network.detach(m_address);
    m_address = address;
    m_network.attach(m_address, *this, m_delayMs);
}

// Stops the pings and detaches, so datagrams already in flight to the agent count as lost.
void SimulatedAgent::die() {
    m_alive = false;
    m_network.detach(m_address);
}

void SimulatedAgent::receive(const sockaddr_in6& from, Bytes datagram) {
    if (!m_alive) return;
    // Probes are answered from the agent's current address and never reach the record layer.
    if (isProbe(datagram)) {
        if (std::optional<Bytes> answer = probeAnswer(datagram)) m_network.send(m_address, from, std::move(*answer));
        return;
    }
    std::optional<Bytes> plaintext = m_in.open(datagram);
    if (!plaintext) return;
    ++m_records;
    onRecord(*plaintext);
}

void SimulatedAgent::onRecord(const Bytes& plaintext) {
    // Every message of the library's fits one datagram: the fragment is one
    // whole message, a Batch opened into its parts.
    const std::optional<wire::Datagram> datagram = wire::parseDatagram(plaintext);
    std::optional<std::vector<wire::Message>> messages;
    // Only an unfragmented datagram, with offset 0, is parsed; anything else is counted as
    // malformed.
    if (datagram && datagram->offset == 0) messages = wire::parseMessages(datagram->fragment);
    if (!messages) {
        ++m_malformed;
        return;
    }
    // Every segment is acknowledged, whether new or repeated, so a retransmission makes up for a
    // lost acknowledgement. Each type 4 message is answered with type 5, carrying the first two
    // payload bytes of the message.
    Bytes acks;
    Bytes synAcks;
    for (const wire::Message& message : *messages) {
        if (message.type == 6) {
            const std::optional<std::vector<wire::Segment>> segments = wire::parseSegments(message.payload);
            if (!segments) {
                ++m_malformed;
                continue;
            }
            for (const wire::Segment& segment : *segments) {
                const Bytes seq = wire::le16(segment.seq);
                acks.insert(acks.end(), seq.begin(), seq.end());
                take(segment.seq, segment.data);
            }
        } else if (message.type == 4 && message.payload.size() >= 2) {
            synAcks.push_back(message.payload[0]);
            synAcks.push_back(message.payload[1]);
        }
    }
    // When there is nothing to acknowledge, no reply is sent.
    if (acks.empty() && synAcks.empty()) return;
    std::vector<Bytes> parts;
    if (!acks.empty()) parts.push_back(wire::message(7, acks));
    if (!synAcks.empty()) parts.push_back(wire::message(5, synAcks));
    // When both kinds of answer are present they travel as one Batch message, so the reply is
    // still a single datagram.
    Bytes whole = parts.size() == 1 ? parts[0] : wire::message(wire::kBatch, wire::cat({parts[0], parts[1]}));
    // m_messages numbers the replies, written low byte first: reply 300 becomes 0x2c, 0x01.
    const Bytes reply = wire::datagram(static_cast<uint8_t>(m_messages & 0xFF), static_cast<uint8_t>(m_messages >> 8),
                                       0, whole);
    ++m_messages;
    m_network.send(m_address, m_library, m_out.seal(reply));
}

void SimulatedAgent::take(uint16_t seq, const Bytes& data) {
    // Serial numbers: a segment is new when it lies in the half of the
    // sequence space ahead of the last one delivered.
    const auto ahead = static_cast<uint16_t>(seq - m_lastDelivered);
    // An ahead of 0 repeats the last delivered segment, and 0x8000 or more lies behind it. With
    // last 65535, seq 2 gives ahead 3 and is new despite the wrap; seq 65530 gives 65531 and is
    // old.
    if (ahead == 0 || ahead >= 0x8000) return;
    // emplace keeps the first copy when a held segment arrives again.
    m_held.emplace(seq, data);
    // Delivers while the next segment in order is held: with last 4 and 6 held, the arrival of 5
    // delivers 5 and then 6.
    for (auto next = m_held.find(static_cast<uint16_t>(m_lastDelivered + 1)); next != m_held.end();
         next = m_held.find(static_cast<uint16_t>(m_lastDelivered + 1))) {
        m_delivered.insert(m_delivered.end(), next->second.begin(), next->second.end());
        m_deliveries.push_back(Delivery{static_cast<int64_t>(ManualClock::nowMs()), next->second});
        m_lastDelivered = next->first;
        m_held.erase(next);
    }
}

// --- Speaker, UdpEcho ----------------------------------------------------------------

Speaker::Speaker(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address, bool pingsFirst)
    : m_network(network), m_address(address) {
    // The speaker attaches with the speaker delay. With pingsFirst, it pings at once, so the
    // library hears a probe from this address before anything else.
    m_network.attach(m_address, *this, InMemorySession::kSpeakerDelayMs);
    if (pingsFirst) m_network.send(m_address, library, probePacket(kPing, ManualClock::nowMs(), 0, 1024));
}

void Speaker::receive(const sockaddr_in6& from, Bytes datagram) {
    // Records are only timed, never answered.
    if (!isProbe(datagram)) {
        m_recordTimesMs.push_back(static_cast<int64_t>(ManualClock::nowMs()));
        return;
    }
    if (std::optional<Bytes> answer = probeAnswer(datagram)) m_network.send(m_address, from, std::move(*answer));
}

UdpEcho::UdpEcho(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address)
    : m_network(network), m_address(address) {
    m_network.attach(m_address, *this, InMemorySession::kSpeakerDelayMs);
    // Somebody else's ping, sent to the echo in the library's name.
    m_network.send(m_address, library, probePacket(kPing, 424242, 0, 1024));
}

// Echoes every datagram back to its sender unchanged, probes included, and counts the records
// among them.
void UdpEcho::receive(const sockaddr_in6& from, Bytes datagram) {
    if (!isProbe(datagram)) ++m_records;
    m_network.send(m_address, from, std::move(datagram));
}

// --- InMemorySession ------------------------------------------------------------------

void InMemorySession::Port::receive(const sockaddr_in6& from, Bytes datagram) {
    // Probes go straight to the transport. Records wait in the connection's inbox until a round
    // reads them through the transport's readFrom.
    if (isProbe(datagram)) {
        m_session.m_mimo->receiveFrom(from, datagram);
    } else {
        m_session.m_connection->arrive(from, std::move(datagram));
    }
}

// The library sits at at(1, 7000) with no delay of its own. The datagram sink is set before
// anything can be sent, and the agent attaches last.
InMemorySession::InMemorySession() : m_library(at(1, 7000)) {
    m_network.attach(m_library, m_port, 0);
    m_mimo = hv::MiMo::create(0, hv::TlsConfig{});
    if (!m_mimo) throw std::runtime_error("no transport");
    m_socket = std::make_unique<LibrarySocket>(m_network, m_library);
    m_mimo->setDatagramSink(m_socket.get());
    m_connection = std::make_unique<TransportConnection>(*m_mimo, *m_socket);
    // The engine has no dispatcher and is not ticked until establish succeeds.
    m_engine = std::make_unique<hv::StreamEngine>(nullptr, &m_mailbox, 0, 100, 100);
    m_agent = std::make_unique<SimulatedAgent>(m_network, m_library, at(10, 4000), kAgentDelayMs);
}

// Clearing the sink first means the transport no longer refers to the socket while the members are
// destroyed.
InMemorySession::~InMemorySession() { m_mimo->setDatagramSink(nullptr); }

bool InMemorySession::establish() {
    // Hands the agent's endpoint over, then runs for up to 5 s until the transport reports the
    // agent's output as live.
    if (hvtest::handOver(*m_mimo, {endpointRecord(m_agent->address())}) != hv::HandOver::Taken) return false;
    bool live = false;
    run(5000, {}, [&] {
        const hv::MiMoOutput* output = outputAt(m_agent->address());
        live = output != nullptr && hv::isLiveEndpoint(*output);
        return live;
    });
    if (!live) return false;
    // The agent's last handshake flight completes the handshake.
    Bytes flight(120, 0x00);
    flight[0] = kHandshake;
    flight[1] = 0xfe;
    flight[2] = 0xfd;
    if (m_mimo->readFrom(m_agent->address(), flight) != hv::Received::Dtls) return false;
    m_mimo->onHandshakeDone();
    // The engine starts fresh once the handshake is done, and every round ticks it from then on.
    m_engine->reset();
    m_established = true;
    return true;
}

Speaker& InMemorySession::addSpeaker(const sockaddr_in6& address, bool pingsFirst) {
    m_speakers.push_back(std::make_unique<Speaker>(m_network, m_library, address, pingsFirst));
    return *m_speakers.back();
}

UdpEcho& InMemorySession::addEcho(const sockaddr_in6& address) {
    // m_echo holds a single echo, and a second call replaces the object.
    m_echo = std::make_unique<UdpEcho>(m_network, m_library, address);
    return *m_echo;
}

void InMemorySession::startFlood(int64_t gapMs, int sources) {
    m_floodGapMs = gapMs;
    for (int i = 0; i < sources; ++i) {
        // Hosts run from 200 to 249 and ports from 20000, so with 60 sources the hosts repeat
        // after 50 but every address stays distinct.
        const sockaddr_in6 source = at(static_cast<uint8_t>(200 + i % 50), static_cast<uint16_t>(20000 + i));
        m_floodAddresses.push_back(source);
        m_floodSources.insert(key(source));
    }
    // The first datagram of the flood is due now.
    m_nextFloodAt = hv::steadyNowNs();
}

void InMemorySession::floodIfDue() {
    // Catches up on every gap that has passed, sending 1 to 1400 random bytes from a random source
    // each time, so a long time step skips none of the flood. Before startFlood the optional is
    // empty and nothing is sent.
    while (m_nextFloodAt && *m_nextFloodAt <= hv::steadyNowNs()) {
        const sockaddr_in6& source = m_floodAddresses[m_random() % m_floodAddresses.size()];
        Bytes junk(1 + m_random() % 1400);
        for (uint8_t& b : junk) b = static_cast<uint8_t>(m_random());
        m_network.send(source, m_library, std::move(junk));
        *m_nextFloodAt += msToNs(m_floodGapMs);
    }
}

// The action runs in the first round at or after ms from now.
void InMemorySession::after(int64_t ms, std::function<void()> action) {
    m_actions.emplace(hv::steadyNowNs() + msToNs(ms), std::move(action));
}

// The earliest of transport timers, the engine deadline (once established), the next arrival, the
// agent's ping, the flood and the first action, never later than limit.
hv::Deadline InMemorySession::nextWake(hv::Deadline limit) {
    hv::Deadline wake = limit;
    auto take = [&](std::optional<hv::Deadline> at) {
        if (at) wake = std::min(wake, *at);
    };
    hv::WaitSet waits;
    m_mimo->prepareWait(waits);
    take(waits.deadline());
    if (m_established) take(m_engine->nextDeadline());
    take(m_network.nextArrival());
    take(m_agent->nextPingAt());
    take(m_nextFloodAt);
    if (!m_actions.empty()) take(m_actions.begin()->first);
    return wake;
}

// Begins a round, polls the transport, then ticks the engine. If either one ends, the manual time
// is recorded and the round answers false.
bool InMemorySession::libraryRound() {
    m_mimo->beginRound();
    if (m_mimo->poll() != hv::MiMoPoll::GoOn) {
        transportEndedAtMs = nowMs();
        return false;
    }
    if (m_established && !m_engine->tick(*m_connection)) {
        engineEndedAtMs = nowMs();
        return false;
    }
    return true;
}

bool InMemorySession::run(int64_t ms, const std::function<void()>& each, const std::function<bool()>& done) {
    const hv::Deadline end = hv::steadyNowNs() + msToNs(ms);
    uint64_t inARow = 0;
    while (!ended()) {
        if (done && done()) return true;
        const hv::Deadline wake = nextWake(end);
        // Time jumps straight to the next wake, so idle stretches cost no rounds, and it never
        // moves backwards.
        if (wake > hv::steadyNowNs()) ManualClock::advanceNs(wake - hv::steadyNowNs());
        const hv::Deadline now = hv::steadyNowNs();
        // Rounds repeating at one instant mean a deadline that stays due, and more than 10000 in a
        // row fails the test instead of looping forever. The second round at one instant sets
        // mostRoundsAtOneInstant to 2.
        if (now == m_lastRoundAt) {
            mostRoundsAtOneInstant = std::max(mostRoundsAtOneInstant, ++inARow + 1);
            if (inARow > 10000) {
                ADD_FAILURE() << "the network thread would spin at " << nowMs() << " ms";
                return false;
            }
        } else {
            inARow = 0;
        }
        m_lastRoundAt = now;
        // Within a round, due actions run first, then the agent's ping, the flood, deliveries and
        // the library, so the library sees everything due by now.
        while (!m_actions.empty() && m_actions.begin()->first <= now) {
            const std::function<void()> action = std::move(m_actions.begin()->second);
            m_actions.erase(m_actions.begin());
            action();
        }
        m_agent->pingIfDue();
        floodIfDue();
        m_network.deliverDue();
        libraryRound();
        if (each) each();
        // The round at end runs before the loop stops, so a deadline that falls exactly at end is
        // still served.
        if (now >= end) break;
    }
    // Answers whether done holds at the end; without done the answer is false.
    return done && done();
}

// A linear search by endpoint, answering null when there is no match.
const hv::MiMoOutput* InMemorySession::outputAt(const sockaddr_in6& address) const {
    for (int32_t i = 0; i < m_mimo->outputCount(); ++i) {
        if (hv::sameEndpoint(m_mimo->output(i).address, address)) return &m_mimo->output(i);
    }
    return nullptr;
}

// A negative carrier index means there is no carrier.
std::optional<sockaddr_in6> InMemorySession::carrier() const {
    const int32_t c = m_mimo->carrierIndex();
    if (c < 0) return std::nullopt;
    return m_mimo->output(c).address;
}

bool InMemorySession::carries(const sockaddr_in6& address) const {
    const std::optional<sockaddr_in6> c = carrier();
    return c && hv::sameEndpoint(*c, address);
}

}  // namespace hvtest
