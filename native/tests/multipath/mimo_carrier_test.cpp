// Signs of life and the carrier, in memory: datagrams go in through the
// transport's receive step, its sends are caught by a sink, time is the
// hand-driven clock, and the DTLS layer's word about accepted records is
// given by hand. A path must live only by what the peer alone can send, and
// the path that carries the session must follow the peer: within a bound
// once the carrier stops answering, never while it answers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "in_memory_transport.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "mimo_harness.h"
#include "mimo_sink.h"
#include "mimo_wire.h"
#include "multipath/carrier_rule.h"
#include "multipath/mimo.h"
#include "multipath/peer_paths.h"
#include "net/address.h"
#include "net/wait_set.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::Received;
using hvtest::at;
using hvtest::Bytes;
using hvtest::key;
using hvtest::ManualClock;
using hvtest::Sink;

class Carrier : public hvtest::InMemoryTransport {
protected:
    void afterPoll() override { answerPings(); }

    // The peer answers every ping sent to an address while that address
    // answers; pings sent while it does not are lost.
    void answerPings() {
        for (auto& [name, path] : paths) {
            const std::vector<Bytes>& sent = sink.sentTo(path.address);
            // Answers go to the sink too: only what was there before counts.
            const size_t end = sent.size();
            for (size_t i = path.seen; i < end; ++i) {
                if (!path.answering || !hvtest::isProbe(sent[i]) ||
                    hvtest::probeType(sent[i]) != hvtest::kPing || sent[i].size() > path.carries) {
                    continue;
                }
                const Bytes pong = hvtest::pongFor(sent[i], 1);
                from(path.address, pong);
            }
            path.seen = sink.sentTo(path.address).size();
        }
    }
    void answers(const sockaddr_in6& address, bool on) {
        const auto [at, added] = paths.try_emplace(key(address), Path{address, sink.sentTo(address).size()});
        at->second.answering = on;
    }

    // A record that asks the peer for an answer, sent as the DTLS layer
    // sends one.
    IoResult ask(const Bytes& record) {
        mimo->markRecordAsks(true);
        const IoResult result = mimo->send(record.data(), static_cast<int32_t>(record.size()));
        mimo->markRecordAsks(false);
        return result;
    }

    // A record of the peer's from address, which the DTLS layer reads and
    // accepts.
    void record(const sockaddr_in6& address) {
        ASSERT_EQ(read(address, Bytes(120, 0x17)), Received::Dtls);
        mimo->onRecordAccepted();
    }

    // The paths are handed over, answer, and the handshake completes over
    // the first: the session is established.
    void establish(std::vector<MiMoOutput> records) {
        ASSERT_EQ(hvtest::handOver(*mimo, records), hv::HandOver::Taken);
        for (const MiMoOutput& r : records) answers(r.address, true);
        ASSERT_EQ(run(50), hv::MiMoPoll::GoOn);
        ASSERT_EQ(read(records[0].address, Bytes(120, 0x16)), Received::Dtls);
        mimo->onHandshakeDone();
        ASSERT_TRUE(mimo->active());
    }

    // The address of the path that carries the session; port 0 for none.
    sockaddr_in6 carrier() const {
        const int32_t c = mimo->carrierIndex();
        return c < 0 ? sockaddr_in6{} : mimo->output(c).address;
    }
    bool carries(const sockaddr_in6& address) const {
        return hv::sameEndpoint(carrier(), address);
    }
    static MiMoOutput publicEndpoint(const sockaddr_in6& address, int32_t prio) {
        MiMoOutput record = hvtest::endpointRecord(address);
        record.endpoint.prio = prio;
        return record;
    }

    // The peer's end of each path: whether it answers, and how many of the
    // datagrams sent there it has seen.
    struct Path {
        sockaddr_in6 address{};
        size_t seen = 0;
        bool answering = false;
        size_t carries = 1472;  // larger datagrams are lost on the way
    };
    std::map<std::string, Path> paths;
    const sockaddr_in6 agent = at(10, 4000);
    const sockaddr_in6 standby = at(11, 4000);
};

TEST_F(Carrier, StraysFromTheDeadAgentsAddressKeepNothingAlive) {
    struct Case {
        const char* name;
        std::function<Bytes()> stray;
    };
    Bytes genuinePong;  // one the agent sent while it lived
    Bytes genuineRecord;
    const Case cases[] = {
        {"junk", [] { return Bytes(77, 0x5a); }},
        {"a record the DTLS layer rejects", [] { return Bytes(300, 0x17); }},
        {"a replay of one of its records", [&] { return genuineRecord; }},
        {"a ping", [] { return hvtest::probePacket(hvtest::kPing, 9, 0, 1024); }},
        {"a pong with a wrong echo", [] { return hvtest::probePacket(hvtest::kPong, 123456, 1, 1024); }},
        {"a pong echoing the bare clock",
         [] { return hvtest::probePacket(hvtest::kPong, ManualClock::nowMs(), 1, 1024); }},
        {"an acknowledgement with a wrong echo",
         [] { return hvtest::probePacket(hvtest::kPongAck, 1, 654321, 1024); }},
        {"an acknowledgement echoing the bare clock",
         [] { return hvtest::probePacket(hvtest::kPongAck, 1, ManualClock::nowMs(), 1024); }},
        {"a replay of one of its pongs", [&] { return genuinePong; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sink.sent.clear();
        paths.clear();
        establish({hvtest::endpointRecord(agent)});
        genuineRecord = Bytes(120, 0x17);
        record(agent);
        const std::optional<Bytes> ping = sink.lastPingTo(agent);
        ASSERT_TRUE(ping.has_value());
        genuinePong = hvtest::pongFor(*ping, 1);
        const Bytes recordSent(200, 0x17);
        ASSERT_EQ(mimo->send(recordSent.data(), 200), IoResult::Ok);

        // The agent dies; strays from its address every 50 ms.
        answers(agent, false);
        const uint64_t lastSign = outputAt(agent)->endpoint.lastReceiveMs;
        int64_t failedAt = -1;
        const hv::MiMoPoll result = run(30000, [&](int64_t ms) {
            if (ms % 50 == 0) from(agent, c.stray());
            failedAt = static_cast<int64_t>(ManualClock::nowMs() - lastSign);
        });
        ASSERT_EQ(result, hv::MiMoPoll::Failed);
        // 10 s without a sign of life drop the path, 10 s later the
        // transport gives up.
        EXPECT_GE(failedAt, 20000);
        EXPECT_LE(failedAt, 20010);

        // The statistics tell the session as it ran on the agent's path.
        const hv::SessionStats stats = mimo->stats();
        EXPECT_EQ(stats.origin, static_cast<uint8_t>(MiMoOrigin::P2pViaInternalPort));
        EXPECT_GE(stats.mtu, 1024);
        EXPECT_GT(stats.sentBytes, 200u);
        EXPECT_GT(stats.receivedBytes, 0u);
        EXPECT_GE(stats.sessionLengthMs, 20000u);
    }
}

TEST_F(Carrier, ARightEchoKeepsThePathAlive) {
    // Either echo counts: of this side's pings, or of its pongs.
    for (const bool pongsOnly : {false, true}) {
        SCOPED_TRACE(pongsOnly ? "acknowledgements of its pongs" : "pongs to its pings");
        SetUp();
        sink.sent.clear();
        paths.clear();
        establish({hvtest::endpointRecord(agent)});
        if (pongsOnly) answers(agent, false);
        const hv::MiMoPoll result = run(60000, [&](int64_t ms) {
            if (!pongsOnly || ms % 2000 != 0) return;
            // The agent pings and acknowledges the pong it gets back.
            ASSERT_EQ(from(agent, hvtest::probePacket(hvtest::kPing, 5, 0, 1024)), Received::Consumed);
            const std::vector<Bytes> sent = sink.to(agent);
            ASSERT_EQ(hvtest::probeType(sent.back()), hvtest::kPong);
            ASSERT_EQ(from(agent, hvtest::pongAckFor(sent.back())), Received::Consumed);
        });
        EXPECT_EQ(result, hv::MiMoPoll::GoOn);
        EXPECT_TRUE(carries(agent));
        EXPECT_FALSE(mimo->allOutputsGoneArmed());
    }
}

TEST_F(Carrier, PathsThatKeepAnsweringKeepTheirOrderIdleOrBusy) {
    struct Case {
        const char* name;
        bool busy;
        size_t carries;  // the largest datagram the agent's path carries
    };
    for (const Case& c : {Case{"idle", false, 1472}, Case{"busy", true, 1472},
                          Case{"idle, probes larger than the path lost", false, 1300}}) {
        SCOPED_TRACE(c.name);
        const bool busy = c.busy;
        SetUp();
        sink.sent.clear();
        paths.clear();
        hvtest::LogCapture capture;
        answers(agent, true);
        paths[key(agent)].carries = c.carries;
        establish({publicEndpoint(agent, 10), publicEndpoint(standby, 5)});
        EXPECT_TRUE(carries(agent));
        const Bytes data(500, 0x17);
        ASSERT_EQ(run(busy ? 20000 : 60000,
                      [&](int64_t ms) {
                          if (busy && ms % 3 == 0) {
                              EXPECT_EQ(mimo->send(data.data(), 500), IoResult::Ok);
                              if (ms % 9 == 0) record(agent);
                          }
                          ASSERT_TRUE(carries(agent)) << ms;
                      }),
                  hv::MiMoPoll::GoOn);
        EXPECT_EQ(capture.count(" Carrier Endpoint "), 1);
    }
}

TEST_F(Carrier, MovesOnceTheCarrierLeavesAPingUnansweredForItsBound) {
    struct Case {
        const char* name;
        bool dataUnanswered;  // the stream above says its data went unanswered
        bool standbyAnswers;
    };
    for (const Case& c : {Case{"at its next scheduled ping", false, true},
                          Case{"at once when data goes unanswered", true, true},
                          Case{"not when no other path answers", true, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        sink.sent.clear();
        paths.clear();
        establish({publicEndpoint(agent, 10), publicEndpoint(standby, 5)});
        ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);  // probing done, steady pings
        ASSERT_TRUE(carries(agent));

        // The agent's path breaks.
        answers(agent, false);
        answers(standby, c.standbyAnswers);
        if (c.dataUnanswered) mimo->onDataUnanswered();
        const size_t standbyPings = sink.to(standby).size();
        int64_t movedAt = -1;
        ASSERT_EQ(run(4000,
                      [&](int64_t ms) {
                          if (movedAt < 0 && !carries(agent)) movedAt = ms;
                      }),
                  hv::MiMoPoll::GoOn);
        const hv::EndpointState& broken = outputAt(agent)->endpoint;
        ASSERT_TRUE(broken.awaitingAnswer);
        if (!c.standbyAnswers) {
            EXPECT_EQ(movedAt, -1);
            EXPECT_TRUE(carries(agent));
            continue;
        }
        EXPECT_TRUE(carries(standby));
        // It moved when the first unanswered ping's bound had passed, not
        // before and not much later; an early ping asked the standby path
        // meanwhile.
        const uint64_t due = broken.unansweredSinceMs + hv::answerBoundMs(broken);
        const uint64_t startMs = ManualClock::nowMs() - 4000;
        EXPECT_EQ(static_cast<uint64_t>(movedAt) + startMs, due);
        if (c.dataUnanswered) {
            EXPECT_EQ(broken.unansweredSinceMs, startMs);  // pinged at once
        }
        EXPECT_GT(sink.to(standby).size(), standbyPings);

        // The standby path stops answering too: nothing answers now, and the
        // last carrier goes on carrying rather than the path given up before.
        answers(standby, false);
        ASSERT_EQ(run(4000), hv::MiMoPoll::GoOn);
        EXPECT_TRUE(carries(standby));

        // The agent's path answers again: it carries again at once.
        answers(agent, true);
        ASSERT_EQ(run(2600), hv::MiMoPoll::GoOn);
        EXPECT_TRUE(carries(agent));
    }
}

TEST_F(Carrier, FollowsARebindingWhileStrangersHoldEverySlot) {
    establish({hvtest::endpointRecord(agent)});
    ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
    for (uint8_t i = 0; i < 8; ++i) from(at(static_cast<uint8_t>(100 + i), 9), Bytes(60, 0x17));
    int strangers = 0;
    for (int32_t i = 0; i < mimo->outputCount(); ++i) strangers += mimo->output(i).validated ? 0 : 1;
    ASSERT_EQ(strangers, 8);

    // The agent's NAT moves it to a new port: its old one answers nothing,
    // its records come from the new one every 10 ms, and a flood of new
    // strangers goes on.
    const sockaddr_in6 moved = at(10, 4999);
    answers(agent, false);
    int64_t movedAt = -1;
    uint16_t port = 1;
    ASSERT_EQ(run(3000,
                  [&](int64_t ms) {
                      from(at(200, port++), Bytes(60, 0x17));
                      if (ms % 10 == 0) record(moved);
                      if (ms == 10) answers(moved, true);
                      if (movedAt < 0 && carries(moved)) movedAt = ms;
                  }),
              hv::MiMoPoll::GoOn);
    ASSERT_NE(outputAt(moved), nullptr);
    EXPECT_TRUE(outputAt(moved)->validated);
    EXPECT_EQ(outputAt(moved)->origin, MiMoOrigin::P2pDiscovered);
    EXPECT_TRUE(carries(moved));
    // Within the quiet time after which the old path is asked, and its
    // bound once it does not answer.
    EXPECT_GT(movedAt, 0);
    EXPECT_LE(movedAt, 200 + 10 + static_cast<int64_t>(hv::answerBoundMs(outputAt(agent)->endpoint)) + 10);

    // The old path is dropped 10 s after its last sign of life; the session
    // goes on over the new one.
    ASSERT_EQ(run(10000, [&](int64_t ms) {
                  if (ms % 10 == 0) record(moved);
              }),
              hv::MiMoPoll::GoOn);
    EXPECT_EQ(outputAt(agent), nullptr);
    EXPECT_TRUE(carries(moved));
    EXPECT_FALSE(mimo->allOutputsGoneArmed());
}

TEST_F(Carrier, ARecordReplayedFirstFromANewAddressIsHeldToItsAllowanceUntilItAnswers) {
    establish({hvtest::endpointRecord(agent)});
    ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
    // A party on the path drops one of the agent's records and sends it
    // first from an address of its own: the DTLS layer accepts it there.
    const sockaddr_in6 replayer = at(66, 6666);
    record(replayer);
    ASSERT_NE(outputAt(replayer), nullptr);
    EXPECT_TRUE(outputAt(replayer)->validated);
    // It answers nothing; the agent goes on answering and sending records.
    const Bytes data(500, 0x17);
    int waited = 0;
    ASSERT_EQ(run(5000,
                  [&](int64_t ms) {
                      if (ms % 5 == 0 && mimo->send(data.data(), 500) != IoResult::Ok) ++waited;
                      if (ms % 100 == 0) record(agent);
                      ASSERT_TRUE(carries(agent)) << ms;
                  }),
              hv::MiMoPoll::GoOn);
    EXPECT_EQ(waited, 0);
    // Three times the record, and the one ping that asks the address to
    // show that it receives.
    ASSERT_NE(outputAt(replayer), nullptr);
    EXPECT_LE(sink.bytesTo(replayer), 3 * 120 + 1472u);
    ASSERT_EQ(sink.to(replayer).size(), 1u);
    EXPECT_EQ(hvtest::probeType(sink.to(replayer)[0]), hvtest::kPing);

    EXPECT_TRUE(outputAt(replayer)->awaitingRoute);
    EXPECT_FALSE(mimo->mayAddress(*outputAt(replayer), 1024));

    // Once it answers that ping it gets what a path of the peer gets.
    answers(replayer, true);
    paths[key(replayer)].seen = 0;
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    EXPECT_FALSE(outputAt(replayer)->awaitingRoute);
    EXPECT_TRUE(mimo->mayAddress(*outputAt(replayer), 1 << 20));
}

TEST_F(Carrier, AnAnsweringStrangerNeverCarriesAndGetsOnlyTheRecordsThatAsk) {
    struct Case {
        const char* name;
        bool dataUnanswered;  // the stream resends its data every 200 ms
    };
    for (const Case& c : {Case{"idle", false}, Case{"data unanswered", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        sink.sent.clear();
        paths.clear();
        establish({hvtest::endpointRecord(agent)});
        ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
        // The agent's NAT moves it; from the new address it only pings now
        // and then, and answers pings: a stranger that answers.
        answers(agent, false);
        const sockaddr_in6 moved = at(10, 4999);
        const Bytes data(200, 0x17);
        const Bytes asking(100, 0x17);
        int asked = 0, askedTaken = 0;
        int64_t firstAskAt = -1;  // after the agent stopped answering
        ASSERT_EQ(run(12000,
                      [&](int64_t ms) {
                          if (ms % 2500 == 1) {
                              ASSERT_EQ(from(moved, hvtest::probePacket(hvtest::kPing, 1, 0, 1024)),
                                        Received::Consumed);
                          }
                          if (ms == 1) answers(moved, true);
                          if (c.dataUnanswered && ms % 200 == 0) mimo->onDataUnanswered();
                          ASSERT_FALSE(carries(moved)) << ms;
                          // Data in bulk every 50 ms never reaches the stranger.
                          const size_t before = sink.sentTo(moved).size();
                          if (ms % 50 == 0) mimo->send(data.data(), 200);
                          ASSERT_EQ(sink.sentTo(moved).size(), before) << ms;
                          // A round that asks, every 200 ms.
                          if (ms % 200 != 100) return;
                          ++asked;
                          if (ask(asking) == IoResult::Ok) ++askedTaken;
                          if (firstAskAt < 0 && sink.sentTo(moved).size() > before) firstAskAt = ms;
                      }),
                  hv::MiMoPoll::GoOn);
        // At the first round once the agent's path leaves a ping
        // unanswered: its next scheduled ping when idle, the early ping of
        // its data unanswered.
        EXPECT_GT(firstAskAt, 0);
        EXPECT_LE(firstAskAt, c.dataUnanswered ? 300 : 2500 + 200);
        // The agent's old path is gone and nothing validated is left: only
        // the records that ask go anywhere, to the stranger, within its
        // allowance, one each.
        EXPECT_EQ(outputAt(agent), nullptr);
        ASSERT_NE(outputAt(moved), nullptr);
        EXPECT_FALSE(outputAt(moved)->validated);
        EXPECT_LT(mimo->carrierIndex(), 0);
        EXPECT_EQ(mimo->send(data.data(), 200), IoResult::WouldBlock);
        EXPECT_GT(askedTaken, 0);
        size_t records = 0;
        for (const Bytes& d : sink.sentTo(moved)) records += hvtest::isProbe(d) ? 0 : 1;
        EXPECT_LE(records, static_cast<size_t>(asked));
        for (const Bytes& d : sink.sentTo(moved)) {
            if (!hvtest::isProbe(d)) {
                EXPECT_EQ(d, asking);
            }
        }
        EXPECT_LE(sink.bytesTo(moved), 3 * outputAt(moved)->endpoint.bytesReceived);
        EXPECT_TRUE(mimo->allOutputsGoneArmed());
        // The statistics tell the session's own path, not the stranger's.
        EXPECT_EQ(mimo->stats().origin, static_cast<uint8_t>(MiMoOrigin::P2pViaInternalPort));
        // Its answer, a record accepted: validated, it carries, and the
        // time-out stops.
        record(moved);
        EXPECT_TRUE(outputAt(moved)->validated);
        EXPECT_FALSE(mimo->allOutputsGoneArmed());
        EXPECT_TRUE(carries(moved));
        EXPECT_EQ(mimo->send(data.data(), 200), IoResult::Ok);
        EXPECT_EQ(mimo->stats().origin, static_cast<uint8_t>(MiMoOrigin::P2pDiscovered));
    }
}

// An idle agent moves: from its new address it only pings, once a second,
// and answers pings, none of which vouches for it, and it sends a record
// only when asked. Once the path vouched for has shown nothing for the
// bound, the transport asks the stream above for a record, once; the record
// asks, so it goes to the new address too, and the answer is accepted
// within a round trip. No path of the agent's times out, and the session
// goes on idle on the new one.
TEST_F(Carrier, AnIdleAgentThatMovedIsAskedForARecordOnceItsPathsAreQuiet) {
    establish({hvtest::endpointRecord(agent)});
    ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
    EXPECT_FALSE(mimo->takeProofRequest());
    const uint64_t lastLife = outputAt(agent)->endpoint.lastReceiveMs;
    const auto lastResort = static_cast<int64_t>(hv::CarrierRule::kAskAfterQuietMs);
    answers(agent, false);
    const sockaddr_in6 moved = at(10, 4999);
    constexpr int64_t kRoundTripMs = 30;
    auto sinceLife = [&] { return static_cast<int64_t>(ManualClock::nowMs() - lastLife); };
    int asks = 0;
    bool recordWaits = false;
    int64_t askedAt = -1, answerDue = -1, vouchedAt = -1;
    const Bytes data(100, 0x17);
    ASSERT_EQ(run(60000,
                  [&](int64_t ms) {
                      if (ms % 1000 == 1) from(moved, hvtest::probePacket(hvtest::kPing, ms, 0, 1024));
                      if (ms == 1) answers(moved, true);
                      if (sinceLife() == lastResort - 1) {
                          hv::WaitSet waits;
                          mimo->prepareWait(waits);
                          EXPECT_LE(waits.deadline().value_or(INT64_MAX), hv::instantOfMs(lastLife + lastResort));
                      }
                      // The stream above sends a record when asked, and
                      // tries again while the transport cannot take it.
                      if (mimo->takeProofRequest()) {
                          ++asks;
                          if (askedAt < 0) askedAt = sinceLife();
                          recordWaits = true;
                      }
                      const size_t before = sink.sentTo(moved).size();
                      if (recordWaits && ask(data) == IoResult::Ok) {
                          recordWaits = false;
                          if (sink.sentTo(moved).size() > before && answerDue < 0) answerDue = ms + kRoundTripMs;
                      }
                      if (ms == answerDue) {
                          record(moved);
                          vouchedAt = sinceLife();
                      }
                      EXPECT_FALSE(mimo->allOutputsGoneArmed()) << ms;
                  }),
              hv::MiMoPoll::GoOn);
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(askedAt, lastResort);
    EXPECT_GT(vouchedAt, 0);
    EXPECT_LE(vouchedAt, lastResort + kRoundTripMs + 1);
    EXPECT_EQ(outputAt(agent), nullptr);
    ASSERT_NE(outputAt(moved), nullptr);
    EXPECT_TRUE(outputAt(moved)->validated);
    EXPECT_TRUE(carries(moved));
}

// Eight speakers of the probe format hold every stranger's slot. A new
// source (the agent, moved) finds no room while they are merely heard, or
// asked a moment ago; once a record that asks has gone to them and the bound
// of an answer has passed with none, they are not the peer, and the new
// source takes the slot of one of them.
TEST_F(Carrier, OnlyAStrangerAskedInVainGivesItsSlotUp) {
    establish({hvtest::endpointRecord(agent)});
    ASSERT_EQ(run(3000), hv::MiMoPoll::GoOn);
    std::vector<sockaddr_in6> speakers;
    for (uint8_t i = 0; i < hv::kMiMoMaxStrangers; ++i) {
        speakers.push_back(at(static_cast<uint8_t>(50 + i), 6000));
        answers(speakers.back(), true);
        ASSERT_EQ(from(speakers.back(), hvtest::probePacket(hvtest::kPing, 1, 0, 1024)), Received::Consumed);
    }
    ASSERT_EQ(run(100), hv::MiMoPoll::GoOn);
    for (const sockaddr_in6& speaker : speakers) ASSERT_TRUE(hv::isLiveEndpoint(*outputAt(speaker)));
    const sockaddr_in6 moved = at(10, 4999);
    auto newSourcePings = [&] { return from(moved, hvtest::probePacket(hvtest::kPing, 2, 0, 1024)); };
    EXPECT_EQ(newSourcePings(), Received::Dtls);  // heard by the DTLS layer only
    EXPECT_EQ(outputAt(moved), nullptr);

    // The agent's path stops answering and is pinged at once; a record asks.
    answers(agent, false);
    mimo->onDataUnanswered();
    ASSERT_EQ(run(1), hv::MiMoPoll::GoOn);
    const Bytes asking(100, 0x17);
    ASSERT_EQ(ask(asking), IoResult::Ok);
    for (const sockaddr_in6& speaker : speakers) {
        ASSERT_FALSE(sink.sentTo(speaker).empty());
        EXPECT_EQ(sink.sentTo(speaker).back(), asking);
    }
    EXPECT_EQ(newSourcePings(), Received::Dtls);
    EXPECT_EQ(outputAt(moved), nullptr);

    // No record from any of them within the bound: the new source has room.
    ASSERT_EQ(run(static_cast<int64_t>(hv::answerBoundMs(outputAt(speakers[0])->endpoint))), hv::MiMoPoll::GoOn);
    EXPECT_EQ(newSourcePings(), Received::Consumed);
    ASSERT_NE(outputAt(moved), nullptr);
    int left = 0;
    for (const sockaddr_in6& speaker : speakers) left += outputAt(speaker) != nullptr ? 1 : 0;
    EXPECT_EQ(left, hv::kMiMoMaxStrangers - 1);
    // It answers pings: the next record that asks reaches it.
    answers(moved, true);
    ASSERT_EQ(run(50), hv::MiMoPoll::GoOn);
    ASSERT_TRUE(hv::isLiveEndpoint(*outputAt(moved)));
    const size_t before = sink.sentTo(moved).size();
    ASSERT_EQ(ask(asking), IoResult::Ok);
    EXPECT_EQ(sink.sentTo(moved).size(), before + 1);
}

TEST_F(Carrier, ASourceWithoutRoomIsHeardOnlyOnceTheSessionIsEstablished) {
    ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent)}), hv::HandOver::Taken);
    for (uint8_t i = 0; i < 8; ++i) from(at(static_cast<uint8_t>(100 + i), 9), Bytes(60, 0x17));
    // Before the handshake has completed nothing tells the peer's records
    // from a stranger's: no room, not heard.
    EXPECT_EQ(from(at(10, 4999), Bytes(60, 0x17)), Received::Dropped);
    answers(agent, true);
    ASSERT_EQ(run(50), hv::MiMoPoll::GoOn);
    ASSERT_EQ(read(agent, Bytes(120, 0x16)), Received::Dtls);
    mimo->onHandshakeDone();
    // Established: heard, and sent nothing back, unless the DTLS layer
    // accepts a record of it.
    const int32_t before = mimo->outputCount();
    EXPECT_EQ(read(at(10, 4999), hvtest::probePacket(hvtest::kPing, 1, 0, 1024)), Received::Dtls);
    EXPECT_EQ(read(at(10, 4998), Bytes(60, 0x17)), Received::Dtls);
    ASSERT_EQ(run(100), hv::MiMoPoll::GoOn);
    EXPECT_EQ(sink.bytesTo(at(10, 4999)) + sink.bytesTo(at(10, 4998)), 0u);
    EXPECT_EQ(mimo->outputCount(), before);
    mimo->onRecordAccepted();
    ASSERT_NE(outputAt(at(10, 4998)), nullptr);
    EXPECT_TRUE(outputAt(at(10, 4998))->validated);
    EXPECT_EQ(outputAt(at(10, 4999)), nullptr);
}

}  // namespace
