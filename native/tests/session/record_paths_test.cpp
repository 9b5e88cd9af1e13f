// Where the session's records go, with the real stream engine above the real
// transport, in memory on the hand-driven clock (in_memory_session.h). A
// stranger (an address the session was not given and from which no record
// came) never carries: only a record that asks the agent for an answer goes
// to the strangers that answer pings, and only while the path that leads
// does not answer. An agent that its NAT moved is found that way, whatever
// else answers pings at the library's port; nothing that merely answers
// pings, echoes or floods the port gets the session's data or keeps a
// session whose agent is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "in_memory_session.h"
#include "multipath/carrier_rule.h"
#include "net/address.h"
#include "stream/keep_alive_probe.h"

namespace {

using hvtest::at;
using hvtest::Bytes;
using hvtest::InMemorySession;
using hvtest::SentDatagram;
using hvtest::Speaker;

constexpr int64_t kAskAfterQuietMs = static_cast<int64_t>(hv::CarrierRule::kAskAfterQuietMs);
constexpr int64_t kIdleMs = hv::KeepAliveProbe::kIdleMs;
constexpr int64_t kUnansweredLimitMs = hv::StreamEngine::kUnansweredLimitMs;
constexpr int64_t kRoundTripMs = 2 * InMemorySession::kAgentDelayMs;
// The longest a path may take to answer before it counts as not answering.
constexpr int64_t kMostAnswerBoundMs = 2000;

// Where the agent's NAT moves it from the address the library was given
// (InMemorySession's agent starts at port 4000 of the same host).
const sockaddr_in6 kMoved = at(10, 4999);

sockaddr_in6 speakerAddress(int i) { return at(static_cast<uint8_t>(50 + i), 6000); }

// Real time a case takes, printed for the record.
class RealTime {
public:
    explicit RealTime(std::string name) : m_name(std::move(name)) {}
    ~RealTime() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        std::printf("[ case ] %s: %lld ms of real time\n", m_name.c_str(), static_cast<long long>(ms.count()));
    }

private:
    std::string m_name;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Each of the engine's writes went where the transport sends it: one that
// does not ask to one path at most, one that asks to each path once at most.
void expectWritesFannedOutOnlyWhenTheyAsk(const hvtest::LibrarySocket& socket) {
    std::map<uint64_t, std::map<std::string, int>> copies;  // by write, by destination
    std::map<uint64_t, bool> asks;
    for (const auto& [destination, sent] : socket.all()) {
        for (const SentDatagram& d : sent) {
            if (d.probe) continue;
            ASSERT_NE(d.write, 0u) << "a record outside the engine's writes, to " << destination;
            ++copies[d.write][destination];
            asks[d.write] = d.asks;
        }
    }
    for (const auto& [write, destinations] : copies) {
        if (!asks[write]) {
            EXPECT_EQ(destinations.size(), 1u) << "write " << write << " did not ask";
        }
        for (const auto& [destination, n] : destinations) EXPECT_EQ(n, 1) << "write " << write << " to " << destination;
    }
}

// Between two rounds the network thread waits for the next deadline: a
// round at the same instant as the one before happens only when a step
// leaves work for the other (the transport's request for a record, which
// the engine's next tick takes).
void expectTheThreadWaits(const InMemorySession& s) { EXPECT_LE(s.mostRoundsAtOneInstant, 2u); }

// Records to address that did not ask.
size_t plainRecordsTo(const hvtest::LibrarySocket& socket, const sockaddr_in6& address) {
    size_t n = 0;
    for (const SentDatagram& d : socket.sentTo(address)) n += !d.probe && !d.asks ? 1 : 0;
    return n;
}

bool isSpeaker(const InMemorySession& s, const sockaddr_in6& address) {
    for (const auto& speaker : s.speakers()) {
        if (hv::sameEndpoint(speaker->address(), address)) return true;
    }
    return false;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An agent's NAT moves it while speakers of the probe format, heard before
// the move, answer pings at the library's port. The agent proves nothing by
// itself from its new address: it only pings there and answers. The record
// that asks (the keep-alive the transport requests once its validated paths
// are quiet, or a round of resends of input typed after the move) reaches
// it there too, and its answer vouches for the address: the session goes on
// over it, within the quiet bound and a few round trips of the move, and
// every byte typed arrives in order. No speaker ever carries; each gets at
// most one copy of each record that asks, and nothing once the agent is
// found again.
void agentMovesWhileSpeakersAnswer(const char* name, int speakers, bool typing) {
    SCOPED_TRACE(name);
    RealTime timing(name);
    InMemorySession s;
    ASSERT_TRUE(s.establish());
    for (int i = 0; i < speakers; ++i) s.addSpeaker(speakerAddress(i));
    s.run(3000);
    ASSERT_FALSE(s.ended());
    for (int i = 0; i < speakers; ++i) {
        const hv::MiMoOutput* heard = s.outputAt(speakerAddress(i));
        ASSERT_TRUE(heard != nullptr && hv::isLiveEndpoint(*heard)) << "speaker " << i << " unheard";
    }
    ASSERT_TRUE(s.carries(s.agent().address()));

    const int64_t movedAt = s.nowMs();
    s.agent().moveTo(kMoved);
    // Keystrokes one by one, then a paste, all after the move.
    Bytes typed;
    if (typing) {
        for (int i = 0; i < 20; ++i) {
            const Bytes key{static_cast<uint8_t>('a' + i)};
            typed.insert(typed.end(), key.begin(), key.end());
            s.after(300 + 150 * i, [&s, key] { s.type(key); });
        }
        Bytes paste(3000);
        for (size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<uint8_t>(i * 7 + 3);
        typed.insert(typed.end(), paste.begin(), paste.end());
        s.after(12000, [&s, paste] { s.type(paste); });
    }
    std::optional<int64_t> vouchedAt;
    std::optional<int64_t> strangerCarriedAt;
    s.run(30000, [&] {
        if (const std::optional<sockaddr_in6> carrier = s.carrier();
            carrier && isSpeaker(s, *carrier) && !strangerCarriedAt) {
            strangerCarriedAt = s.nowMs();
        }
        const hv::MiMoOutput* moved = s.outputAt(kMoved);
        if (!vouchedAt && moved != nullptr && moved->validated && s.carries(kMoved)) vouchedAt = s.nowMs();
    });

    EXPECT_FALSE(s.engineEndedAtMs) << "the engine ended the session " << *s.engineEndedAtMs - movedAt
                                    << " ms after the move, " << static_cast<int>(s.engine().failure());
    EXPECT_FALSE(s.transportEndedAtMs) << "the transport ended the session " << *s.transportEndedAtMs - movedAt
                                       << " ms after the move";
    EXPECT_FALSE(strangerCarriedAt) << "a speaker carried " << *strangerCarriedAt - movedAt << " ms after the move";
    EXPECT_EQ(s.agent().malformed(), 0u);
    EXPECT_TRUE(s.agent().delivered() == typed)
        << s.agent().delivered().size() << " of " << typed.size() << " bytes delivered";
    expectWritesFannedOutOnlyWhenTheyAsk(s.socket());
    expectTheThreadWaits(s);
    ASSERT_TRUE(vouchedAt) << "the moved agent was never vouched for";
    // With every stranger's slot held, the agent's new address is heard
    // only at its first ping once a speaker was asked in vain: a ping
    // interval and the bound of an answer later.
    const bool slotsHeld = speakers >= static_cast<int>(hv::kMiMoMaxStrangers);
    const int64_t waitForRoom = slotsHeld ? hvtest::SimulatedAgent::kPingIntervalMs + kMostAnswerBoundMs : 0;
    EXPECT_LE(*vouchedAt - movedAt, kAskAfterQuietMs + waitForRoom + 3 * kRoundTripMs);
    EXPECT_TRUE(s.carries(kMoved));
    // The idle session's rounds that ask are its keep-alives.
    const uint64_t rounds = typing ? s.connection().askingWrites() : s.engine().keepAlive().sendings();
    if (!typing) {
        EXPECT_EQ(s.connection().askingWrites(), rounds);
    }
    for (const auto& speaker : s.speakers()) {
        const std::vector<int64_t>& got = speaker->recordTimesMs();
        EXPECT_LE(got.size(), rounds);
        EXPECT_EQ(plainRecordsTo(s.socket(), speaker->address()), 0u) << "data for the session reached a speaker";
        for (const int64_t t : got) EXPECT_LT(t, *vouchedAt) << "a record to a speaker once the agent was found";
    }
    std::printf("[ case ] %s: vouched for %lld ms after the move; keep-alives %llu, rounds that asked %llu, "
                "records to the first speaker %zu\n",
                name, static_cast<long long>(*vouchedAt - movedAt),
                static_cast<unsigned long long>(s.engine().keepAlive().sendings()),
                static_cast<unsigned long long>(s.connection().askingWrites()), s.speakers()[0]->recordTimesMs().size());
}

// One speaker, and eight: every slot the transport keeps for strangers is
// held when the agent moves, and the agent's new address finds room only
// once a speaker has been asked for a record and given none.
TEST(RecordPaths, AnAgentMovedByItsNatIsFoundWhileSpeakersAnswerPings) {
    struct Case {
        const char* name;
        int speakers;
        bool typing;  // input typed after the move
    };
    for (const Case& c : {Case{"idle, one speaker", 1, false}, Case{"idle, eight speakers", 8, false},
                          Case{"typing, one speaker", 1, true}, Case{"typing, eight speakers", 8, true}}) {
        agentMovesWhileSpeakersAnswer(c.name, c.speakers, c.typing);
    }
}

// The carrying path drops everything both ways for a second while a
// keystroke waits. The rounds of resends keep going to the path (and, while
// it does not answer, to the speakers that answer pings), so the keystroke
// reaches the agent soon after the path works again, whether a speaker
// answers pings at the port or not.
TEST(RecordPaths, AKeystrokeWaitingThroughAnOutageArrivesSoonAfterThePathReturns) {
    for (const int speakers : {0, 1}) {
        const std::string name = speakers == 0 ? "no speaker" : "a speaker";
        SCOPED_TRACE(name);
        RealTime timing("outage, " + name);
        InMemorySession s;
        ASSERT_TRUE(s.establish());
        for (int i = 0; i < speakers; ++i) s.addSpeaker(speakerAddress(i));
        s.run(3000);
        const sockaddr_in6 agent = s.agent().address();
        ASSERT_TRUE(s.carries(agent));

        s.network().cutOff(agent, true);
        const int64_t returnsAt = s.nowMs() + 1000;
        s.after(250, [&s] { s.type(text("x")); });
        s.after(1000, [&s, agent] { s.network().cutOff(agent, false); });
        s.run(6000);

        EXPECT_FALSE(s.ended());
        ASSERT_EQ(s.agent().deliveries().size(), 1u);
        EXPECT_TRUE(s.agent().deliveries()[0].bytes == text("x"));
        const int64_t late = s.agent().deliveries()[0].atMs - returnsAt;
        EXPECT_GE(late, 0);
        EXPECT_LE(late, 300);
        EXPECT_TRUE(s.carries(agent));
        for (const auto& speaker : s.speakers()) {
            EXPECT_EQ(plainRecordsTo(s.socket(), speaker->address()), 0u);
            EXPECT_LE(speaker->recordTimesMs().size(), s.connection().askingWrites());
        }
        expectWritesFannedOutOnlyWhenTheyAsk(s.socket());
        expectTheThreadWaits(s);
        std::printf("[ case ] outage, %s: the keystroke arrived %lld ms after the path returned\n", name.c_str(),
                    static_cast<long long>(late));
    }
}

// The agent dies. A speaker takes its address and answers the pings there,
// which keeps the path live; another, heard before, answers at an address of
// its own. Neither is the agent: the engine ends the session at its bound
// as it would without them (idle: the keep-alive after the idle bound, then
// the bound; with input waiting: the bound from the input's sending). Only
// the engine's rounds that ask go out (and the input's first sending), each
// to a speaker once at most.
TEST(RecordPaths, ADeadAgentsSessionEndsAtTheEnginesBoundWhateverAnswersPings) {
    for (const bool input : {false, true}) {
        const std::string name = input ? "input waiting" : "idle";
        SCOPED_TRACE(name);
        RealTime timing("dead agent, " + name);
        InMemorySession s;
        ASSERT_TRUE(s.establish());
        const int64_t establishedAt = s.nowMs();
        Speaker& elsewhere = s.addSpeaker(speakerAddress(0));
        s.run(3000);
        const sockaddr_in6 agent = s.agent().address();
        s.agent().die();
        Speaker& atItsPort = s.addSpeaker(agent, false);
        const int64_t lastRecordAt = s.connection().lastAcceptedAtMs().value_or(establishedAt);
        if (input) s.after(1000, [&s] { s.type(text("q")); });
        const uint64_t writesBefore = s.connection().writes();
        const uint64_t keepAlivesBefore = s.engine().keepAlive().sendings();
        std::optional<int64_t> waitingSince;
        s.run(60000, [&] {
            if (!waitingSince && s.engine().waitingSince()) waitingSince = s.nowMs();
        });

        EXPECT_FALSE(s.transportEndedAtMs);
        ASSERT_TRUE(s.engineEndedAtMs);
        EXPECT_EQ(s.engine().failure(), hv::IoResult::TimedOut);
        ASSERT_TRUE(waitingSince);
        if (!input) {
            EXPECT_GE(*waitingSince - lastRecordAt, kIdleMs);
            EXPECT_LE(*waitingSince - lastRecordAt, kIdleMs + 2);
        }
        EXPECT_GE(*s.engineEndedAtMs - *waitingSince, kUnansweredLimitMs);
        EXPECT_LE(*s.engineEndedAtMs - *waitingSince, kUnansweredLimitMs + 2);
        // The rounds: the keep-alive's sendings, or the input's first
        // sending and its rounds of resends.
        const uint64_t rounds = input ? 1 + s.engine().outbound().backoff()
                                      : s.engine().keepAlive().sendings() - keepAlivesBefore;
        EXPECT_GT(rounds, 10u);
        EXPECT_EQ(s.connection().writes() - writesBefore, rounds) << "data went out beyond the rounds";
        for (const Speaker* speaker : {&elsewhere, &atItsPort}) EXPECT_LE(speaker->recordTimesMs().size(), rounds);
        EXPECT_EQ(plainRecordsTo(s.socket(), elsewhere.address()), 0u);
        expectWritesFannedOutOnlyWhenTheyAsk(s.socket());
        expectTheThreadWaits(s);
        std::printf("[ case ] dead agent, %s: ended %lld ms after the last record; rounds %llu (asking writes %llu); "
                    "records to the speaker at its port %zu, elsewhere %zu\n",
                    name.c_str(), static_cast<long long>(*s.engineEndedAtMs - lastRecordAt),
                    static_cast<unsigned long long>(rounds),
                    static_cast<unsigned long long>(s.connection().askingWrites()), atItsPort.recordTimesMs().size(),
                    elsewhere.recordTimesMs().size());
    }
}

// A plain UDP echo that one forged ping got going, and a flood of random
// datagrams from many sources: neither ever answers a ping of the
// library's, so neither gets a record, while the agent lives nor once it is
// dead and the records that ask go out; the session ends as one whose agent
// is gone.
TEST(RecordPaths, AnEchoAndAFloodGetNoRecord) {
    RealTime timing("echo and flood");
    InMemorySession s;
    ASSERT_TRUE(s.establish());
    hvtest::UdpEcho& echo = s.addEcho(at(60, 7));
    s.startFlood(20, 64);
    s.after(500, [&s] { s.type(text("hello")); });
    s.run(5000);
    ASSERT_FALSE(s.ended());
    EXPECT_TRUE(s.agent().delivered() == text("hello"));

    s.agent().die();
    const uint64_t askingBefore = s.connection().askingWrites();
    s.run(60000);
    EXPECT_TRUE(s.ended());
    EXPECT_GT(s.connection().askingWrites(), askingBefore);
    EXPECT_EQ(echo.records(), 0u);
    EXPECT_EQ(s.socket().recordsTo(echo.address()), 0u);
    size_t floodRecords = 0;
    size_t floodSourcesSentTo = 0;
    for (const auto& [destination, sent] : s.socket().all()) {
        if (!s.isFloodSource(destination)) continue;
        ++floodSourcesSentTo;
        for (const SentDatagram& d : sent) floodRecords += d.probe ? 0 : 1;
    }
    EXPECT_EQ(floodRecords, 0u);
    EXPECT_GT(s.connection().rejected(), 0u);
    expectWritesFannedOutOnlyWhenTheyAsk(s.socket());
    expectTheThreadWaits(s);
    std::printf("[ case ] echo and flood: rounds that asked after the agent died %llu; flood sources pinged %zu; "
                "ended by the %s\n",
                static_cast<unsigned long long>(s.connection().askingWrites() - askingBefore), floodSourcesSentTo,
                s.transportEndedAtMs ? "transport" : "engine");
}

}  // namespace
