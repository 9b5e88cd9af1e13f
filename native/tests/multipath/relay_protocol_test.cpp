/*
 * Checks the relay exchange that finds a reflexive address: the 32-byte request built from a
 * relay's state, the parsing of a 32-byte zero-marked reply, the jittered exponential backoff
 * between requests, and recordRelayReply, which matches a reply against the relay's outstanding
 * requests before it updates the relay's counters and the input table. A ManualClock made in each
 * test or fixture drives every timestamp, so delays and round trips come out as exact numbers. The
 * RecordReply fixture builds one request at 213 ms and lets 37 ms pass, so each of its tests
 * starts with one reply that would be accepted with a 37 ms round trip.
 */
#include "multipath/relay_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "mimo_wire.h"
#include "net/address.h"

namespace {

using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::MiMoType;
using hvtest::Bytes;
using hvtest::ManualClock;

TEST(RelayRequest, WireBytes) {
    // The clock counts nanoseconds, so multiplying by one million sets it to 0x12345678000 ms, a
    // value whose bytes are easy to pick out in the request.
    ManualClock clock(0x0000012345678000ll * 1000000);  // ms 0x12345678000
    hv::RelayState relay;
    const uint8_t key[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    hv::initRelayState(relay, key, 0);
    relay.echoSecret = 0x10;  // drawn at random; set here to show the bytes
    uint8_t request[32];
    // Filling with 0xee shows that all 32 bytes are written; any byte left untouched would still
    // read 0xee.
    std::memset(request, 0xee, sizeof request);
    int32_t length = 0;
    hv::buildRelayRequest(relay, request, length);
    ASSERT_EQ(length, 32);
    // The last eight bytes equal the clock's 0x12345678000 ms in little-endian order, except the
    // lowest byte, which reads 0x10 where the clock has 0x00: the secret set above.
    const Bytes expected = {0x00, 0x00, 0x00, 0x00,                          // marker
                            0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,  // key as given
                            0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  // reserved
                            0x10, 0x80, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00};  // time behind the secret, LE
    EXPECT_EQ(Bytes(request, request + 32), expected);
}

TEST(RelayReply, RecognisedOnlyAtExactly32BytesWithAZeroMarker) {
    // 0x1f90 is 8080, the port checked below; the last argument is the echoed time.
    Bytes reply = hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 7), 0x1f90, 0x01020304);
    reply[22] = 0x55;  // bytes that are not read
    reply[31] = 0x66;
    const auto parsed = hv::relayReplyOf(reply);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->reflexivePort, 8080);
    EXPECT_EQ(parsed->echoedTimeMs, 0x01020304u);
    EXPECT_EQ(hv::addressText(parsed->reflexiveAddress).text, std::string("::ffff:203.0.113.7"));

    // A reply one byte short, one byte long, with a non-zero marker byte, or empty, is not a reply
    // at all.
    EXPECT_FALSE(hv::relayReplyOf(std::span<const uint8_t>(reply).first(31)));
    Bytes longer = reply;
    longer.push_back(0);
    EXPECT_FALSE(hv::relayReplyOf(longer));
    // Bytes 0 to 3 are set to 1 in turn, so each of the four marker bytes is shown to be checked.
    for (int i = 0; i < 4; ++i) {
        Bytes marked = reply;
        marked[static_cast<size_t>(i)] = 1;
        EXPECT_FALSE(hv::relayReplyOf(marked)) << i;
    }
    EXPECT_FALSE(hv::relayReplyOf(std::span<const uint8_t>(reply).first(0)));
}

TEST(Backoff, DoublesWithJitterUpToTheCap) {
    struct Range {
        uint32_t n, low, high;
    };
    // Each range runs from 10·2^n to that base plus the larger of a quarter of it and 10, minus
    // one: n=3 gives 80 to 80+20−1=99, n=0 gives 10 to 10+10−1=19. From n=6 the base of 640 is
    // over the cap of 500, so the delay is exactly 500.
    const std::vector<Range> ranges = {{0, 10, 19},   {1, 20, 29},   {2, 40, 49},
                                       {3, 80, 99},   {4, 160, 199}, {5, 320, 399},
                                       {6, 500, 500}, {7, 500, 500}, {40, 500, 500}};
    for (const Range& r : ranges) {
        uint32_t lowest = UINT32_MAX;
        uint32_t highest = 0;
        // 4000 draws make it all but certain that both ends of a spread jitter range are reached.
        for (int i = 0; i < 4000; ++i) {
            const uint32_t d = hv::backoff(r.n, 500);
            lowest = std::min(lowest, d);
            highest = std::max(highest, d);
        }
        EXPECT_GE(lowest, r.low) << r.n;
        EXPECT_LE(highest, r.high) << r.n;
        if (r.low != r.high) {
            // The jitter spreads over the range rather than sitting on one value.
            EXPECT_LE(lowest, r.low + (r.high - r.low) / 4) << r.n;
            EXPECT_GE(highest, r.high - (r.high - r.low) / 4) << r.n;
        }
    }
}

TEST(Backoff, HugeExponentsAndSmallCapsGiveTheCap) {
    // 2^n overflows every integer (and a float) long before these.
    for (uint32_t n : {31u, 32u, 64u, 127u, 128u, 1000u, UINT32_MAX}) {
        // Even with the widest cap the result must be the cap itself, which would fail if the
        // power wrapped round to a small value.
        EXPECT_EQ(hv::backoff(n, 500), 500u) << n;
        EXPECT_EQ(hv::backoff(n, UINT32_MAX), UINT32_MAX) << n;
    }
    // 10·2^3 = 80 is over a cap of 50, so the cap wins; a cap of 0 forces 0.
    EXPECT_EQ(hv::backoff(3, 50), 50u);
    EXPECT_EQ(hv::backoff(1, 0), 0u);
}

TEST(Backoff, ScheduledAfterEachRequest) {
    ManualClock clock;
    hv::RelayState relay;
    for (uint32_t attempt = 1; attempt <= 7; ++attempt) {
        // Each call raises attempts by one and sets nextRequest to now plus a delay drawn for the
        // new count, so attempt 1 lands in 20..29 ms and attempts 6 and up land on the 500 ms cap.
        hv::scheduleRelayRequest(relay);
        EXPECT_EQ(relay.attempts, attempt);
        const int64_t delayMs = (relay.nextRequest - ManualClock::nowNs()) / 1000000;
        const int64_t low = attempt >= 6 ? 500 : 10 << attempt;
        // The same bound as in the range table: the jitter is a quarter of the base, but at least
        // 10 ms.
        const int64_t high = attempt >= 6 ? 500 : low + std::max<int64_t>(low / 4, 10) - 1;
        EXPECT_GE(delayMs, low) << attempt;
        EXPECT_LE(delayMs, high) << attempt;
    }
}

class RecordReply : public testing::Test {
protected:
    void SetUp() override {
        hv::toSockaddrIn6(hvtest::mappedIpv4(198, 51, 100, 7).data(), htons(3478), relay.address);
        relay.type = MiMoType::Relay;
        relay.origin = MiMoOrigin::TlsTunnel;
        // Only the first key byte is set, and the recorded apiKey comes out as 1.
        const uint8_t key[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        hv::initRelayState(relay.relay, key, 0);
        // The table has to be resolving for a reply to be recorded; recorded() checks that it
        // still is.
        inputs.startResolving();
        // A request went out 213 ms after the relay was made; the reply
        // comes 37 ms later.
        ManualClock::advanceMs(213);
        uint8_t request[32];
        int32_t length = 0;
        hv::buildRelayRequest(relay.relay, request, length);
        // requestEcho reads, from the built request's bytes, the value a reply has to echo back.
        sentAt = hvtest::requestEcho(Bytes(request, request + 32));
        ManualClock::advanceMs(37);
    }

    // True means the datagram was taken as a relay reply, whether or not it matched a request.
    bool offer(const Bytes& datagram) { return hv::recordRelayReply(relay, inputs, datagram); }

    // The records kept so far; the table is still resolving.
    size_t recorded() {
        EXPECT_TRUE(inputs.resolving());
        return inputs.records().size();
    }

    ManualClock clock;
    MiMoOutput relay;
    hv::RelayInputTable inputs;
    uint32_t sentAt = 0;  // low 32 bits of the request's stamp
};

TEST_F(RecordReply, FirstReplyRecordsTheInputLaterOnesAreOnlyCounted) {
    // Not the bare clock: the round trip is taken off the secret.
    ASSERT_NE(sentAt, static_cast<uint32_t>(ManualClock::nowMs()) - 37);
    hvtest::LogCapture capture;
    // 0x1f90 is port 8080.
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(203, 0, 113, 50), 0x1f90, sentAt)));
    const std::string log = capture.take();

    // 37 ms is the gap between the request at 213 ms and the reply at 250 ms; the log's "after 250
    // ms" counts from the fixture's start, when the relay state was made.
    EXPECT_EQ(relay.relay.replyCount, 1);
    EXPECT_EQ(relay.relay.rtt[0], 37);
    EXPECT_EQ(relay.relay.lastReplyMs, ManualClock::nowMs());
    // Only the 32 reply bytes are counted.
    EXPECT_EQ(relay.relay.bytesReceived, 32u);
    EXPECT_EQ(recorded(), 1u);
    const hv::RelayInput& input = inputs.records()[0];
    EXPECT_EQ(input.origin, MiMoOrigin::TlsTunnel);
    EXPECT_EQ(hv::addressText(input.relayAddress).text, std::string("::ffff:198.51.100.7"));
    EXPECT_EQ(input.relayPort, 3478);
    EXPECT_EQ(input.apiKey, 1u);
    EXPECT_EQ(hv::addressText(input.reflexiveAddress).text, std::string("::ffff:203.0.113.50"));
    EXPECT_EQ(input.reflexivePort, 8080);
    EXPECT_EQ(input.rtt, 37);
    EXPECT_NE(log.find(" Resolved reflexive address [::ffff:203.0.113.50]:8080 from "
                       "[::ffff:198.51.100.7]:3478 (tls_tunnel) with rtt: 37 after 250 ms\n"),
              std::string::npos)
        << log;

    // A second reply to the same request 100 ms later: the byte count grows to 64, but rtt[1]
    // stays 0 and the existing record, read through the same reference, keeps port 8080.
    ManualClock::advanceMs(100);
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 1, sentAt)));
    EXPECT_EQ(relay.relay.bytesReceived, 64u);
    EXPECT_EQ(relay.relay.rtt[0], 37);
    EXPECT_EQ(relay.relay.rtt[1], 0);
    EXPECT_EQ(recorded(), 1u);
    EXPECT_EQ(input.reflexivePort, 8080);
}

TEST_F(RecordReply, OtherDatagramsAreNotReplies) {
    // Only the first marker byte is changed, to 0x16, so the datagram fails on its marker alone.
    Bytes dtlsLike = hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 1, 0);
    dtlsLike[0] = 0x16;
    EXPECT_FALSE(offer(dtlsLike));
    // 31 and 33 zero bytes fail on length alone; false means none of these was taken as a reply.
    EXPECT_FALSE(offer(Bytes(31, 0)));
    EXPECT_FALSE(offer(Bytes(33, 0)));
    EXPECT_FALSE(offer(Bytes(1, 0)));
    EXPECT_EQ(relay.relay.replyCount, 0);
    EXPECT_EQ(relay.relay.bytesReceived, 0u);
    EXPECT_EQ(recorded(), 0u);
}

TEST_F(RecordReply, AReplyThatEchoesNoRequestOfThisRelayIsIgnored) {
    // Anyone can send 32 zero-marked bytes from the relay's address (or
    // forge it): only the echo of a request sent to this relay counts.
    hv::RelayState other;
    uint8_t request[32];
    int32_t length = 0;
    ManualClock::advanceMs(1);
    hv::buildRelayRequest(other, request, length);  // another relay's request
    // The fixture's request left 37 ms and then another 1 ms before now, hence 38.
    const uint32_t bareClock = static_cast<uint32_t>(ManualClock::nowMs()) - 38;  // when the request left
    // The candidates are zero, the neighbours of the real echo, the raw clock at sending, the
    // current clock and all ones; none of them matches an outstanding request of this relay.
    for (const uint32_t echoed : {uint32_t{0}, sentAt + 1, sentAt - 1, bareClock,
                                  static_cast<uint32_t>(ManualClock::nowMs()), uint32_t{0xffffffff}}) {
        EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(6, 6, 6, 6), 666, echoed)))
            << echoed;  // consumed: a zero-marked datagram is never DTLS
    }
    EXPECT_EQ(relay.relay.replyCount, 0);
    EXPECT_EQ(relay.relay.bytesReceived, 0u);
    EXPECT_EQ(recorded(), 0u);
    // The real reply is still taken afterwards.
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 9, sentAt)));
    EXPECT_EQ(relay.relay.replyCount, 1);
    EXPECT_EQ(recorded(), 1u);
    EXPECT_EQ(inputs.records()[0].reflexivePort, 9);
}

TEST_F(RecordReply, AnyOutstandingRequestMayBeAnswered) {
    // Requests 2..17 after the fixture's: the fixture's (the oldest of
    // seventeen) is no longer outstanding, the second is. Sixteen are more
    // than a relay is sent before it is given up.
    uint32_t second = 0;
    uint64_t secondSentMs = 0;
    // kOutstandingRequests further requests 20 ms apart push the fixture's request out; the loop
    // keeps the echo of the first of them, now the oldest still outstanding.
    for (int i = 0; i < hv::kOutstandingRequests; ++i) {
        ManualClock::advanceMs(20);
        uint8_t request[32];
        int32_t length = 0;
        hv::buildRelayRequest(relay.relay, request, length);
        if (i != 0) continue;
        second = hvtest::requestEcho(Bytes(request, request + 32));
        secondSentMs = ManualClock::nowMs();
    }
    // The stale echo is still taken as a reply, but it is not counted.
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 9, sentAt)));
    EXPECT_EQ(relay.relay.replyCount, 0);
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 9, second)));
    EXPECT_EQ(relay.relay.replyCount, 1);
    // The second request was sent in the first pass, so the round trip is
    // 20·(kOutstandingRequests−1) ms, stored as 16 bits.
    EXPECT_EQ(relay.relay.rtt[0], static_cast<uint16_t>(ManualClock::nowMs() - secondSentMs));
}

TEST_F(RecordReply, AFullInputTableIsNeverWrittenBeyond) {
    // Filled directly, each record with its own port, so any overwrite would show in the byte
    // comparison below.
    for (int32_t i = 0; i < hv::kMaxRelayInputs; ++i) {
        hv::RelayInput filler;
        filler.reflexivePort = static_cast<uint16_t>(i + 1);
        ASSERT_TRUE(inputs.append(filler));
    }
    hv::RelayInput before[hv::kMaxRelayInputs];
    std::memcpy(before, inputs.records().data(), sizeof before);
    // The reply still counts for the relay, but it adds no record and changes none of the existing
    // ones.
    EXPECT_TRUE(offer(hvtest::relayReply(hvtest::mappedIpv4(1, 2, 3, 4), 1, sentAt)));
    EXPECT_EQ(relay.relay.replyCount, 1);
    EXPECT_EQ(recorded(), 32u);
    EXPECT_EQ(std::memcmp(before, inputs.records().data(), sizeof before), 0);
}

}  // namespace
