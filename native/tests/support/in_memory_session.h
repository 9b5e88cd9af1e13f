// Test support: a whole session in memory on the hand-driven clock. The
// library's side is the real transport (MiMo) with the real stream engine
// above it, joined by a stand-in for the DTLS connection that does what the
// DTLS layer does for the transport: it marks the records that ask the peer
// for an answer while they are written, reads records through the
// transport's read step and reports the accepted ones, and answers the
// engine's questions about the path from the transport's. Around it a
// simulated network carries datagrams, with a delay, between the library
// and the hosts a test puts there: the agent (whose NAT can move it to
// another address), speakers of the path probe format, a plain UDP echo,
// and a flood of random datagrams from many sources.
//
// There is no real DTLS here: what is tested is where records go. A record
// is sealed as DTLS 1.2 with AES-128-GCM seals it, 37 bytes around the
// plaintext, and only the agent's seal for its direction opens on the
// library's side, once (a replay is rejected as the DTLS layer rejects it):
// whatever else comes to the library's port is read by the transport and
// rejected, and a record the library sent that comes back is not the
// agent's.
//
// The agent answers the stream as the real agent's receiver does: every
// segment acknowledged, new ones delivered in order, the window size
// acknowledged; it sends a record only to answer one, never one of its own
// to prove an address it moved to. It pings the library every second from
// its current address, answers pings and acknowledges pongs.
//
// Time moves as the session's network thread waits: to the earliest of the
// transport's deadlines (prepareWait), the engine's (nextDeadline), the next
// datagram's arrival and the hosts' own times; then a round runs as the
// network thread runs it: the transport's poll, then the engine's tick.
// Single-threaded: the engine's terminal output (there is none from this
// agent) goes nowhere.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "manual_clock.h"
#include "mimo_sink.h"
#include "multipath/datagram_sink.h"
#include "multipath/mimo.h"
#include "net/datagram_connection.h"
#include "stream/stream_engine.h"
#include "stream/vt_mailbox.h"

namespace hvtest {

// Which way a record goes, which decides its seal.
enum class RecordDirection : uint8_t {
    ToAgent = 1,
    ToLibrary = 2,
};

// One side's records in one direction, sealed like DTLS 1.2 records with
// AES-128-GCM: a 13-byte record header (application data, version, epoch,
// 48-bit sequence number, length), an 8-byte explicit nonce, the plaintext
// and a 16-byte tag that only this direction's sender makes.
class RecordSeal {
public:
    static constexpr uint32_t kOverhead = 37;

    explicit RecordSeal(RecordDirection direction) : m_direction(direction) {}

    Bytes seal(std::span<const uint8_t> plaintext);
    // The plaintext of a record of this direction not opened before;
    // nothing for anything else.
    std::optional<Bytes> open(std::span<const uint8_t> datagram);

private:
    uint8_t tagByte(uint64_t sequence, size_t i) const;

    RecordDirection m_direction;
    uint64_t m_nextSequence = 1;
    std::set<uint64_t> m_opened;
};

// Datagrams on their way between addresses, each after the larger of the
// one-way delays of its two ends. What arrives where no host is attached
// (an address the agent left, say) is lost, and so is what goes from or to
// an address while it is cut off.
class SimulatedNetwork {
public:
    class Host {
    public:
        virtual void receive(const sockaddr_in6& from, Bytes datagram) = 0;

    protected:
        ~Host() = default;
    };

    void attach(const sockaddr_in6& address, Host& host, int64_t delayMs);
    void detach(const sockaddr_in6& address);
    void cutOff(const sockaddr_in6& address, bool cut);
    void send(const sockaddr_in6& from, const sockaddr_in6& to, Bytes datagram);
    std::optional<hv::Deadline> nextArrival() const;
    // Hands every datagram due by now to its host; hosts that answer at once
    // put their answers on the way.
    void deliverDue();

    uint64_t lost() const { return m_lost; }

private:
    struct Attached {
        Host* host = nullptr;
        int64_t delayMs = 0;
    };
    struct InFlight {
        sockaddr_in6 from{};
        sockaddr_in6 to{};
        Bytes datagram;
    };
    int64_t delayOf(const sockaddr_in6& address) const;
    bool isCutOff(const sockaddr_in6& address) const { return m_cut.count(key(address)) != 0; }

    std::map<std::string, Attached> m_hosts;
    std::set<std::string> m_cut;
    std::multimap<std::pair<hv::Deadline, uint64_t>, InFlight> m_inFlight;  // by arrival, then sending
    uint64_t m_order = 0;
    uint64_t m_lost = 0;
};

// What the library sent to one destination.
struct SentDatagram {
    int64_t atMs = 0;
    size_t size = 0;
    bool probe = false;
    // The engine's write that sent it (0 for none: a probe), and whether
    // that write asked the peer for an answer.
    uint64_t write = 0;
    bool asks = false;
};

// The library's socket: what the transport sends goes on the network from
// the library's address and is noted by destination.
class LibrarySocket final : public hv::DatagramSink {
public:
    LibrarySocket(SimulatedNetwork& network, const sockaddr_in6& address) : m_network(network), m_address(address) {}

    hv::IoResult sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) override;

    // The engine's write under way.
    void writing(uint64_t write, bool asks) {
        m_write = write;
        m_asks = asks;
    }
    const std::vector<SentDatagram>& sentTo(const sockaddr_in6& address) const;
    // Records (anything but probes) sent to address, from atMs on.
    size_t recordsTo(const sockaddr_in6& address, int64_t fromMs = 0) const;
    const std::map<std::string, std::vector<SentDatagram>>& all() const { return m_sent; }

private:
    SimulatedNetwork& m_network;
    sockaddr_in6 m_address;
    uint64_t m_write = 0;
    bool m_asks = false;
    std::map<std::string, std::vector<SentDatagram>> m_sent;
};

// The DTLS connection's stand-in over the transport: what the stream engine
// writes is sealed and sent through the transport, marked while it is
// written when it asks the peer for an answer; what it reads comes through
// the transport's read step, and a record that opens is reported accepted.
class TransportConnection final : public hv::DatagramConnection {
public:
    TransportConnection(hv::MiMo& mimo, LibrarySocket& socket) : m_mimo(mimo), m_socket(socket) {}

    // A datagram that came to the library's port and is not a probe: it
    // waits for the DTLS layer's next read.
    void arrive(const sockaddr_in6& from, Bytes datagram) { m_inbox.push_back({from, std::move(datagram)}); }

    hv::IoResult read(uint8_t* buffer, int32_t& length) override;
    hv::IoResult write(const uint8_t* data, int32_t length, hv::Asks asks) override;
    uint8_t origin() override { return static_cast<uint8_t>(m_mimo.pathOrigin()); }
    int32_t mtu() override { return m_mimo.pathMtu(); }
    uint32_t payloadMtu() override;
    int32_t rttMs() override { return m_mimo.pathRtt(); }
    int32_t rtoMs() override { return m_mimo.pathRto(); }
    void dataUnanswered() override { m_mimo.onDataUnanswered(); }
    bool peerProofWanted() override { return m_mimo.takeProofRequest(); }

    // The engine's writes the transport took, and those of them that
    // asked: the rounds that asked (a write the transport refused put
    // nothing on the way, and the engine tries it again).
    uint64_t writes() const { return m_writes; }
    uint64_t askingWrites() const { return m_askingWrites; }
    // Records of the agent's the DTLS layer accepted, the last one's time.
    uint64_t accepted() const { return m_accepted; }
    std::optional<int64_t> lastAcceptedAtMs() const { return m_lastAcceptedAtMs; }
    // Datagrams the DTLS layer read and rejected.
    uint64_t rejected() const { return m_rejected; }

private:
    struct Arrival {
        sockaddr_in6 from{};
        Bytes datagram;
    };

    hv::MiMo& m_mimo;
    LibrarySocket& m_socket;
    RecordSeal m_out{RecordDirection::ToAgent};
    RecordSeal m_in{RecordDirection::ToLibrary};
    std::vector<Arrival> m_inbox;
    size_t m_inboxHead = 0;
    uint64_t m_attempts = 0;  // names each write in the socket's notes
    uint64_t m_writes = 0;
    uint64_t m_askingWrites = 0;
    uint64_t m_accepted = 0;
    uint64_t m_rejected = 0;
    std::optional<int64_t> m_lastAcceptedAtMs;
};

// The agent: one address at a time, which a NAT can change; it pings the
// library every second, answers probes and the stream.
class SimulatedAgent final : public SimulatedNetwork::Host {
public:
    struct Delivery {
        int64_t atMs = 0;
        Bytes bytes;
    };

    static constexpr int64_t kPingIntervalMs = 1000;

    SimulatedAgent(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address,
                   int64_t delayMs);

    void receive(const sockaddr_in6& from, Bytes datagram) override;
    // Pings that are due; when the next one is.
    void pingIfDue();
    std::optional<hv::Deadline> nextPingAt() const;

    // Its NAT gives it a new address: what goes to the old one is lost.
    void moveTo(const sockaddr_in6& address);
    // It is gone: it sends nothing, and its address takes nothing.
    void die();

    const sockaddr_in6& address() const { return m_address; }
    bool alive() const { return m_alive; }
    // The stream's bytes delivered in order, and when each piece came.
    const Bytes& delivered() const { return m_delivered; }
    const std::vector<Delivery>& deliveries() const { return m_deliveries; }
    // Records that did not read as whole stream messages.
    uint64_t malformed() const { return m_malformed; }
    uint64_t recordsReceived() const { return m_records; }

private:
    void onRecord(const Bytes& plaintext);
    void take(uint16_t seq, const Bytes& data);

    SimulatedNetwork& m_network;
    sockaddr_in6 m_library;
    sockaddr_in6 m_address;
    int64_t m_delayMs;
    bool m_alive = true;
    hv::Deadline m_nextPing;
    RecordSeal m_out{RecordDirection::ToLibrary};
    RecordSeal m_in{RecordDirection::ToAgent};
    uint16_t m_messages = 0;  // index and generation of the next message
    uint16_t m_lastDelivered = 0xFFFF;
    std::map<uint16_t, Bytes> m_held;  // ahead of the last delivered, by sequence number
    Bytes m_delivered;
    std::vector<Delivery> m_deliveries;
    uint64_t m_malformed = 0;
    uint64_t m_records = 0;
};

// Anything at an address that speaks the path probe format: it answers each
// ping with its pong and each pong with its acknowledgement, and counts the
// records that come to it. A speaker that learned the library's port pings
// it first, so that the library knows it.
class Speaker final : public SimulatedNetwork::Host {
public:
    Speaker(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address, bool pingsFirst);

    void receive(const sockaddr_in6& from, Bytes datagram) override;

    const sockaddr_in6& address() const { return m_address; }
    // When each record came.
    const std::vector<int64_t>& recordTimesMs() const { return m_recordTimesMs; }

private:
    SimulatedNetwork& m_network;
    sockaddr_in6 m_address;
    std::vector<int64_t> m_recordTimesMs;
};

// A plain UDP echo: whatever comes goes back unchanged. Someone got it
// going with one ping that names the library's port as its source.
class UdpEcho final : public SimulatedNetwork::Host {
public:
    UdpEcho(SimulatedNetwork& network, const sockaddr_in6& library, const sockaddr_in6& address);

    void receive(const sockaddr_in6& from, Bytes datagram) override;

    const sockaddr_in6& address() const { return m_address; }
    uint64_t records() const { return m_records; }

private:
    SimulatedNetwork& m_network;
    sockaddr_in6 m_address;
    uint64_t m_records = 0;
};

// The session and its network: the library's port at 203.0.113.1:7000, the
// agent at 203.0.113.10:4000 (15 ms away), and whatever a test adds.
class InMemorySession {
public:
    static constexpr int64_t kAgentDelayMs = 15;
    static constexpr int64_t kSpeakerDelayMs = 5;

    InMemorySession();
    ~InMemorySession();
    InMemorySession(const InMemorySession&) = delete;
    InMemorySession& operator=(const InMemorySession&) = delete;

    // The agent's address is handed over; once it answers, its handshake
    // completes over it and the engine starts: the session is established.
    // False when the agent's path showed no sign of life within 5 s.
    bool establish();

    // A speaker at address (which takes what comes there from now on).
    Speaker& addSpeaker(const sockaddr_in6& address, bool pingsFirst = true);
    UdpEcho& addEcho(const sockaddr_in6& address);
    // From now on a datagram of random bytes every gapMs, each from one of
    // sources random addresses that never answer anything.
    void startFlood(int64_t gapMs, int sources);
    bool isFloodSource(const std::string& addressKey) const { return m_floodSources.count(addressKey) != 0; }

    // Something to do at ms from now (typing, moving the agent, ...).
    void after(int64_t ms, std::function<void()> action);
    void type(const Bytes& input) { m_mailbox.appendInput(input); }

    // Rounds of the network thread until ms have passed, done holds (asked
    // before each round) or the session ended; each runs after every round.
    // Whether done held.
    bool run(int64_t ms, const std::function<void()>& each = {}, const std::function<bool()>& done = {});

    int64_t nowMs() const { return static_cast<int64_t>(ManualClock::nowMs()); }
    // The session ended: the engine's tick or the transport's poll failed,
    // and when.
    bool ended() const { return engineEndedAtMs || transportEndedAtMs; }
    std::optional<int64_t> engineEndedAtMs;
    std::optional<int64_t> transportEndedAtMs;
    // The most rounds that ran at one instant: the network thread's wait
    // for the deadlines ended at once between them. Many would be a thread
    // that spins.
    uint64_t mostRoundsAtOneInstant = 1;

    // The output at address, if any; the address of the path that carries
    // (nothing for none).
    const hv::MiMoOutput* outputAt(const sockaddr_in6& address) const;
    std::optional<sockaddr_in6> carrier() const;
    bool carries(const sockaddr_in6& address) const;

    hv::MiMo& mimo() { return *m_mimo; }
    hv::StreamEngine& engine() { return *m_engine; }
    TransportConnection& connection() { return *m_connection; }
    LibrarySocket& socket() { return *m_socket; }
    SimulatedAgent& agent() { return *m_agent; }
    SimulatedNetwork& network() { return m_network; }
    const sockaddr_in6& libraryAddress() const { return m_library; }
    const std::vector<std::unique_ptr<Speaker>>& speakers() const { return m_speakers; }

private:
    // The library's port: probes go to the transport's receive step as the
    // poll receives them, anything else waits for the DTLS layer's read.
    class Port final : public SimulatedNetwork::Host {
    public:
        explicit Port(InMemorySession& session) : m_session(session) {}
        void receive(const sockaddr_in6& from, Bytes datagram) override;

    private:
        InMemorySession& m_session;
    };

    // When the network thread would wake next.
    hv::Deadline nextWake(hv::Deadline limit);
    void floodIfDue();
    // One round of the network thread: false when the session ended.
    bool libraryRound();

    ManualClock m_clock;
    SimulatedNetwork m_network;
    const sockaddr_in6 m_library;
    Port m_port{*this};
    std::unique_ptr<hv::MiMo> m_mimo;
    std::unique_ptr<LibrarySocket> m_socket;
    std::unique_ptr<TransportConnection> m_connection;
    hv::VtMailbox m_mailbox;
    std::unique_ptr<hv::StreamEngine> m_engine;
    bool m_established = false;
    std::unique_ptr<SimulatedAgent> m_agent;
    std::vector<std::unique_ptr<Speaker>> m_speakers;
    std::unique_ptr<UdpEcho> m_echo;
    std::multimap<hv::Deadline, std::function<void()>> m_actions;
    // The flood.
    std::optional<hv::Deadline> m_nextFloodAt;
    int64_t m_floodGapMs = 0;
    std::vector<sockaddr_in6> m_floodAddresses;
    std::set<std::string> m_floodSources;
    std::mt19937 m_random{7};
    hv::Deadline m_lastRoundAt = 0;
};

}  // namespace hvtest
