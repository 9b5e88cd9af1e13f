// Two stream engines talking through an in-memory datagram path with loss,
// reordering and duplication, all timed on a manual clock, so a run is the
// same every time whatever the machine's load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <span>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "memory_datagram_link.h"
#include "stream/stream_engine.h"
#include "stream/vt_mailbox.h"
#include "stream_test_wire.h"
#include "vt_output_collector.h"

namespace {

using hvtest::LinkConditions;
using hvtest::ManualClock;
using hvtest::MemoryDatagramEnd;
using hvtest::MemoryDatagramLink;
using hvtest::VtOutputCollector;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

void putInput(hv::VtMailbox& mailbox, const uint8_t* data, size_t n) {
    mailbox.appendInput(std::span<const uint8_t>(data, n));
}

class TwoEngines : public ::testing::Test {
protected:
    ManualClock clock;
    VtOutputCollector collector;
    hv::VtMailbox mailboxA, mailboxB;
    std::unique_ptr<MemoryDatagramLink> link;
    std::unique_ptr<hv::StreamEngine> a, b;

    void connect(LinkConditions aToB, LinkConditions bToA) {
        link = std::make_unique<MemoryDatagramLink>(aToB, bToA);
        for (MemoryDatagramEnd* end : {&link->a, &link->b}) {
            end->mtuValue = 1472;
            end->payloadMtuValue = 1435;
            end->rttValue = 10;
        }
        a = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailboxA, 0, 100, 100);
        b = std::make_unique<hv::StreamEngine>(collector.dispatcher(), &mailboxB, 1, 100, 100);
        a->reset();
        b->reset();
    }

    // Ticks both engines every 100 us of manual time until done(), the time
    // limit or a failure; answers the manual seconds that passed. The time
    // waits for the dispatcher, so that a starved dispatcher thread cannot
    // hold a receiver back for manual seconds.
    template <typename Done>
    double run(Done done, double limitSeconds) {
        const int64_t start = ManualClock::nowNs();
        for (int64_t step = 0;; ++step) {
            if (!a->tick(link->a) || !b->tick(link->b)) {
                ADD_FAILURE() << "an engine ended its session";
                break;
            }
            if (!collector.waitForRoom(0) || !collector.waitForRoom(1)) {
                ADD_FAILURE() << "the dispatcher took nothing for 30 s";
                break;
            }
            ManualClock::advanceUs(100);
            if (step % 1000 == 0) {
                if (done()) break;
                if (ManualClock::nowNs() - start > static_cast<int64_t>(limitSeconds * 1e9)) break;
            }
        }
        return static_cast<double>(ManualClock::nowNs() - start) / 1e9;
    }

    // Everything given to sender has been acknowledged by receiver, which
    // delivers in the same tick: a test of engine state alone, not of when
    // the dispatcher's thread gets round to the callbacks.
    static bool allAcknowledged(hv::VtMailbox& mailbox, const hv::StreamEngine& sender,
                                const hv::StreamEngine& receiver) {
        if (mailbox.length() > 0) return false;
        return sender.outbound().unsentBytes() == 0 && sender.outbound().unacknowledged() == 0 &&
               receiver.inbound().pendingCount() == 0;
    }

    // The stream segments in what end wrote from its datagram from on.
    static std::vector<hvtest::wire::Segment> segmentsWritten(const MemoryDatagramEnd& end, size_t from) {
        std::vector<hvtest::wire::Segment> out;
        for (size_t i = from; i < end.written.size(); ++i)
            for (const hvtest::wire::Message& m : hvtest::wire::messagesOf(end.written[i]))
                if (m.type == 6)
                    for (hvtest::wire::Segment& seg : hvtest::wire::segmentsOf(m.payload)) out.push_back(std::move(seg));
        return out;
    }

    void expectOneDatagramPerMessage(const MemoryDatagramEnd& end) {
        EXPECT_EQ(end.oversized, 0);
        for (const Bytes& d : end.written) {
            ASSERT_GE(d.size(), 11u);
            ASSERT_LE(d.size(), end.payloadMtuValue);
            const uint32_t offset = hvtest::wire::rd32(&d[2]);
            const uint32_t payloadSize = hvtest::wire::rd32(&d[7]);
            ASSERT_EQ(offset, 0u);
            ASSERT_EQ(payloadSize + 11, d.size());
        }
    }
};

TEST_F(TwoEngines, OneMegabyteEachWayArrivesIntactUnderLossReorderingAndDuplication) {
    LinkConditions conditions;
    conditions.loss = 0.05;
    conditions.reorder = 0.10;
    conditions.duplicate = 0.02;
    conditions.delayUs = 5000;
    conditions.reorderExtraUs = 15000;
    LinkConditions back = conditions;
    conditions.seed = 11;
    back.seed = 23;
    connect(conditions, back);

    const Bytes toB = pattern(1 << 20, 1);
    const Bytes toA = pattern(1 << 20, 2);
    putInput(mailboxA, toB.data(), toB.size());
    putInput(mailboxB, toA.data(), toA.size());

    const double seconds = run([&] { return allAcknowledged(mailboxA, *a, *b) && allAcknowledged(mailboxB, *b, *a); }, 300);
    ASSERT_TRUE(collector.waitForOutput(1, toB.size()));
    ASSERT_TRUE(collector.waitForOutput(0, toA.size()));
    EXPECT_TRUE(collector.output(1) == toB) << "A to B differs";
    EXPECT_TRUE(collector.output(0) == toA) << "B to A differs";
    EXPECT_LT(seconds, 60.0);
    expectOneDatagramPerMessage(link->a);
    expectOneDatagramPerMessage(link->b);
    for (const MemoryDatagramEnd* end : {&link->a, &link->b}) {
        EXPECT_GT(end->dropped, 20);
        EXPECT_GT(end->delayed, 40);
        EXPECT_GT(end->duplicated, 5);
    }
    std::printf("manual seconds: %.2f, datagrams A %zu B %zu\n", seconds, link->a.written.size(), link->b.written.size());
}

TEST_F(TwoEngines, InputWrittenFromAnotherThreadWhileTheEnginesRun) {
    LinkConditions conditions;
    conditions.loss = 0.02;
    conditions.reorder = 0.05;
    conditions.seed = 5;
    connect(conditions, conditions);

    const Bytes toB = pattern(256 * 1024, 3);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        size_t at = 0;
        for (size_t chunk = 1; at < toB.size(); chunk = chunk * 7 % 4093 + 1) {
            const size_t n = std::min(chunk, toB.size() - at);
            putInput(mailboxA, toB.data() + at, n);
            at += n;
            if (chunk % 5 == 0) std::this_thread::yield();
        }
        written = true;
    });
    // The manual clock only counts once all input is in the mailbox.
    while (!written) {
        EXPECT_TRUE(a->tick(link->a));
        EXPECT_TRUE(b->tick(link->b));
        ManualClock::advanceUs(100);
    }
    writer.join();
    EXPECT_LT(run([&] { return allAcknowledged(mailboxA, *a, *b); }, 300), 300);
    ASSERT_TRUE(collector.waitForOutput(1, toB.size()));
    EXPECT_TRUE(collector.output(1) == toB);
}

// Once A has heard nothing for the keep-alive's bound it asks B with the
// newest segment B has: B, a receiver of the library's own, acknowledges it
// and delivers nothing of it, before any input, after some, and once the
// sequence numbers have wrapped.
TEST_F(TwoEngines, AKeepAliveIsAcknowledgedAndDeliversNothing) {
    struct Case {
        const char* name;
        size_t bytes;  // of input from A to B
    };
    // More than 65,536 segments of at most 255 bytes: the numbers wrap.
    for (const Case& c : {Case{"no input", 0}, Case{"after input", 600}, Case{"across the wrap", 65540 * 255}}) {
        SCOPED_TRACE(c.name);
        collector.clear();
        LinkConditions conditions;
        conditions.delayUs = 2000;
        connect(conditions, conditions);
        const Bytes toB = pattern(c.bytes, 7);
        putInput(mailboxA, toB.data(), toB.size());
        ASSERT_LT(run([&] { return allAcknowledged(mailboxA, *a, *b); }, 300), 300);
        ASSERT_TRUE(collector.waitForOutput(1, toB.size()));
        if (c.bytes > 65536 * 255) {
            ASSERT_GT(segmentsWritten(link->a, 0).size(), 65536u);
        }

        // A alone until it writes, so that its keep-alive goes first.
        const size_t written = link->a.written.size();
        const int64_t idleUntil = ManualClock::nowNs() + int64_t{hv::KeepAliveProbe::kIdleMs + 50} * 1000000;
        while (link->a.written.size() == written && ManualClock::nowNs() < idleUntil) {
            ASSERT_TRUE(a->tick(link->a));
            ManualClock::advanceUs(100);
        }
        const std::vector<hvtest::wire::Segment> probes = segmentsWritten(link->a, written);
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].seq, static_cast<uint16_t>(a->outbound().nextSeq() - 1));
        EXPECT_TRUE(a->keepAlive().outstanding());
        run([] { return false; }, 1);
        EXPECT_FALSE(a->keepAlive().outstanding());
        EXPECT_TRUE(collector.output(1) == toB) << "B's output changed";
        EXPECT_TRUE(collector.output(0).empty()) << "A's output changed";
    }
}

}  // namespace
