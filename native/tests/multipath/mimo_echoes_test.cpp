// Echoes, in memory: datagrams go in through the transport's receive step,
// its sends are caught by a sink, time is the hand-driven clock, and the far
// ends of its paths are simulated with round trips of their own. An echo of
// this side's stamp shows that an address receives, no more: a reflector
// (a plain UDP echo, or anything that answers the probe format) must not
// pass for the peer, and forged traffic must not hide the peer's real
// answers, however slow its path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "in_memory_transport.h"
#include "manual_clock.h"
#include "mimo_harness.h"
#include "mimo_sink.h"
#include "mimo_wire.h"
#include "multipath/carrier_rule.h"
#include "multipath/mimo.h"
#include "net/address.h"

namespace {

using hv::IoResult;
using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::Received;
using hvtest::at;
using hvtest::Bytes;
using hvtest::key;
using hvtest::ManualClock;

class FarEnds : public hvtest::InMemoryTransport {
protected:
    // What stands at an address.
    enum class Kind {
        Agent,    // the peer: answers pings, acknowledges pongs to its own pings
        Echo,     // a plain UDP echo: sends back whatever comes
        Speaker,  // speaks the probe format to anyone: answers pings and pongs
    };
    struct End {
        Kind kind = Kind::Agent;
        sockaddr_in6 address{};
        int64_t rttMs = 0;      // an answer arrives this long after what it answers left
        size_t carries = 1472;  // larger datagrams are lost on the way there
        bool alive = true;
        int loseAnswers = 0;    // the next answers to the transport's pings are lost
        size_t seen = 0;        // datagrams sent to it that it has taken
        std::vector<uint64_t> ownPings;  // the agent's ping stamps (its own clock)
        // What reached it, by kind.
        int pings = 0;
        int pongs = 0;
        int acks = 0;
        int records = 0;
        // Its answers (pongs and acknowledgements) that arrived, and those
        // the transport took for a sign of life.
        int answers = 0;
        int answersCounted = 0;
        uint64_t bytesSent = 0;  // everything it sent the transport
    };

    // A fresh transport and far ends, for the next case of a table.
    void again() {
        SetUp();
        sink.sent.clear();
        ends.clear();
        due.clear();
    }

    End& add(Kind kind, const sockaddr_in6& address, int64_t rttMs = 0) {
        End& end = ends[key(address)];
        end.kind = kind;
        end.address = address;
        end.rttMs = rttMs;
        end.seen = sink.sentTo(address).size();
        return end;
    }

    // The far ends take what was sent to them, and what they send that is
    // due arrives.
    void afterPoll() override {
        for (auto& [name, end] : ends) take(end);
        deliverDue();
    }

    void take(End& end) {
        const std::vector<Bytes>& sent = sink.sentTo(end.address);
        const size_t count = sent.size();
        for (; end.seen < count; ++end.seen) {
            const Bytes d = sent[end.seen];
            if (!end.alive || d.size() > end.carries) continue;
            const bool probe = hvtest::isProbe(d);
            const uint8_t type = probe ? hvtest::probeType(d) : 0xff;
            end.pings += probe && type == hvtest::kPing ? 1 : 0;
            end.pongs += probe && type == hvtest::kPong ? 1 : 0;
            end.acks += probe && type == hvtest::kPongAck ? 1 : 0;
            end.records += probe ? 0 : 1;
            switch (end.kind) {
                case Kind::Echo: later(end, d); break;
                case Kind::Speaker:
                    if (type == hvtest::kPing) later(end, hvtest::pongFor(d, ManualClock::nowMs()));
                    if (type == hvtest::kPong) later(end, hvtest::pongAckFor(d));
                    break;
                case Kind::Agent:
                    if (type == hvtest::kPing) {
                        if (end.loseAnswers > 0) {
                            --end.loseAnswers;
                        } else {
                            later(end, hvtest::pongFor(d, ManualClock::nowMs()));
                        }
                    }
                    if (type == hvtest::kPong && std::count(end.ownPings.begin(), end.ownPings.end(),
                                                            hvtest::probeInitiatorMs(d)) > 0) {
                        later(end, hvtest::pongAckFor(d));
                    }
                    break;
            }
        }
    }

    // The agent pings the transport itself.
    void agentPings(End& end, size_t length = 1024) {
        const uint64_t stamp = ManualClock::nowMs();
        end.ownPings.push_back(stamp);
        from(end.address, hvtest::probePacket(hvtest::kPing, stamp, 0, length));
    }

    void later(const End& end, Bytes d) {
        due.push_back({ManualClock::nowNs() + end.rttMs * 1000000, end.address, std::move(d)});
    }

    void deliverDue() {
        // What arrives may make the transport send at once; its far ends take
        // that after the next poll.
        std::vector<Due> now;
        const int64_t t = ManualClock::nowNs();
        auto split = std::stable_partition(due.begin(), due.end(), [&](const Due& d) { return d.atNs > t; });
        now.assign(std::make_move_iterator(split), std::make_move_iterator(due.end()));
        due.erase(split, due.end());
        for (Due& d : now) {
            End& end = ends[key(d.from)];
            if (!end.alive) continue;
            end.bytesSent += d.datagram.size();
            const bool answer = hvtest::isProbe(d.datagram) && hvtest::probeType(d.datagram) != hvtest::kPing;
            from(d.from, std::move(d.datagram));
            const MiMoOutput* o = outputAt(d.from);
            if (!answer || o == nullptr) continue;
            ++end.answers;
            end.answersCounted += o->endpoint.lastReceiveMs == ManualClock::nowMs() ? 1 : 0;
        }
    }

    // The agent's path is handed over, answers, and the handshake completes
    // over it: the session is established.
    void establish(const sockaddr_in6& address) {
        ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(address)}), hv::HandOver::Taken);
        ASSERT_EQ(run(50), hv::MiMoPoll::GoOn);
        ASSERT_EQ(read(address, Bytes(120, 0x16)), Received::Dtls);
        mimo->onHandshakeDone();
        ASSERT_TRUE(mimo->active());
    }

    bool carries(const sockaddr_in6& address) const {
        const int32_t c = mimo->carrierIndex();
        return c >= 0 && hv::sameEndpoint(mimo->output(c).address, address);
    }
    bool live(const sockaddr_in6& address) const {
        const MiMoOutput* o = outputAt(address);
        return o != nullptr && hv::isLiveEndpoint(*o);
    }
    int strangers() const {
        const auto outputs = mimo->outputs();
        return static_cast<int>(std::count_if(outputs.begin(), outputs.end(), [](const MiMoOutput& o) { return !o.validated; }));
    }

    struct Due {
        int64_t atNs = 0;
        sockaddr_in6 from{};
        Bytes datagram;
    };
    std::map<std::string, End> ends;
    std::vector<Due> due;
    const sockaddr_in6 agent = at(10, 4000);
    const sockaddr_in6 reflector = at(50, 7);
};

// One ping, forged with the reflector's address, reaches the transport; the
// reflector sends back what it gets. The agent stays alive and idle for a
// minute, but one answer of its own is lost; then it dies.
TEST_F(FarEnds, AReflectorReachedByOneForgedPingIsNeverThePeer) {
    for (const Kind kind : {Kind::Echo, Kind::Speaker}) {
        const bool echo = kind == Kind::Echo;
        SCOPED_TRACE(echo ? "a plain UDP echo" : "a probe speaker");
        again();
        add(Kind::Agent, agent, 20);
        add(kind, reflector, 20);
        establish(agent);
        from(reflector, hvtest::probePacket(hvtest::kPing, 0x5eed, 0, 1024));
        ends[key(reflector)].bytesSent += 1024;

        // Records go out every 5 ms all the while.
        const Bytes record(300, 0x17);
        int64_t everLive = -1;
        int waited = 0;
        auto sendRecord = [&](int64_t ms) {
            if (ms % 5 == 0 && mimo->send(record.data(), 300) != IoResult::Ok) ++waited;
            if (everLive < 0 && live(reflector)) everLive = ms;
        };
        ASSERT_EQ(run(30000, sendRecord), hv::MiMoPoll::GoOn);
        ends[key(agent)].loseAnswers = 1;
        ASSERT_EQ(run(30000, sendRecord), hv::MiMoPoll::GoOn);
        EXPECT_EQ(ends[key(reflector)].records, 0) << waited << " records waited";
        EXPECT_TRUE(carries(agent));
        if (echo) {
            EXPECT_EQ(everLive, -1) << "live after " << everLive << " ms";
            EXPECT_EQ(outputAt(reflector), nullptr) << "still there after 60 s";
        }

        // The agent dies: nothing keeps the transport, and the statistics
        // tell the agent's path, whatever the reflector does.
        ends[key(agent)].alive = false;
        const uint64_t lastLife = outputAt(agent)->endpoint.lastReceiveMs;
        int64_t firstToReflector = -1;
        const hv::MiMoPoll result = run(30000, [&](int64_t ms) {
            sendRecord(ms);
            if (firstToReflector < 0 && ends[key(reflector)].records > 0)
                firstToReflector = static_cast<int64_t>(ManualClock::nowMs() - lastLife);
        });
        EXPECT_EQ(result, hv::MiMoPoll::Failed);
        EXPECT_GE(ManualClock::nowMs() - lastLife, 20000u);
        EXPECT_LE(ManualClock::nowMs() - lastLife, 20010u);
        // Data in bulk never goes to a stranger, whether it answers pings
        // or not.
        EXPECT_EQ(ends[key(reflector)].records, 0)
            << "the first one " << firstToReflector << " ms after the agent's last sign of life";
        const hv::SessionStats stats = mimo->stats();
        EXPECT_EQ(stats.origin, static_cast<uint8_t>(MiMoOrigin::P2pViaInternalPort))
            << "sent " << stats.sentBytes << ", length " << stats.sessionLengthMs;
        EXPECT_GE(stats.sessionLengthMs, 60000u);
    }
}

// Eight plain UDP echoes at a distance, each reached by one ping forged with
// its address, while the agent is alive: each is a stranger until it is
// dropped 10 s later, and never again, though the reflections of the pings
// sent to it before keep arriving after that (its round trip is longer than
// the gap between its last ping and the drop: about 60% of the time at
// 300 ms, always at 600 ms). They hold no slot for good.
TEST_F(FarEnds, EchoesAtADistanceHoldNoStrangerSlotOnceDropped) {
    for (const int64_t rttMs : {300, 600}) {
        SCOPED_TRACE(std::to_string(rttMs) + " ms round trip");
        again();
        add(Kind::Agent, agent, 20);
        establish(agent);
        std::vector<sockaddr_in6> echoes;
        for (uint8_t k = 0; k < hv::kMiMoMaxStrangers; ++k) {
            echoes.push_back(at(static_cast<uint8_t>(60 + k), 7));
            End& echo = add(Kind::Echo, echoes.back(), rttMs);
            from(echoes.back(), hvtest::probePacket(hvtest::kPing, 0x5eed + k, 0, 1024));
            echo.bytesSent += 1024;
        }
        ASSERT_EQ(strangers(), hv::kMiMoMaxStrangers);

        struct Drop {
            int64_t atMs = -1;
            size_t sent = 0;           // datagrams sent to it until then
            uint64_t reflected = 0;    // bytes it had sent back until then
        };
        std::vector<Drop> drops(echoes.size());
        int64_t backAt = -1;
        ASSERT_EQ(run(60000,
                      [&](int64_t ms) {
                          for (size_t k = 0; k < echoes.size(); ++k) {
                              const bool there = outputAt(echoes[k]) != nullptr;
                              if (drops[k].atMs < 0 && !there) {
                                  drops[k] = {ms, sink.sentTo(echoes[k]).size(), ends[key(echoes[k])].bytesSent};
                              }
                              if (drops[k].atMs >= 0 && there && backAt < 0) backAt = ms;
                          }
                      }),
                  hv::MiMoPoll::GoOn);
        EXPECT_EQ(backAt, -1) << "an echo had a slot again " << backAt << " ms in";
        uint64_t reflectedLate = 0;
        for (size_t k = 0; k < echoes.size(); ++k) {
            SCOPED_TRACE(k);
            const End& echo = ends[key(echoes[k])];
            EXPECT_GT(drops[k].atMs, 10000);
            EXPECT_LE(drops[k].atMs, 10100);
            EXPECT_EQ(sink.sentTo(echoes[k]).size(), drops[k].sent) << "sent to after the drop";
            // The one pong answers the forged ping; no reflection drew one.
            EXPECT_EQ(echo.pongs, 1);
            EXPECT_EQ(echo.acks, 0);
            EXPECT_EQ(echo.records, 0);
            reflectedLate += echo.bytesSent - drops[k].reflected;
        }
        EXPECT_GT(reflectedLate, 0u) << "no reflection came after a drop";
        EXPECT_EQ(strangers(), 0);
        EXPECT_TRUE(carries(agent));
    }
}

// A hundred pings a second forged with the agent's address, while the agent
// answers over a 100 ms round trip, either way: the transport's pings, or
// only the pongs to its own pings.
TEST_F(FarEnds, ForgedPingsFromTheAgentsAddressLeaveItsAnswersCounting) {
    for (const bool acksOnly : {false, true}) {
        SCOPED_TRACE(acksOnly ? "acknowledgements of pongs" : "pongs to pings");
        again();
        End& peer = add(Kind::Agent, agent, 100);
        establish(agent);
        ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
        if (acksOnly) peer.loseAnswers = 1 << 30;
        uint64_t forged = 1;
        const hv::MiMoPoll result = run(60000, [&](int64_t ms) {
            if (ms % 10 == 0) from(agent, hvtest::probePacket(hvtest::kPing, forged++, 0, 1024));
            if (ms % 2500 == 0) agentPings(ends[key(agent)]);
        });
        EXPECT_EQ(result, hv::MiMoPoll::GoOn);
        ASSERT_NE(outputAt(agent), nullptr);
        EXPECT_LE(ManualClock::nowMs() - outputAt(agent)->endpoint.lastReceiveMs, 2600u);
        EXPECT_TRUE(carries(agent));
    }
}

// A path with a 600 ms round trip: its answers to the MTU probes (a ping
// every 40 ms) count, and the probing finds the path's size.
TEST_F(FarEnds, APathWithA600MsRoundTripGetsThroughMtuProbing) {
    End& peer = add(Kind::Agent, agent, 600);
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent)}), hv::HandOver::Taken);
    int64_t fullSizeAt = -1;
    ASSERT_EQ(run(5000,
                  [&](int64_t ms) {
                      const MiMoOutput* o = outputAt(agent);
                      if (fullSizeAt < 0 && o->endpoint.mtu == 1472) fullSizeAt = ms;
                  }),
              hv::MiMoPoll::GoOn);
    EXPECT_EQ(peer.answersCounted, peer.answers);
    EXPECT_GT(fullSizeAt, 0);
    EXPECT_LE(fullSizeAt, 1400) << "the MTU reached 1472 after " << fullSizeAt << " ms";
}

}  // namespace
