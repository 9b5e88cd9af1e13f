#include "stream/stream_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "memory_datagram_link.h"
#include "stream/vt_mailbox.h"
#include "stream_test_wire.h"
#include "vt_output_collector.h"

namespace {

using hvtest::LogCapture;
using hvtest::ManualClock;
using hvtest::MemoryDatagramEnd;
using hvtest::VtOutputCollector;
using namespace hvtest::wire;

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 13 + seed) % 256);
    return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

struct Sent {
    int64_t atMs = 0;
    Bytes datagram;
    std::vector<Message> messages;
    bool asks = false;  // written as a record that asks the peer for an answer
};

// The engine against a peer played by the test: datagrams are injected by
// hand and what the engine writes is read back with the test's own parser.
class Engine : public ::testing::Test {
protected:
    static constexpr int32_t kIdx = 7;
    static constexpr int kIdleMs = static_cast<int>(hv::KeepAliveProbe::kIdleMs);
    static constexpr int64_t kIdleNs = int64_t{kIdleMs} * 1000000;

    ManualClock clock;
    VtOutputCollector collector;
    hv::VtMailbox mailbox;
    MemoryDatagramEnd path;
    std::unique_ptr<hv::StreamEngine> engine;
    uint16_t peerMessages = 0;  // index and generation of the peer's next message
    size_t seen = 0;            // datagrams already returned by sent()

    void SetUp() override {
        engine = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailbox, kIdx, 100, 100);
        engine->reset();
    }

    void input(const Bytes& bytes) {
        mailbox.appendInput(bytes);
    }
    void input(const std::string& s) { input(text(s)); }
    void resize(int32_t cols, int32_t rows) {
        mailbox.setSize(hv::WindowSize{cols, rows});
    }

    // One message from the peer in one datagram.
    void receive(const Bytes& msg) {
        path.inject(datagram(static_cast<uint8_t>(peerMessages & 0xFF), static_cast<uint8_t>(peerMessages >> 8), 0, msg));
        ++peerMessages;
    }

    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (; seen < path.written.size(); ++seen) {
            Sent s;
            s.atMs = ManualClock::nowNs() / 1000000;
            s.datagram = path.written[seen];
            s.messages = messagesOf(s.datagram);
            s.asks = path.writtenAsks[seen] == hv::Asks::Yes;
            out.push_back(s);
        }
        return out;
    }
    // Ticks once per millisecond for ms milliseconds; everything written meanwhile.
    std::vector<Sent> runFor(int ms) {
        std::vector<Sent> out;
        for (int i = 0; i < ms; ++i) {
            EXPECT_TRUE(engine->tick(path));
            for (Sent& s : sent()) out.push_back(std::move(s));
            ManualClock::advanceMs(1);
        }
        return out;
    }
    // Ticks until the next datagram is written.
    Sent next(int maxMs = 3000) {
        for (int i = 0; i < maxMs; ++i) {
            EXPECT_TRUE(engine->tick(path));
            std::vector<Sent> s = sent();
            if (!s.empty()) return s.front();
            ManualClock::advanceMs(1);
        }
        ADD_FAILURE() << "nothing sent within " << maxMs << " ms";
        return {};
    }
    // One round as the network thread runs it: it waits for the engine's
    // next deadline, which must lie ahead, and ticks; what the tick answered.
    bool tickAtNextDeadline() {
        const std::optional<hv::Deadline> wake = engine->nextDeadline();
        EXPECT_TRUE(wake);
        EXPECT_GT(wake.value_or(INT64_MAX), ManualClock::nowNs());
        if (!wake) return false;
        if (*wake > ManualClock::nowNs()) ManualClock::advanceNs(*wake - ManualClock::nowNs());
        return engine->tick(path);
    }
    // Reads every injected datagram (one per tick).
    void drain() {
        for (int i = 0; i < 10000 && path.waiting() > 0; ++i) EXPECT_TRUE(engine->tick(path));
    }

    static std::vector<Segment> segmentsIn(const std::vector<Sent>& sent) {
        std::vector<Segment> out;
        for (const Sent& s : sent)
            for (const Message& m : s.messages)
                if (m.type == 6)
                    for (const Segment& seg : segmentsOf(m.payload)) out.push_back(seg);
        return out;
    }
    static std::vector<uint16_t> acksIn(const std::vector<Sent>& sent) {
        std::vector<uint16_t> out;
        for (const Sent& s : sent)
            for (const Message& m : s.messages)
                if (m.type == 7)
                    for (uint16_t a : acksOf(m.payload)) out.push_back(a);
        return out;
    }
};

TEST_F(Engine, SixHundredBytesOfInputBecomeThreeSegmentsInOneMessage) {
    const Bytes bytes = pattern(600);
    input(bytes);
    const Sent s = next();
    const Bytes expected = datagram(0, 0, 0,
                                    message(6, cat({segment(0, slice(bytes, 0, 255)), segment(1, slice(bytes, 255, 510)),
                                                    segment(2, slice(bytes, 510, 600))})));
    EXPECT_EQ(s.datagram, expected);
}

TEST_F(Engine, ResizeAndInputOfOneTickTravelInOneBatchCommandFirst) {
    resize(70000, 24);  // 70,000 columns go out as 4,464
    input("ls\r");
    const Sent s = next();
    const Bytes syn = message(4, Bytes{0, 0, 0x70, 0x11, 24, 0});
    const Bytes stream = message(6, segment(0, "ls\r"));
    EXPECT_EQ(s.datagram, datagram(0, 0, 0, cat({Bytes{8}, le32(22), syn, stream})));
}

TEST_F(Engine, SeveralResizesBeforeATickBecomeOneCommandWithTheLastSize) {
    resize(80, 24);
    resize(120, 40);
    resize(100, 30);
    const Sent s = next();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].type, 4);
    EXPECT_EQ(s.messages[0].payload, (Bytes{0, 0, 100, 0, 30, 0}));
    EXPECT_TRUE(runFor(200).empty());
}

TEST_F(Engine, ACommandQueuedAgainBeforeItWentOutIsReplaced) {
    input("a");
    engine->tick(path);  // the batch is built and waits for the pacer
    resize(80, 24);
    engine->tick(path);
    resize(100, 30);
    engine->tick(path);
    std::vector<Sent> out = runFor(100);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].messages.size(), 1u);
    EXPECT_EQ(out[0].messages[0].type, 6);
    int syns = 0;
    for (const Sent& s : out)
        for (const Message& m : s.messages)
            if (m.type == 4) {
                ++syns;
                EXPECT_EQ(m.payload, (Bytes{0, 1, 100, 0, 30, 0}));
            }
    EXPECT_EQ(syns, 1);
}

// The window size goes out again until its SynAck: 250 ms after its first
// sending, then each wait twice the one before, up to the cap. A SynAck
// ends it and restores the first wait for the next size.
TEST_F(Engine, TheWindowSizeIsResentOnDoublingWaitsUntilItsSynAck) {
    auto synTimes = [](const std::vector<Sent>& out) {
        std::vector<int64_t> times;
        for (const Sent& s : out)
            for (const Message& m : s.messages)
                if (m.type == 4) times.push_back(s.atMs);
        return times;
    };
    // Each sending sets the next from the build of its batch; the pacer
    // may hold a batch back for a few milliseconds.
    auto expectWaits = [](const std::vector<int64_t>& times, const std::vector<int64_t>& waits) {
        ASSERT_EQ(times.size(), waits.size() + 1);
        for (size_t i = 0; i < waits.size(); ++i) {
            EXPECT_GE(times[i + 1] - times[i], waits[i] - 10) << i;
            EXPECT_LE(times[i + 1] - times[i], waits[i] + 10) << i;
        }
    };
    resize(80, 24);
    expectWaits(synTimes(runFor(9000)), {250, 500, 1000, 2000, 2000, 2000});
    receive(message(5, Bytes{0, 0}));
    EXPECT_TRUE(runFor(3000).empty());
    resize(100, 30);
    expectWaits(synTimes(runFor(1000)), {250, 500});
}

// A window being dragged: sizes 10 ms apart, each going out at once and
// acknowledged by the peer 20 ms after it arrives; the first sending of the
// last size is lost. Each new size starts the resends' waits afresh, so the
// last one goes out again on the first wait, 250 ms after its sending,
// however many sizes went before it.
TEST_F(Engine, TheLastSizeOfADragLostOnceGoesOutAgainOnTheFirstWait) {
    for (const int sizes : {1, 2, 3, 5, 20}) {
        SCOPED_TRACE(sizes);
        engine = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailbox, kIdx, 100, 100);
        engine->reset();
        runFor(20);
        const uint16_t lastCols = static_cast<uint16_t>(100 + sizes - 1);
        std::vector<std::pair<int64_t, uint8_t>> synAcks;  // when each reaches the engine, its seq
        int64_t lastResizeAt = -1;
        int64_t arrivedAt = -1;
        int lastSizeSendings = 0;
        for (int ms = 0; ms < 5000 && arrivedAt < 0; ++ms) {
            const int64_t now = ManualClock::nowNs() / 1000000;
            if (ms % 10 == 0 && ms / 10 < sizes) {
                resize(100 + ms / 10, 30);
                lastResizeAt = now;
            }
            for (auto ack = synAcks.begin(); ack != synAcks.end();) {
                if (ack->first > now) {
                    ++ack;
                    continue;
                }
                receive(message(5, Bytes{0, ack->second}));
                ack = synAcks.erase(ack);
            }
            ASSERT_TRUE(engine->tick(path));
            for (const Sent& s : sent()) {
                for (const Message& m : s.messages) {
                    if (m.type != 4) continue;
                    ASSERT_EQ(m.payload.size(), 6u);
                    const auto cols = static_cast<uint16_t>(m.payload[2] | m.payload[3] << 8);
                    if (cols == lastCols && ++lastSizeSendings == 1) continue;  // lost
                    if (cols == lastCols) arrivedAt = s.atMs;
                    synAcks.emplace_back(s.atMs + 20, m.payload[1]);
                }
            }
            ManualClock::advanceMs(1);
        }
        ASSERT_GE(arrivedAt, 0);
        EXPECT_LE(arrivedAt - lastResizeAt, 320) << "the last size reached the peer " << arrivedAt - lastResizeAt
                                                 << " ms after the last resize";
    }
}

// While the peer acknowledges what it gets, a segment it did not get was
// lost on the way, the peer is there: each lost segment goes out again on
// its own timer, 100 ms after its own sending, whatever was sent after it.
TEST_F(Engine, WhileThePeerAcknowledgesEachLostSegmentGoesOutAgainOnItsOwnTimer) {
    runFor(20);  // past the pacer's first gap: segments leave as they are made
    input("x");
    const Sent x = next();
    runFor(50);
    input("y");
    const Sent y = next();
    ASSERT_GE(y.atMs - x.atMs, 50);
    runFor(10);
    input("z");
    next();
    receive(message(7, le16(2)));  // z came; x and y were lost
    std::vector<std::pair<int64_t, uint16_t>> resent;
    for (const Sent& s : runFor(140))
        for (const Segment& seg : segmentsIn({s})) resent.emplace_back(s.atMs, seg.seq);
    // Due once more than 100 ms have passed: at the first tick after.
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].second, 0);
    EXPECT_EQ(resent[0].first - x.atMs, 101);
    EXPECT_EQ(resent[1].second, 1);
    EXPECT_EQ(resent[1].first - y.atMs, 101);

    // An acknowledgement removes exactly that segment.
    receive(message(7, le16(0)));
    std::vector<Segment> again = segmentsIn(runFor(250));
    ASSERT_GE(again.size(), 1u);
    for (const Segment& seg : again) EXPECT_EQ(seg.seq, 1);
    receive(message(7, le16(1)));
    const int64_t lastRecord = ManualClock::nowNs();
    runFor(5);
    EXPECT_EQ(engine->outbound().unacknowledged(), 0u);
    EXPECT_TRUE(segmentsIn(runFor(500)).empty());
    // Nothing is due but the keep-alive of an idle session.
    EXPECT_EQ(engine->nextDeadline(), hv::passedAt(lastRecord + kIdleNs));
}

// A peer that acknowledges nothing: the segment's time-out passes with
// nothing acknowledged since it went out, and the stream backs off. Rounds
// keep the time-out's pace for the first 2.5 s of silence; then each round
// that brings no acknowledgement doubles the wait before the next, up to
// the cap. An acknowledgement restores it: the next silence is met after
// 100 ms again.
TEST_F(Engine, ResendsToAPeerThatAcknowledgesNothingSpaceOutDoublingToTheCapAndSnapBack) {
    runFor(20);
    input("a");
    const Sent first = next();
    std::vector<int64_t> rounds;
    for (const Sent& s : runFor(12000)) {
        ASSERT_EQ(segmentsIn({s}).size(), 1u);
        rounds.push_back(s.atMs);
    }
    // Each due once more than its wait has passed since the last: every
    // 101 ms until 2,500 ms have passed since the sending (the 25th round,
    // at 2,525 ms), then doubling.
    std::vector<int64_t> waits(25, 101);
    for (const int64_t wait : {201, 401, 801, 1601, 2001, 2001, 2001}) waits.push_back(wait);
    ASSERT_EQ(rounds.size(), waits.size()) << "first at " << first.atMs;
    int64_t last = first.atMs;
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(rounds[i] - last, waits[i]) << i;
        last = rounds[i];
    }
    EXPECT_EQ(engine->outbound().backoff(), waits.size());

    receive(message(7, le16(0)));
    runFor(1);
    EXPECT_EQ(engine->outbound().backoff(), 0u);
    input("b");
    const Sent b = next();
    const Sent again = next();
    EXPECT_EQ(again.atMs - b.atMs, 101);
    const Sent further = next();
    EXPECT_EQ(further.atMs - again.atMs, 101);
}

// While backed off, a round resends only what one datagram holds of the
// oldest unacknowledged segments, and no new segment goes out however much
// input waits. The first acknowledgement sends every segment that waited
// at once, at the pacer's pace, and new ones after them.
TEST_F(Engine, WhileBackedOffARoundIsOneDatagramOfTheOldestSegmentsAndNothingNew) {
    runFor(20);
    input(pattern(100000, 9));
    std::vector<Sent> before;
    while (engine->outbound().backoff() == 0) {
        for (Sent& s : runFor(1)) before.push_back(std::move(s));
        ASSERT_LT(before.size(), 1000u);
    }
    uint16_t newest = 0;
    for (const Segment& seg : segmentsIn(before)) newest = std::max(newest, seg.seq);
    ASSERT_GT(newest, 10);
    EXPECT_GT(engine->outbound().unsentBytes(), 0u);

    const std::vector<Sent> backedOff = runFor(6000);
    ASSERT_GE(backedOff.size(), 4u);
    for (const Sent& s : backedOff) {
        const std::vector<Segment> segments = segmentsIn({s});
        ASSERT_FALSE(segments.empty());
        // One datagram, nearly full, of the oldest segments in order.
        EXPECT_GT(s.datagram.size(), path.payloadMtuValue - 300);
        for (size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].seq, i);
    }
    EXPECT_EQ(engine->outbound().nextSeq(), newest + 1);

    receive(message(7, le16(0)));
    std::vector<Segment> after = segmentsIn(runFor(2000));
    std::vector<bool> resent(newest + 1, false);
    uint16_t newestAfter = 0;
    for (const Segment& seg : after) {
        if (seg.seq <= newest) resent[seg.seq] = true;
        newestAfter = std::max(newestAfter, seg.seq);
    }
    for (uint16_t seq = 1; seq <= newest; ++seq) EXPECT_TRUE(resent[seq]) << seq;
    EXPECT_GT(newestAfter, newest);
}

// The pacer's rate rises only while the peer takes what it is sent: once
// data has waited a time-out (100 ms here) with nothing acknowledged it
// holds, and it rises again with the acknowledgements. A side that only
// acknowledges what it receives (nothing of its own waits) rises as the
// datagrams flow.
TEST_F(Engine, ThePacerRisesOnlyWhileThePeerAcknowledges) {
    const hv::RatePacer& pacer = engine->sender().pacer();
    // Acknowledgements only: the peer's output arrives all the time.
    for (uint16_t seq = 0; seq < 2000; ++seq) {
        receive(message(6, segment(seq, "o")));
        runFor(1);
    }
    const uint64_t acknowledging = pacer.rateBps();
    EXPECT_GT(acknowledging, pacer.minRateBps() + 50u * 1024u);

    input(pattern(300000, 4));
    runFor(101);
    const uint64_t sending = pacer.rateBps();
    // At most a step of the path's datagram size per recomputation (21 ms
    // apart) within the time-out.
    EXPECT_LE(sending, acknowledging + 5u * static_cast<uint64_t>(path.mtuValue));
    runFor(8000);
    EXPECT_GT(engine->outbound().unacknowledged(), 0u);
    EXPECT_EQ(pacer.rateBps(), sending);

    // Everything sent acknowledged as it comes (the first once the
    // backed-off stream sends its next round).
    for (int ms = 0; ms < 4000; ++ms) {
        Bytes acks;
        for (const Sent& s : runFor(1))
            for (const Segment& seg : segmentsIn({s})) acks = cat({acks, le16(seg.seq)});
        if (!acks.empty()) receive(message(7, acks));
    }
    EXPECT_GT(pacer.rateBps(), sending + 50u * 1024u);
}

// Data waits for acknowledgement and no record at all comes from the peer:
// the tick fails as timed out once the bound has passed since the data was
// sent, with one line that tells why. The network thread, which waits for
// nextDeadline and no longer, gets there in a few rounds.
TEST_F(Engine, DataThatNoRecordAnswersEndsTheSessionAtTheBound) {
    struct Case {
        const char* name;
        std::function<void()> send;
        const char* line;
    };
    const Case cases[] = {
        {"input", [this] { input("a"); },
         "Peer timed out: no record for 30000 ms while data waited for acknowledgement (segments: 1)"},
        {"window size", [this] { resize(80, 24); },
         "Peer timed out: no record for 30000 ms while data waited for acknowledgement (segments: 0, the window "
         "size)"},
        {"both",
         [this] {
             input(pattern(3000));
             resize(80, 24);
         },
         "Peer timed out: no record for 30000 ms while data waited for acknowledgement (segments: 13, the window "
         "size)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailbox, kIdx, 100, 100);
        engine->reset();
        runFor(20);
        LogCapture log;
        c.send();
        ASSERT_TRUE(engine->tick(path));
        const int64_t waitingSince = ManualClock::nowNs();
        ASSERT_EQ(engine->waitingSince(), waitingSince);
        int rounds = 0;
        bool ok = true;
        for (; ok && rounds < 1000; ++rounds) {
            ok = tickAtNextDeadline();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(engine->failure(), hv::IoResult::TimedOut);
        EXPECT_EQ(ManualClock::nowNs() - waitingSince, int64_t{30000} * 1000000 + 1);
        EXPECT_LT(rounds, 100);
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_EQ(log.count("Peer timed out"), 1) << log.text();
        sent();
    }
}

// Any record from the peer restarts the bound, whatever it carries: its
// output, an acknowledgement of nothing new, a repeated one. A peer whose
// program reads slowly, and so acknowledges nothing of the input for a long
// time, keeps its session while it sends anything at all; the bound counts
// from its last record.
TEST_F(Engine, AnyRecordFromThePeerKeepsASessionWhoseDataWaits) {
    runFor(20);
    input("a");
    next();
    // Output, an acknowledgement of nothing sent, a SynAck of nothing
    // pending, the output again, an empty record.
    const Bytes records[] = {message(6, segment(0, "output")), message(7, le16(0x8000)), message(5, Bytes{0, 9}),
                             message(6, segment(0, "output"))};
    for (const Bytes& record : records) {
        runFor(25000);
        receive(record);
    }
    runFor(25000);
    path.inject(Bytes{});
    // Due once more than the bound has passed since the last record.
    runFor(30001);
    EXPECT_EQ(engine->outbound().unacknowledged(), 1u);
    EXPECT_FALSE(engine->tick(path));
    EXPECT_EQ(engine->failure(), hv::IoResult::TimedOut);
}

// An idle session asks its peer for a record once no record has come for
// the idle bound: the newest segment the peer has, sent again (before any
// input, a one-byte segment numbered 0xFFFF). Records restart the bound,
// whatever they carry; the keep-alive is one SynStream message of one
// segment, nothing else.
TEST_F(Engine, AKeepAliveGoesOnceNoRecordCameForTheIdleBound) {
    int64_t lastRecord = 0;
    for (int i = 0; i < 12; ++i) {
        receive(message(5, Bytes{0, 9}));  // a SynAck of nothing
        lastRecord = ManualClock::nowNs();
        EXPECT_TRUE(runFor(5000).empty()) << i;
    }
    const Sent probe = next(kIdleMs);
    EXPECT_EQ(probe.atMs * 1000000, lastRecord + kIdleNs + 1000000);
    EXPECT_EQ(probe.datagram, datagram(0, 0, 0, message(6, segment(0xFFFF, Bytes{0}))));
    EXPECT_TRUE(engine->keepAlive().outstanding());
    // Its acknowledgement answers it; the next one comes the idle bound
    // after that record.
    receive(message(7, le16(0xFFFF)));
    lastRecord = ManualClock::nowNs();
    runFor(1);
    EXPECT_FALSE(engine->keepAlive().outstanding());
    EXPECT_EQ(engine->waitingSince(), std::nullopt);
    const Sent again = next(kIdleMs + 10);
    EXPECT_EQ(again.atMs * 1000000, lastRecord + kIdleNs + 1000000);
    EXPECT_EQ(again.datagram, datagram(1, 0, 0, message(6, segment(0xFFFF, Bytes{0}))));
}

// What the keep-alive carries: the segment numbered just before the next
// new one, with that segment's own bytes, whatever the numbers did.
TEST_F(Engine, TheKeepAliveIsTheNewestSegmentThePeerHas) {
    struct Case {
        const char* name;
        size_t segments;  // at least this many go out, each acknowledged
    };
    for (const Case& c : {Case{"no input", 0}, Case{"after input", 3}, Case{"across the wrap", 65536 + 2}}) {
        SCOPED_TRACE(c.name);
        engine = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailbox, kIdx, 100, 100);
        engine->reset();
        Segment newest{0xFFFF, Bytes{0}};
        size_t sentSegments = 0;
        for (int round = 0; round < 100000; ++round) {
            const bool more = sentSegments < c.segments;
            if (!more && mailbox.length() == 0 && engine->outbound().unsentBytes() == 0 &&
                engine->outbound().unacknowledged() == 0)
                break;
            if (more && mailbox.length() == 0 && engine->outbound().unsentBytes() == 0)
                input(pattern(std::min<size_t>(40, c.segments - sentSegments) * 255, static_cast<uint8_t>(round)));
            for (const Sent& s : runFor(1)) {
                Bytes acks;
                for (const Segment& seg : segmentsIn({s})) {
                    acks = cat({acks, le16(seg.seq)});
                    newest = seg;
                    ++sentSegments;
                }
                if (!acks.empty()) receive(message(7, acks));
            }
        }
        ASSERT_GE(sentSegments, c.segments);
        ASSERT_EQ(engine->outbound().unacknowledged(), 0u);
        EXPECT_EQ(newest.seq, static_cast<uint16_t>(sentSegments - 1));
        EXPECT_EQ(static_cast<uint16_t>(engine->outbound().nextSeq() - 1), newest.seq);
        const Sent probe = next(kIdleMs + 10);
        const std::vector<Segment> segments = segmentsIn({probe});
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].seq, newest.seq);
        EXPECT_EQ(segments[0].data, newest.data);
        sent();
    }
}

// While input or the window size waits for its acknowledgement there is no
// keep-alive, however long: the data asks the peer. Here the peer sends
// records all along but acknowledges nothing.
TEST_F(Engine, NoKeepAliveWhileDataWaits) {
    for (const bool windowSize : {false, true}) {
        SCOPED_TRACE(windowSize ? "window size" : "input");
        engine = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailbox, kIdx, 100, 100);
        engine->reset();
        runFor(20);
        if (windowSize)
            resize(80, 24);
        else
            input("a");
        std::vector<Segment> segments;
        for (int i = 0; i < 12; ++i) {
            receive(message(5, Bytes{0, 200}));
            for (const Segment& seg : segmentsIn(runFor(5000))) segments.push_back(seg);
        }
        // The transport's request waits for the data too.
        path.proofWanted = true;
        for (const Segment& seg : segmentsIn(runFor(5000))) segments.push_back(seg);
        for (const Segment& seg : segments) EXPECT_EQ(seg.seq, 0) << "a keep-alive went out";
        EXPECT_EQ(segments.empty(), windowSize);
        EXPECT_FALSE(engine->keepAlive().outstanding());
    }
}

// A peer that answers no keep-alive (an address that only answers pings, say)
// is asked again in the rounds of a backed-off stream, and the session ends
// as timed out once the keep-alive has waited the bound: the idle bound and
// the bound after the last record. The network thread, which waits for
// nextDeadline and no longer, gets there in few rounds.
TEST_F(Engine, APeerThatAnswersNoKeepAliveEndsTheSessionAtTheIdleBoundAndTheBound) {
    LogCapture log;
    const int64_t established = ManualClock::nowNs();
    std::vector<int64_t> sendings;
    bool ok = true;
    int rounds = 0;
    for (; ok && rounds < 1000; ++rounds) {
        ok = tickAtNextDeadline();
        for (const Sent& s : sent()) {
            ASSERT_EQ(s.messages.size(), 1u);
            EXPECT_EQ(segmentsIn({s}).size(), 1u);
            sendings.push_back(ManualClock::nowNs() - established);
        }
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(engine->failure(), hv::IoResult::TimedOut);
    ASSERT_FALSE(sendings.empty());
    EXPECT_EQ(sendings.front(), kIdleNs + 1);
    EXPECT_EQ(ManualClock::nowNs() - established, sendings.front() + int64_t{30000} * 1000000 + 1);
    // The time-out's pace for 2.5 s, then doubling waits up to 2 s.
    EXPECT_LE(sendings.size(), 45u);
    EXPECT_GT(path.unansweredData, 0);
    EXPECT_LT(rounds, 100);
    EXPECT_EQ(log.count("Peer timed out: no record for 30000 ms while the keep-alive waited for acknowledgement"), 1)
        << log.text();
}

// A peer that answers every keep-alive keeps an idle session for as long as
// it lasts, at one keep-alive per idle bound; data sent later gets the whole
// bound from its sending, and once it is acknowledged nothing but the
// keep-alive is due.
TEST_F(Engine, AnIdleSessionWhosePeerAnswersItsKeepAliveLives) {
    std::vector<std::pair<int64_t, uint16_t>> answers;  // when each acknowledgement arrives
    int probes = 0;
    int64_t lastProbe = -kIdleNs;
    auto step = [&]() -> bool {
        std::optional<hv::Deadline> wake = engine->nextDeadline();
        if (!answers.empty()) wake = wake ? std::min(*wake, answers.front().first) : answers.front().first;
        if (!wake) return false;
        if (*wake > ManualClock::nowNs()) ManualClock::advanceNs(*wake - ManualClock::nowNs());
        while (!answers.empty() && answers.front().first <= ManualClock::nowNs()) {
            receive(message(7, le16(answers.front().second)));
            answers.erase(answers.begin());
        }
        if (!engine->tick(path)) return false;
        for (const Sent& s : sent()) {
            for (const Segment& seg : segmentsIn({s})) {
                ++probes;
                EXPECT_GE(ManualClock::nowNs() - lastProbe, kIdleNs);
                lastProbe = ManualClock::nowNs();
                answers.emplace_back(ManualClock::nowNs() + 20000000, seg.seq);
            }
        }
        return true;
    };
    const int64_t start = ManualClock::nowNs();
    while (ManualClock::nowNs() - start < int64_t{600000} * 1000000) ASSERT_TRUE(step());
    EXPECT_GE(probes, 58);
    EXPECT_LE(probes, 60);

    input("late");
    const Sent late = next();
    ASSERT_EQ(segmentsIn({late}).size(), 1u);
    EXPECT_EQ(segmentsIn({late})[0].seq, 0);
    runFor(29990);
    EXPECT_TRUE(engine->tick(path));
    receive(message(7, le16(0)));
    const int64_t lastRecord = ManualClock::nowNs();
    runFor(5);
    EXPECT_EQ(engine->waitingSince(), std::nullopt);
    EXPECT_EQ(engine->nextDeadline(), hv::passedAt(lastRecord + kIdleNs));
}

// The transport asks for the peer at once (the paths it vouched for went
// quiet): the keep-alive goes with the next batch, and one under way goes
// out again at once.
TEST_F(Engine, TheTransportsRequestSendsTheKeepAliveAtOnce) {
    receive(message(5, Bytes{0, 9}));
    const int64_t lastRecord = ManualClock::nowNs();
    runFor(3000);
    EXPECT_EQ(engine->nextDeadline(), hv::passedAt(lastRecord + kIdleNs));
    path.proofWanted = true;
    EXPECT_TRUE(engine->tick(path));
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].datagram, datagram(0, 0, 0, message(6, segment(0xFFFF, Bytes{0}))));
    runFor(50);
    path.proofWanted = true;
    EXPECT_TRUE(engine->tick(path));
    EXPECT_EQ(segmentsIn(sent()).size(), 1u);
    EXPECT_TRUE(engine->keepAlive().outstanding());
}

// A record that asks the peer for an answer may go to every address the
// peer may be on, so the engine marks exactly those: the keep-alive, a round
// of resends to a peer that has answered nothing for a time-out, and a
// window size sent again. New input, acknowledgements, the first window
// size and segments resent while the peer acknowledges others do not ask.
TEST_F(Engine, OnlyRecordsThatAskThePeerForAnAnswerAreMarkedSo) {
    auto has = [](const Sent& s, uint8_t type) {
        return std::any_of(s.messages.begin(), s.messages.end(), [&](const Message& m) { return m.type == type; });
    };
    // The first window size and new input.
    resize(80, 24);
    input("a");
    const Sent first = next();
    ASSERT_TRUE(has(first, 4) && has(first, 6));
    EXPECT_FALSE(first.asks);
    // The segment is acknowledged, the size is not; the peer's output is
    // acknowledged. The size goes again at 250 ms: that datagram asks, the
    // acknowledgements alone do not.
    receive(message(7, le16(0)));
    receive(message(6, segment(0, "o")));
    int syns = 0;
    for (const Sent& s : runFor(300)) {
        EXPECT_EQ(s.asks, has(s, 4)) << "at " << s.atMs << " ms";
        if (has(s, 4)) ++syns;
    }
    EXPECT_EQ(syns, 1);
    receive(message(5, Bytes{0, first.messages[0].payload[1]}));
    runFor(10);

    // Two datagrams of input; the peer acknowledges only the second's
    // segments. The first's go out again without asking: the peer answers.
    const Bytes big = pattern(1500, 3);
    input(big);
    std::vector<Sent> out = runFor(20);
    ASSERT_GE(out.size(), 2u);
    for (const Sent& s : out) EXPECT_FALSE(s.asks);
    const std::vector<Segment> firstSegments = segmentsIn({out[0]});
    Bytes acks;
    for (const Segment& seg : segmentsIn({out.begin() + 1, out.end()})) acks = cat({acks, le16(seg.seq)});
    receive(message(7, acks));
    out = runFor(150);
    ASSERT_FALSE(segmentsIn(out).empty());
    EXPECT_EQ(segmentsIn(out).front().seq, firstSegments.front().seq);
    for (const Sent& s : out) EXPECT_FALSE(s.asks) << "at " << s.atMs << " ms";
    Bytes rest;
    for (const Segment& seg : firstSegments) rest = cat({rest, le16(seg.seq)});
    receive(message(7, rest));
    runFor(10);

    // Input the peer leaves unanswered: the first sending does not ask,
    // each round after a time-out does.
    input("b");
    out = runFor(3000);
    ASSERT_GE(out.size(), 4u);
    EXPECT_FALSE(out[0].asks);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_TRUE(out[i].asks) << "round " << i;
        EXPECT_EQ(segmentsIn({out[i]}).size(), 1u);
    }
    receive(message(7, le16(segmentsIn({out[0]})[0].seq)));
    runFor(10);

    // Idle: the keep-alive asks, its rounds too, and so does the one the
    // transport asks for.
    out = runFor(static_cast<int>(hv::KeepAliveProbe::kIdleMs) + 500);
    ASSERT_GE(out.size(), 2u);
    for (const Sent& s : out) EXPECT_TRUE(s.asks) << "at " << s.atMs << " ms";
    receive(message(7, le16(segmentsIn({out[0]})[0].seq)));
    runFor(10);
    path.proofWanted = true;
    out = runFor(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].asks);
}

// The path refuses every write until the sender gives up a batch that
// acknowledgements alone fill; one byte typed meanwhile waits behind it. Run
// as the network thread runs it, by the engine's own deadlines and nothing
// else, the byte goes out as soon as writes are accepted again: the engine
// must name a deadline while anything of its own waits to go out.
TEST_F(Engine, InputBehindARefusedBatchOfAcknowledgementsGoesOutOnTheEnginesOwnDeadlines) {
    runFor(10);
    const int64_t start = ManualClock::nowNs();
    path.writeResult = hv::IoResult::WouldBlock;
    // 600 segments of the peer's output: more acknowledgements than one
    // datagram holds.
    for (uint16_t first = 0; first < 600; first += 100) {
        Bytes segments;
        for (uint16_t seq = first; seq < first + 100; ++seq) segments = cat({segments, segment(seq, "o")});
        receive(message(6, segments));
    }
    input("x");
    bool accepting = false;
    int64_t typedOutAt = -1;
    // The arrivals and the typing wake the thread; then only the engine's
    // deadlines do.
    for (int round = 0; round < 100 && typedOutAt < 0; ++round) {
        if (round > 0) {
            const std::optional<hv::Deadline> wake = engine->nextDeadline();
            ASSERT_TRUE(wake) << "no deadline with input waiting, "
                              << (ManualClock::nowNs() - start) / 1000000 << " ms after it was typed";
            if (*wake > ManualClock::nowNs()) ManualClock::advanceNs(*wake - ManualClock::nowNs());
        }
        ASSERT_TRUE(engine->tick(path));
        // Once the first batch has been given up, the path takes datagrams
        // again.
        if (!accepting && !engine->sender().inProgress()) {
            accepting = true;
            path.writeResult.reset();
        }
        for (const Sent& s : sent())
            for (const Segment& seg : segmentsIn({s}))
                if (seg.data == text("x")) typedOutAt = ManualClock::nowNs() - start;
    }
    ASSERT_TRUE(accepting);
    ASSERT_GE(typedOutAt, 0) << "the typed byte never went out";
    // The sender's 100 ms of grace for the refused batch, and a few ms of
    // refused writes on the manual clock.
    EXPECT_LE(typedOutAt, int64_t{130} * 1000000);
}

TEST_F(Engine, TheResendTimeFollowsThePathsTimeoutButNeverFallsBelow100Ms) {
    runFor(20);  // past the pacer's first gap: segments leave as they are made
    for (const int32_t rto : {0, 40, 100, 350}) {
        SCOPED_TRACE(rto);
        engine->reset();
        path.rtoValue = rto;
        input("z");
        const Sent first = next();
        // The engine says when the segment falls due; it goes out then.
        const int64_t expectedMs = std::max(rto, 100);
        ASSERT_EQ(engine->nextDeadline(), ManualClock::nowNs() + expectedMs * 1000000 + 1);
        const Sent again = next(1000);
        EXPECT_EQ(again.atMs - first.atMs, expectedMs + 1);
        ASSERT_EQ(segmentsIn({again}).size(), 1u);
        receive(message(7, le16(0)));
        runFor(20);
        peerMessages = 0;
    }
}

TEST_F(Engine, SegmentsArrivingTwoZeroOneAreDeliveredInOrderAndEachAcknowledged) {
    receive(message(6, segment(2, "c")));
    engine->tick(path);
    EXPECT_EQ(engine->inbound().pendingCount(), 1u);
    receive(message(6, segment(0, "a")));
    receive(message(6, segment(1, "b")));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 3));
    EXPECT_EQ(collector.output(kIdx), text("abc"));
    EXPECT_EQ(collector.eventLengths(kIdx), (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(engine->inbound().pendingCount(), 0u);
    EXPECT_EQ(acksIn(runFor(100)), (std::vector<uint16_t>{2, 0, 1}));
}

TEST_F(Engine, RepeatedAndOldSegmentsAreAcknowledgedAgainButNotDelivered) {
    receive(message(6, cat({segment(0, "a"), segment(0, "a")})));
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{0}));
    receive(message(6, segment(1, "b")));
    receive(message(6, segment(0, "a")));  // at or before lastDelivered
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{1, 0}));
    receive(message(6, segment(1, "X")));  // repeated with other bytes
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{1}));
    receive(message(6, segment(2, "c")));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 3));
    EXPECT_EQ(collector.output(kIdx), text("abc"));
}

// A caller whose backlog fills up: new segments are neither kept nor
// acknowledged, so that the peer sends them again; what was delivered or is
// held already is acknowledged as ever. Once there is room the segments the
// peer sends again are taken and delivered in order.
TEST_F(Engine, WhileTheCallersBacklogIsFullNewSegmentsAreLeftToThePeer) {
    struct Backlog : hv::VtDataSink {
        void postVtData(int32_t idx, std::span<const uint8_t> data) override {
            EXPECT_EQ(idx, kIdx);
            out.insert(out.end(), data.begin(), data.end());
        }
        size_t vtDataRoom(int32_t idx) override {
            EXPECT_EQ(idx, kIdx);
            return full ? 0 : SIZE_MAX;
        }
        bool full = false;
        Bytes out;
    } backlog;
    engine = std::make_unique<hv::StreamEngine>(&backlog, &mailbox, kIdx, 100, 100);
    engine->reset();

    receive(message(6, cat({segment(0, "a"), segment(2, "c")})));  // 2 waits for 1
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(backlog.out, text("a"));

    backlog.full = true;
    receive(message(6, cat({segment(1, "b"), segment(3, "d"), segment(0, "a"), segment(2, "c")})));
    drain();
    // Only the delivered and the held segment are acknowledged again.
    EXPECT_EQ(acksIn(runFor(250)), (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(backlog.out, text("a"));
    EXPECT_EQ(engine->inbound().pendingCount(), 1u);
    EXPECT_EQ(engine->inbound().lastDelivered(), 0);

    backlog.full = false;
    receive(message(6, cat({segment(3, "d"), segment(1, "b")})));
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{3, 1}));
    EXPECT_EQ(backlog.out, text("abcd"));
    EXPECT_EQ(engine->inbound().pendingCount(), 0u);
}

// A segment reaches the caller together with every segment before it, so
// one that lies beyond the caller's room is left to the peer even while
// there is room for it alone; the one that fills the gap is taken.
TEST_F(Engine, SegmentsBeyondTheCallersRoomAreLeftToThePeer) {
    struct Backlog : hv::VtDataSink {
        void postVtData(int32_t, std::span<const uint8_t> data) override {
            out.insert(out.end(), data.begin(), data.end());
        }
        size_t vtDataRoom(int32_t) override { return out.size() < 3 ? 3 - out.size() : 0; }
        Bytes out;
    } backlog;
    engine = std::make_unique<hv::StreamEngine>(&backlog, &mailbox, kIdx, 100, 100);
    engine->reset();

    for (uint16_t seq = 1; seq <= 3; ++seq) receive(message(6, segment(seq, Bytes{static_cast<uint8_t>('a' + seq)})));
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(engine->inbound().pendingCount(), 2u);

    receive(message(6, segment(0, "a")));
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{0}));
    EXPECT_EQ(backlog.out, text("abc"));

    receive(message(6, segment(3, "d")));  // no room at all
    drain();
    EXPECT_TRUE(acksIn(runFor(50)).empty());
    backlog.out.clear();
    receive(message(6, segment(3, "d")));
    drain();
    EXPECT_EQ(acksIn(runFor(50)), (std::vector<uint16_t>{3}));
    EXPECT_EQ(backlog.out, text("d"));
}

TEST_F(Engine, IncomingSequenceNumbersWrapAfter65535) {
    // 65,536 one-byte segments, 400 per message.
    for (uint32_t first = 0; first < 65536; first += 400) {
        Bytes payload;
        for (uint32_t seq = first; seq < std::min<uint32_t>(first + 400, 65536); ++seq)
            payload = cat({payload, segment(static_cast<uint16_t>(seq), Bytes{static_cast<uint8_t>(seq)})});
        receive(message(6, payload));
        drain();
        // Delivered before the next message comes: the backlog of one-byte
        // events stays far below the dispatcher's bound.
        ASSERT_TRUE(collector.waitForOutput(kIdx, std::min<uint32_t>(first + 400, 65536)));
    }
    EXPECT_EQ(engine->inbound().lastDelivered(), 65535);
    receive(message(6, segment(1, "2")));   // after 65,535 come 0 and 1
    receive(message(6, segment(65000, "!")));  // long delivered
    receive(message(6, segment(0, "1")));
    drain();
    EXPECT_EQ(engine->inbound().lastDelivered(), 1);
    ASSERT_TRUE(collector.waitForOutput(kIdx, 65538));
    const Bytes out = collector.output(kIdx);
    ASSERT_EQ(out.size(), 65538u);
    for (uint32_t seq = 0; seq < 65536; ++seq) ASSERT_EQ(out[seq], static_cast<uint8_t>(seq)) << seq;
    EXPECT_EQ(slice(out, 65536, 65538), text("12"));
}

TEST_F(Engine, OutgoingSequenceNumbersWrapAfter65535) {
    // Acknowledge every segment as it is sent until the numbers wrap.
    const Bytes chunk = pattern(255 * 40);
    uint32_t acked = 0;
    Bytes delivered;
    for (int round = 0; round < 100000 && acked < 65536 + 100; ++round) {
        if (engine->outbound().unsentBytes() == 0) input(chunk);
        for (const Sent& s : runFor(1)) {
            Bytes acks;
            for (const Segment& seg : segmentsIn({s})) {
                EXPECT_EQ(seg.seq, static_cast<uint16_t>(acked));
                ++acked;
                acks = cat({acks, le16(seg.seq)});
            }
            if (!acks.empty()) receive(message(7, acks));
        }
    }
    EXPECT_GE(acked, 65536u + 100u);
    EXPECT_EQ(engine->outbound().unacknowledged() <= 40u, true);
}

TEST_F(Engine, MalformedInputIsLoggedAndSkipped) {
    struct Case {
        const char* name;
        Bytes datagramBytes;  // empty: use msg
        Bytes msg;
        const char* line;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"datagram shorter than its header", Bytes{0, 0, 0}, {}, nullptr},
        {"offset too large", datagram(200, 0, 0x1000001, Bytes{6, 1, 0, 0, 0, 0}), {}, "Could not sanitize DatagramHeader offset: 16777217"},
        {"command type 11", {}, message(11, Bytes{1}), "Could not sanitize Command: 11"},
        {"Syn from the peer", {}, message(4, Bytes{0, 0, 80, 0, 24, 0}), "Malformed header"},
        {"type 0", {}, message(0, Bytes{1}), "Malformed header"},
        {"type 9", {}, message(9, Bytes{1}), "Malformed header"},
        {"segment header cut short", {}, message(6, Bytes{0, 0}), "Malformed Syn Stream"},
        {"segment bytes past the end", {}, message(6, Bytes{0, 0, 4, 'a', 'b'}), "Malformed Syn Stream"},
        {"second segment past the end", {}, message(6, cat({segment(0, "a"), Bytes{1, 0, 9}})), "Malformed Syn Stream"},
        {"odd acknowledgement length", {}, message(7, Bytes{1, 0, 2}), "Malformed SynStreamAck"},
        {"odd SynAck length", {}, message(5, Bytes{0}), "Malformed SynAck"},
        {"Batch inside a Batch", {}, message(8, message(8, message(7, le16(0)))), "Malformed header"},
        {"sub-message past the batch", {}, message(8, cat({message(7, le16(0)), Bytes{7, 50, 0, 0, 0, 1}})), "Malformed Batch"},
        {"sub-message header cut short", {}, message(8, cat({message(7, le16(0)), Bytes{7, 1}})), "Malformed Batch"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        if (!c.datagramBytes.empty())
            path.inject(c.datagramBytes);
        else
            receive(c.msg);
        EXPECT_TRUE(engine->tick(path)) << c.name;
        if (c.line == nullptr)
            EXPECT_EQ(log.text(), "") << c.name;
        else
            EXPECT_EQ(log.count(c.line), 1) << c.name << "\n" << log.text();
    }
    EXPECT_EQ(engine->inbound().pendingCount(), 0u);
    receive(message(6, segment(0, "ok")));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 2));
    EXPECT_EQ(collector.output(kIdx), text("ok"));
}

TEST_F(Engine, AnEmptyDatagramIsReadAndDropped) {
    LogCapture log;
    path.inject(Bytes{});
    EXPECT_TRUE(engine->tick(path));
    EXPECT_EQ(path.reads, 1);
    EXPECT_EQ(path.waiting(), 0u);
    EXPECT_EQ(log.text(), "");
    receive(message(6, segment(0, "ok")));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 2));
    EXPECT_EQ(collector.output(kIdx), text("ok"));
}

TEST_F(Engine, BatchOverrunStillActsOnTheWholeSubMessagesBeforeIt) {
    LogCapture log;
    receive(message(8, cat({message(6, segment(0, "a")), message(5, Bytes{0, 0}), Bytes{6, 200, 0, 0, 0, 0, 0}})));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 1));
    EXPECT_EQ(collector.output(kIdx), text("a"));
    EXPECT_EQ(log.count("Malformed Batch"), 1);
}

// An idle engine waits for nothing but its next keep-alive, the idle bound
// after the last record (or the session's start).
TEST_F(Engine, AnIdleEngineWaitsForItsNextKeepAlive) {
    const int64_t established = ManualClock::nowNs();
    EXPECT_TRUE(engine->tick(path));
    EXPECT_EQ(engine->nextDeadline(), hv::passedAt(established + kIdleNs));
    receive(message(5, Bytes{0, 0}));  // read, but nothing to answer
    EXPECT_TRUE(engine->tick(path));
    EXPECT_EQ(engine->nextDeadline(), hv::passedAt(established + kIdleNs));
    input("a");
    EXPECT_TRUE(engine->tick(path));  // a message waits for the pacer's slot
    EXPECT_EQ(engine->nextDeadline(), engine->sender().pacer().nextSendAt());
}

TEST_F(Engine, RelayedPathsGetTheRelayedMaximumRate) {
    hv::StreamEngine mixed(collector.dispatcher(), &mailbox, kIdx, 10, 100);
    EXPECT_EQ(mixed.sender().pacer().maxRateMbps(), 100);  // the direct rate first
    struct Case {
        uint8_t origin;
        int32_t max;
    };
    for (const Case c : {Case{0, 10}, Case{1, 10}, Case{2, 100}, Case{3, 100}, Case{5, 100}, Case{1, 10}}) {
        path.originValue = c.origin;
        mixed.tick(path);
        EXPECT_EQ(mixed.sender().pacer().maxRateMbps(), c.max) << int(c.origin);
        EXPECT_EQ(mixed.sender().pacer().maxRateBps(), static_cast<uint64_t>(c.max) * 125000u);
    }
}

TEST_F(Engine, FatalReadEndsTheSession) {
    for (hv::IoResult r : {hv::IoResult::Closed, hv::IoResult::Error, hv::IoResult::TimedOut, hv::IoResult::MessageTooLong}) {
        path.readResult = r;
        EXPECT_FALSE(engine->tick(path)) << static_cast<int>(r);
    }
    path.readResult = hv::IoResult::WouldBlock;
    EXPECT_TRUE(engine->tick(path));
}

TEST_F(Engine, FatalWriteEndsTheSessionABlockedOneDropsOnlyTheDatagram) {
    input("abc");
    path.writeResult = hv::IoResult::WouldBlock;
    bool sawFalse = false;
    for (int i = 0; i < 50; ++i) {
        if (!engine->tick(path)) sawFalse = true;
        ManualClock::advanceMs(1);
    }
    EXPECT_FALSE(sawFalse);
    EXPECT_GT(path.writeAttempts, 0);
    path.writeResult.reset();
    // The segments come again with the next resend.
    std::vector<Segment> segs = segmentsIn(runFor(200));
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].seq, 0);
    EXPECT_EQ(segs[0].data, text("abc"));

    input("d");
    path.writeResult = hv::IoResult::Error;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !engine->tick(path);
        ManualClock::advanceMs(1);
    }
    EXPECT_TRUE(ended);
}

TEST_F(Engine, ResetStartsBothStreamsAfresh) {
    input("abc");
    next();
    receive(message(6, segment(0, "x")));
    receive(message(6, segment(5, "y")));
    drain();
    runFor(20);
    resize(10, 10);
    input("left over");
    path.writeResult = hv::IoResult::WouldBlock;
    engine->tick(path);  // taken from the mailbox, never sent
    path.writeResult.reset();
    engine->reset();
    EXPECT_EQ(engine->outbound().nextSeq(), 0);
    EXPECT_EQ(engine->outbound().unacknowledged(), 0u);
    EXPECT_EQ(engine->outbound().unsentBytes(), 0u);
    EXPECT_EQ(engine->inbound().lastDelivered(), 0xFFFF);
    EXPECT_EQ(engine->inbound().pendingCount(), 0u);
    EXPECT_EQ(engine->inbound().waitingAcks(), 0u);
    EXPECT_FALSE(engine->command().pending());

    // Input left in the mailbox before the session was established goes
    // out first, from seq 0, in message 0 of generation 0.
    input("new");
    const Sent s = next(2000);
    EXPECT_EQ(s.datagram, datagram(0, 0, 0, message(6, segment(0, "new"))));
    // The peer starts at seq 0 and message 0 again too.
    peerMessages = 0;
    receive(message(6, segment(0, "z")));
    drain();
    ASSERT_TRUE(collector.waitForOutput(kIdx, 2));
    EXPECT_EQ(collector.output(kIdx), text("xz"));
}

TEST_F(Engine, LargeInputTravelsInMessagesOfOneDatagramEach) {
    // Nobody acknowledges here: the path's time-out lies beyond the test.
    path.rtoValue = 60000;
    const Bytes bytes = pattern(200000, 3);
    input(bytes);
    std::vector<Sent> out = runFor(1);
    for (int i = 0; i < 20000 && engine->outbound().unsentBytes() > 0; ++i)
        for (Sent& s : runFor(1)) out.push_back(std::move(s));
    ASSERT_EQ(engine->outbound().unsentBytes(), 0u);
    for (Sent& s : runFor(20)) out.push_back(std::move(s));  // the last batch built
    Bytes joined;
    uint16_t expectedSeq = 0;
    for (const Sent& s : out) {
        EXPECT_LE(s.datagram.size(), path.payloadMtuValue);
        EXPECT_EQ(splitDatagram(s.datagram).offset, 0u);
        for (const Segment& seg : segmentsIn({s})) {
            ASSERT_EQ(seg.seq, expectedSeq);
            ++expectedSeq;
            joined = cat({joined, seg.data});
        }
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(path.oversized, 0);
    // Most datagrams are nearly full.
    EXPECT_LT(out.size(), bytes.size() / 900 + 5);
}

TEST_F(Engine, UnacknowledgedSegmentsInFlightAreBounded) {
    // Nobody acknowledges here: the path's time-out lies beyond the test,
    // and the peer's other records (acknowledgements of nothing sent) keep
    // the session.
    path.rtoValue = 60000;
    input(pattern(5000000, 1));
    for (int i = 0; i < 120000 && engine->outbound().nextSeq() < hv::OutboundStream::kMaxInFlight; ++i) {
        if (i % 10000 == 0) receive(message(7, le16(0x8000)));
        engine->tick(path);
        ManualClock::advanceMs(1);
    }
    runFor(300);
    EXPECT_EQ(engine->outbound().nextSeq(), hv::OutboundStream::kMaxInFlight);
    EXPECT_EQ(engine->outbound().unacknowledged(), hv::OutboundStream::kMaxInFlight);
    EXPECT_GT(engine->outbound().unsentBytes(), 0u);
    // Acknowledging the ten oldest lets ten more go.
    Bytes acks;
    for (uint16_t seq = 0; seq < 10; ++seq) acks = cat({acks, le16(seq)});
    receive(message(7, acks));
    for (int i = 0; i < 200000 && engine->outbound().nextSeq() == hv::OutboundStream::kMaxInFlight; ++i) {
        engine->tick(path);
        ManualClock::advanceMs(1);
    }
    runFor(300);
    EXPECT_EQ(engine->outbound().nextSeq(), hv::OutboundStream::kMaxInFlight + 10);
}

}  // namespace
