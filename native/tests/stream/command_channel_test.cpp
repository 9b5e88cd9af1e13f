/*
 * Tests a per-channel command sender and its acknowledgement records, with time driven by a manual
 * clock. A channel keeps only the newest queued command, wrapping it in a message with its channel
 * id and an 8-bit seq. It sends that message at once inside a batch, then resends it after
 * doubling waits until an acknowledgement pair names that channel and its current seq.
 * CommandAckEntry does the receiving side: it notes each channel's seqs, flags repeats, and folds
 * every pending acknowledgement into one message.
 */
#include "stream/command_channel.h"

#include <gtest/gtest.h>

#include "manual_clock.h"
#include "stream_test_wire.h"

namespace {

using hvtest::ManualClock;
using namespace hvtest::wire;

const Bytes kSize{0x50, 0, 0x18, 0};  // 80 columns, 24 rows

class Channel : public ::testing::Test {
protected:
    ManualClock clock;
    // Channel id 0, which reappears as the byte before the seq in every expected message below.
    hv::CommandChannel channel{0};

    // What one batch build would append.
    Bytes sendOnce() {
        Bytes batch;
        int32_t count = 0;
        // send appends at most one message and bumps count for it, so count must match whether
        // anything was appended.
        hv::CommandChannel::send(&channel, 1, batch, count);
        EXPECT_EQ(count, batch.empty() ? 0 : 1);
        return batch;
    }
    // pairs holds channel, seq bytes; only a pair with this channel's id and current seq
    // acknowledges.
    void ack(const Bytes& pairs) { hv::CommandChannel::receiveSynAck(&channel, 1, pairs); }
};

TEST_F(Channel, FirstCommandGoesOutAtOnceWithSeqZero) {
    EXPECT_TRUE(sendOnce().empty());
    channel.queue(kSize);
    EXPECT_EQ(sendOnce(), (Bytes{4, 6, 0, 0, 0, 0, 0, 0x50, 0, 0x18, 0}));
}

// Sent again 250 ms after its first sending, then each wait twice the one
// before up to the cap, until acknowledged; an acknowledgement restores the
// first wait. A newer command goes out at once and starts the waits afresh,
// acknowledged or not: the last size of a drag is resent as soon as the
// first.
TEST_F(Channel, ResentOnDoublingWaitsUntilAcknowledged) {
    channel.queue(kSize);
    ASSERT_FALSE(sendOnce().empty());
    // Each round advances wait-1 ms and then 2 ms, so the resend must fire between wait-1 and
    // wait+1 ms after the previous one. The last two rounds show the cap at 2000 ms.
    for (const int64_t wait : {250, 500, 1000, 2000, 2000}) {
        ManualClock::advanceMs(wait - 1);
        EXPECT_TRUE(sendOnce().empty()) << wait;
        ManualClock::advanceMs(2);
        EXPECT_EQ(sendOnce().size(), 11u) << wait;
    }
    // One first sending plus five resends.
    EXPECT_EQ(channel.unansweredSends(), 6u);
    channel.queue(kSize);
    EXPECT_EQ(sendOnce().size(), 11u);
    for (const int64_t wait : {250, 500}) {
        ManualClock::advanceMs(wait - 1);
        EXPECT_TRUE(sendOnce().empty()) << wait;
        ManualClock::advanceMs(2);
        EXPECT_EQ(sendOnce().size(), 11u) << wait;
    }

    // Channel 0, seq 1: the second queued command.
    ack({0, 1});
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(channel.unansweredSends(), 0u);
    ManualClock::advanceMs(1000);
    EXPECT_TRUE(sendOnce().empty());
    channel.queue(kSize);
    EXPECT_EQ(sendOnce().size(), 11u);
    ManualClock::advanceMs(251);
    EXPECT_EQ(sendOnce().size(), 11u);
}

TEST_F(Channel, ANewerCommandReplacesAnUnsentOne) {
    const Bytes later{0x64, 0, 0x1E, 0};
    channel.queue(kSize);
    channel.queue(later);
    EXPECT_EQ(sendOnce(), (Bytes{4, 6, 0, 0, 0, 0, 1, 0x64, 0, 0x1E, 0}));
}

TEST_F(Channel, OnlyTheCurrentSeqOnThisChannelAcknowledges) {
    channel.queue(kSize);
    sendOnce();
    channel.queue(kSize);  // seq 1 now
    ack({0, 0});                     // late ack of seq 0
    EXPECT_TRUE(channel.pending());
    ack({1, 1});  // another channel
    EXPECT_TRUE(channel.pending());
    ack({1, 0, 0, 1});
    EXPECT_FALSE(channel.pending());
    EXPECT_TRUE(channel.acknowledged());
}

// After reset, a fresh queue starts at seq 0 again.
TEST_F(Channel, ResetStartsOverAtSeqZero) {
    for (int i = 0; i < 3; ++i) channel.queue(kSize);
    channel.reset();
    EXPECT_FALSE(channel.pending());
    // Reset leaves seq at 255, so the next queue wraps it to 0, as it does from construction.
    EXPECT_EQ(channel.message(), (Bytes{4, 0, 0, 0, 0, 0, 255}));
    channel.queue(kSize);
    EXPECT_EQ(sendOnce()[6], 0);
}

TEST_F(Channel, SeqWrapsAfter255) {
    // The first queue takes seq 0, so 256 queues end on 255.
    for (int i = 0; i < 256; ++i) channel.queue(kSize);
    EXPECT_EQ(channel.seq(), 255);
    channel.queue(kSize);
    EXPECT_EQ(channel.seq(), 0);
}

TEST_F(Channel, CommandWithItsOwnHead) {
    Bytes command{0xEE, 0xEE, 'h', 'i'};
    hv::CommandChannel other(3);
    EXPECT_TRUE(other.empty());
    other.queueWithHead(command);
    // queueWithHead overwrites the command's first two bytes with the channel id and seq.
    EXPECT_EQ(command, (Bytes{3, 0, 'h', 'i'}));
    EXPECT_EQ(other.message(), (Bytes{4, 4, 0, 0, 0, 3, 0, 'h', 'i'}));
    EXPECT_FALSE(other.due());  // first sending 250 ms later
    ManualClock::advanceMs(251);
    EXPECT_TRUE(other.dueAndRearm());
    EXPECT_FALSE(other.dueAndRearm());
    other.sendNow();
    EXPECT_TRUE(other.due());
    EXPECT_FALSE(other.acknowledged());
}

TEST(CommandAckEntry, NotesRepeatsAndBuildsOneSynAck) {
    hv::CommandAckEntry entries[2];
    EXPECT_FALSE(entries[0].note(0, 5));
    // note returns true for a seq equal to or before the last one noted on that channel.
    EXPECT_TRUE(entries[0].note(0, 5));   // repeat
    EXPECT_TRUE(entries[0].note(0, 4));   // precedes
    EXPECT_FALSE(entries[0].note(0, 6));
    EXPECT_FALSE(entries[1].note(1, 0));
    Bytes batch;
    int32_t count = 0;
    hv::CommandAckEntry::build(entries, 2, batch, count);
    EXPECT_EQ(count, 1);
    // One message carries both pairs: channel 0 at its latest seq 6, channel 1 at seq 0.
    EXPECT_EQ(batch, (Bytes{5, 4, 0, 0, 0, 0, 6, 1, 0}));
    hv::CommandAckEntry::build(entries, 2, batch, count);
    EXPECT_EQ(count, 1);  // nothing pending any more
    hv::CommandAckEntry::clear(entries, 2);
    EXPECT_FALSE(entries[0].lastSeqValid);
}

}  // namespace
