/*
 * Tests the session table. Allocation hands out the lowest index whose entry has no network thread
 * yet, and starting a thread is what marks an entry in use. Releasing an entry joins its thread,
 * moves the thread's stats and close reason out to the caller, and resets the entry but keeps its
 * type. Releasing all entries clears the mailboxes of terminal entries and logs one line for each
 * entry of any other type. startFinishedThread fakes a thread that writes its results and exits,
 * so every release can join it at once.
 */
#include "session/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "log_lines.h"

namespace {

// The index allocateNetSession answers, written to idx; idx untouched when
// there is none.
bool allocate(hv::SessionTable& table, int32_t& idx) {
    const std::optional<int32_t> allocated =
        hv::allocateNetSession(table, hv::NetSessionType::VirtualTerminal);
    if (allocated) idx = *allocated;
    return allocated.has_value();
}

// A stand-in for a network thread that has already been told to end: it
// leaves its results in the entry and finishes.
void startFinishedThread(hv::NetSession& entry, std::atomic<int>* ran = nullptr) {
    // The thread writes into the entry through a reference, so the entry must stay alive until a
    // release joins the thread.
    entry.netThread.emplace([&entry, ran] {
        entry.stats.sentBytes = 1234;
        entry.stats.origin = 4;
        entry.closeReason = hv::CloseReason::DtlsTimedOut;
        if (ran) ++*ran;
    });
}

TEST(SessionTable, HandsOutTheLowestFreeIndex) {
    auto table = std::make_unique<hv::SessionTable>();
    for (int32_t expected = 0; expected < HV_MAX_SESSIONS; ++expected) {
        int32_t idx = -1;
        ASSERT_TRUE(allocate(*table, idx));
        ASSERT_EQ(idx, expected);
        // Without a started thread the entry would still count as free, and every pass would get
        // index 0 again, as the next test shows.
        startFinishedThread(table->netSessions[idx]);
        EXPECT_TRUE(hv::isInUse(table->netSessions[idx]));
    }
    int32_t idx = -7;
    EXPECT_FALSE(allocate(*table, idx));
    EXPECT_EQ(idx, -7) << "idx is not written when every entry is in use";

    hv::SessionStats stats;
    hv::CloseReason reason = hv::CloseReason::Orderly;
    // Every entry is in use, so freeing entry 5 makes it the lowest free index, and the next
    // allocation must return 5.
    hv::releaseNetSession(table->netSessions[5], stats, reason);
    ASSERT_TRUE(allocate(*table, idx));
    EXPECT_EQ(idx, 5);
    hv::releaseNetSessionsInUse(*table);
    for (const hv::NetSession& entry : table->netSessions) EXPECT_FALSE(hv::isInUse(entry));
}

TEST(SessionTable, AllocatedEntryStaysFreeUntilItsThreadStarts) {
    auto table = std::make_unique<hv::SessionTable>();
    int32_t first = -1, second = -1;
    ASSERT_TRUE(allocate(*table, first));
    ASSERT_TRUE(allocate(*table, second));
    EXPECT_EQ(first, 0);
    // No thread was started after the first allocation, so entry 0 is still free and handed out
    // again, although its type was already set.
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(hv::isInUse(table->netSessions[0]));
    EXPECT_EQ(table->netSessions[0].type, hv::NetSessionType::VirtualTerminal);
}

TEST(SessionTable, ReleaseJoinsTheThreadAndMovesItsResultsOut) {
    auto table = std::make_unique<hv::SessionTable>();
    hv::NetSession& entry = table->netSessions[3];
    entry.type = hv::NetSessionType::VirtualTerminal;
    std::atomic<int> ran{0};
    startFinishedThread(entry, &ran);

    hv::SessionStats stats;
    hv::CloseReason reason = hv::CloseReason::Orderly;
    hv::releaseNetSession(entry, stats, reason);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(hv::isInUse(entry));
    EXPECT_EQ(stats.sentBytes, 1234u);
    EXPECT_EQ(stats.origin, 4);
    EXPECT_EQ(reason, hv::CloseReason::DtlsTimedOut);
    // The entry is back to zeroed stats and an Orderly reason, and these are what a later release
    // hands out.
    EXPECT_EQ(entry.stats.sentBytes, 0u);
    EXPECT_EQ(entry.stats.origin, 0);
    EXPECT_EQ(entry.closeReason, hv::CloseReason::Orderly);
    EXPECT_EQ(entry.type, hv::NetSessionType::VirtualTerminal) << "the type stays";

    // Releasing a free entry still overwrites both outputs with the entry's reset values,
    // replacing 1234 and DtlsTimedOut.
    hv::releaseNetSession(entry, stats, reason);  // an entry not in use
    EXPECT_EQ(stats.sentBytes, 0u);
    EXPECT_EQ(reason, hv::CloseReason::Orderly);
}

TEST(SessionTable, ReleaseAllClearsTerminalMailboxesAndNamesOtherTypes) {
    HV_REQUIRE_ISOLATED_LOG();
    auto table = std::make_unique<hv::SessionTable>();
    for (int i : {1, 30}) {
        table->netSessions[i].type = hv::NetSessionType::VirtualTerminal;
        hv::VtMailbox& mailbox = table->vtMailboxes[i];
        mailbox.appendInput(std::vector<uint8_t>(100, 'k'));
        mailbox.setSize(hv::WindowSize{120, 40});
    }
    startFinishedThread(table->netSessions[30]);
    // Entry 2 keeps type 0, so the release logs it as unknown and never touches its mailbox.
    table->vtMailboxes[2].appendInput(std::vector<uint8_t>(5, 'z'));  // type 0: left alone

    hv::openLog();
    hv::setLogEcho(false);
    hv::releaseAllNetSessions(*table);
    hv::closeLog();

    for (int i : {1, 30}) {
        const hv::VtMailbox& mailbox = table->vtMailboxes[i];
        EXPECT_EQ(mailbox.length(), 0u);
        EXPECT_FALSE(mailbox.pendingSize().has_value());
        EXPECT_FALSE(mailbox.dirty());
        EXPECT_GE(mailbox.capacity(), 100u) << "the buffer keeps its memory";
    }
    EXPECT_FALSE(hv::isInUse(table->netSessions[30]));
    EXPECT_EQ(table->vtMailboxes[2].length(), 5u);

    // Only entries 1 and 30 are terminals, so each of the other HV_MAX_SESSIONS − 2 entries logs
    // exactly one line, in index order.
    std::vector<std::string> expected(HV_MAX_SESSIONS - 2, "Unknown netsession type: 0");
    EXPECT_EQ(hvtest::isolatedLogMessages(), expected);
}

}  // namespace
