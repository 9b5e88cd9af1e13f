// The hand-over from the C interface's callers to the network thread: a
// caller publishes into a free slot only, the network thread takes what is
// pending and frees the slot with its verdict, which the caller collects
// once.
#include "multipath/hand_over_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using hv::HandOver;
using Slot = hv::HandOverSlot<int, 4>;

TEST(HandOverSlot, PublishTakeAndCollectTheVerdictOnce) {
    Slot slot;
    EXPECT_FALSE(slot.busy());
    EXPECT_TRUE(slot.pending().empty());
    EXPECT_FALSE(slot.collect().has_value());  // nothing was published

    const std::vector<int> records = {7, 8, 9};
    slot.publish(records);
    EXPECT_TRUE(slot.busy());
    EXPECT_FALSE(slot.collect().has_value());  // not taken yet
    EXPECT_EQ(std::vector<int>(slot.pending().begin(), slot.pending().end()), records);

    slot.release(HandOver::Refused);
    EXPECT_FALSE(slot.busy());
    EXPECT_TRUE(slot.pending().empty());
    const auto outcome = slot.collect();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->verdict, HandOver::Refused);
    EXPECT_EQ(std::vector<int>(outcome->records.begin(), outcome->records.end()), records);
    EXPECT_FALSE(slot.collect().has_value());  // reported once
}

TEST(HandOverSlot, AnEmptyHandOverPublishesNothingAndALargeOneIsCut) {
    Slot slot;
    slot.publish({});
    EXPECT_FALSE(slot.busy());
    EXPECT_FALSE(slot.collect().has_value());

    const std::vector<int> six = {1, 2, 3, 4, 5, 6};
    slot.publish(six);
    EXPECT_EQ(slot.pending().size(), 4u);
}

// A caller thread and a network thread as the library runs them: every
// record the network thread takes is one the caller published, in order,
// and every verdict reaches the caller.
TEST(HandOverSlot, CallerAndNetworkThreadsHandOverInOrder) {
    Slot slot;
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::vector<int> taken;
    std::thread network([&] {
        while (!done.load(std::memory_order_acquire)) {
            const auto records = slot.pending();
            if (records.empty()) {
                std::this_thread::yield();
                continue;
            }
            taken.insert(taken.end(), records.begin(), records.end());
            slot.release(records.front() % 2 == 0 ? HandOver::Taken : HandOver::Refused);
        }
    });
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int record = round;
        slot.publish({&record, 1});
        std::optional<Slot::Outcome> outcome;
        while (!(outcome = slot.collect())) std::this_thread::yield();
        EXPECT_EQ(outcome->records.front(), round);
        if (outcome->verdict == HandOver::Refused) ++refused;
    }
    done.store(true, std::memory_order_release);
    network.join();
    EXPECT_EQ(refused, kRounds / 2);
    ASSERT_EQ(taken.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i);
}

}  // namespace
