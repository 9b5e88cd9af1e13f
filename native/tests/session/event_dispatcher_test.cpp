/*
 * Checks EventDispatcher, which hands posted events to three C callbacks (reserved, stream state,
 * terminal data) on a thread of its own, in posting order. post only queues, so an event posted
 * while a callback runs is delivered after that callback returns. stop ends delivery, even for
 * events already queued. Queued terminal output is bounded per session and in total by queue
 * memory, at sizeof(DispatchEvent) per event, and vtDataRoom reports how many more fit. The
 * Recorder logs every callback and can park one inside its callback so tests can fill the queue
 * behind it.
 */
#include "session/event_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Callbacks are plain C function pointers, so they report to one recorder.
struct Recorder {
    // Guards every field below; the tests also lock it directly to set holdNext.
    std::mutex mutex;
    std::condition_variable changed;
    // Each call as text, plus a "return ..." entry when a held callback resumes, so the order
    // around a hold is visible.
    std::vector<std::string> calls;
    // While set, the next callback waits in "enter" until released.
    bool holdNext = false;
    // Set once a callback is parked; waitHeld watches for it.
    bool held = false;
    // Stays set until reset, so TearDown can call releaseHeld whether or not anything is held.
    bool release = false;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        holdNext = held = release = false;
    }
    // Runs on the dispatcher's thread. The call is logged before any hold, so waitFor already
    // counts a parked callback. wait gives up the mutex so the test can post and release
    // meanwhile.
    void record(const std::string& call) {
        std::unique_lock<std::mutex> lock(mutex);
        calls.push_back(call);
        changed.notify_all();
        if (holdNext) {
            holdNext = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            calls.push_back("return " + call);
        }
    }
    // Waits up to 60 s for at least count entries, return entries included; returns false on
    // time-out.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls.size() >= count; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return held; });
    }
    void releaseHeld() {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Global because the callbacks are plain function pointers with no context argument; every test
// resets it before starting a dispatcher.
Recorder recorder;

void onReserved(int32_t a, int32_t b) {
    recorder.record("reserved " + std::to_string(a) + " " + std::to_string(b));
}
// In the expected strings, stream-state events carry msgType 1, and CONNECTING, CONNECTED and
// DISCONNECTED appear as 0, 1 and 2.
void onState(int32_t msgType, int32_t idx, int32_t state) {
    recorder.record("state " + std::to_string(msgType) + " " + std::to_string(idx) + " " +
                    std::to_string(state));
}
void onData(int32_t idx, const uint8_t* data, int32_t len) {
    recorder.record("data " + std::to_string(idx) + " " +
                    std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
}

hv::DispatchEvent data(int32_t idx, const std::string& text) {
    return hv::makeVtDataEvent(
        idx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder.reset();
        dispatcher = hv::EventDispatcher::start(&onReserved, &onState, &onData);
        ASSERT_NE(dispatcher, nullptr);
    }
    void TearDown() override {
        // The held callback is released before the dispatcher is destroyed, so a failed test does
        // not leave it parked.
        recorder.releaseHeld();
        dispatcher.reset();
    }
    std::unique_ptr<hv::EventDispatcher> dispatcher;
};

// Sessions 3 and 7 interleave; delivery keeps the overall posting order rather than grouping by
// session.
TEST_F(DispatcherTest, DeliversInPostingOrderAcrossSessions) {
    dispatcher->post(hv::makeStreamStateEvent(3, HV_STREAM_CONNECTING));
    dispatcher->post(data(7, "out"));
    dispatcher->post(hv::makeStreamStateEvent(3, HV_STREAM_CONNECTED));
    dispatcher->post(data(7, "more"));
    dispatcher->post(hv::makeStreamStateEvent(3, HV_STREAM_DISCONNECTED));
    ASSERT_TRUE(recorder.waitFor(5));
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{
                                       "state 1 3 0", "data 7 out", "state 1 3 1",
                                       "data 7 more", "state 1 3 2"}));
}

TEST_F(DispatcherTest, EventPostedDuringACallbackComesAfterItReturns) {
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.holdNext = true;
    }
    dispatcher->post(data(0, "first"));
    ASSERT_TRUE(recorder.waitHeld());
    // Posted while "first" is still inside its callback; "return data 0 first" must come before
    // it.
    dispatcher->post(data(1, "second"));
    recorder.releaseHeld();
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"data 0 first", "return data 0 first", "data 1 second"}));
}

TEST_F(DispatcherTest, UnknownKindsAndBadLengthsAreDroppedAndTheRestDelivered) {
    hv::DispatchEvent unknown;
    // Kind 7 matches no DispatchKind, so the event is dropped.
    unknown.kind = static_cast<hv::DispatchKind>(7);
    unknown.a = 1;
    hv::DispatchEvent tooLong = data(2, "x");
    // A length of 256 is dropped, not cut short: only the reserved and state events reach a
    // callback.
    tooLong.dataLen = 256;
    // Empty data is dropped too, so no callback is given a zero length.
    hv::DispatchEvent empty = data(2, "");
    hv::DispatchEvent reserved;
    reserved.kind = hv::DispatchKind::Reserved;
    reserved.a = 11;
    // The reserved callback receives a and payload[0], logged as "reserved 11 22".
    reserved.payload[0] = 22;

    dispatcher->post(unknown);
    dispatcher->post(tooLong);
    dispatcher->post(empty);
    dispatcher->post(reserved);
    dispatcher->post(hv::makeStreamStateEvent(4, HV_STREAM_CONNECTED));
    // The dropped events were posted first, so they have been handled by the time the two good
    // ones arrive.
    ASSERT_TRUE(recorder.waitFor(2));
    dispatcher->stop();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"reserved 11 22", "state 1 4 1"}));
}

TEST_F(DispatcherTest, NothingIsDeliveredOnceStopHasBegun) {
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.holdNext = true;
    }
    dispatcher->post(data(0, "running"));
    ASSERT_TRUE(recorder.waitHeld());
    dispatcher->post(data(0, "queued before stop"));

    // Release the held callback only once stop has cleared the running flag.
    std::thread releaser([&] {
        while (dispatcher->isRunning()) std::this_thread::yield();
        recorder.releaseHeld();
    });
    // stop returns only after the held callback has finished, shown by its return entry; the event
    // queued before stop is never delivered.
    dispatcher->stop();
    releaser.join();
    // A post after stop delivers nothing.
    dispatcher->post(data(0, "posted after stop"));

    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"data 0 running", "return data 0 running"}));
}

TEST_F(DispatcherTest, LongestTerminalSegmentArrivesExactly) {
    std::string segment;
    // Bytes run 1, 2, 3, and so on, so any loss, repeat or shift within the HV_MAX_VT_DATA bytes
    // changes the compared string.
    for (int i = 0; i < HV_MAX_VT_DATA; ++i) segment.push_back(static_cast<char>(i + 1));
    dispatcher->post(data(31, segment));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.snapshot()[0], "data 31 " + segment);
}

// While a callback blocks, terminal output queues up: each session may have
// a bounded backlog of it, and all sessions together another. Stream states
// are not held to it. The bound counts queue memory, one event per piece of
// output whatever its length.
TEST_F(DispatcherTest, TerminalOutputBacklogIsBoundedPerSessionAndInAll) {
    using hv::EventDispatcher;
    constexpr size_t kCost = sizeof(hv::DispatchEvent);
    // The number of events the per-session bound admits, rounded up because the last event may
    // cross the limit. For example, a limit of 1,000 and an event of 96 bytes give (1,000 + 95) /
    // 96 = 11.
    constexpr size_t kPerSession = (EventDispatcher::kSessionBacklogLimit + kCost - 1) / kCost;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.holdNext = true;
    }
    dispatcher->post(data(0, "held"));
    ASSERT_TRUE(recorder.waitHeld());
    EXPECT_EQ(dispatcher->vtBacklog(0), 0u) << "the event in delivery is no longer queued";

    size_t posted = 0;
    // The posted <= kPerSession check ends the loop even if the room never reaches zero.
    while (dispatcher->vtDataRoom(1) > 0 && posted <= kPerSession) {
        dispatcher->post(data(1, "x"));
        ++posted;
    }
    EXPECT_EQ(posted, kPerSession);
    EXPECT_EQ(dispatcher->vtBacklog(1), kPerSession * kCost);
    // A state event for the full session is still queued but adds nothing to its backlog.
    dispatcher->post(hv::makeStreamStateEvent(1, HV_STREAM_DISCONNECTED));
    EXPECT_EQ(dispatcher->vtBacklog(1), kPerSession * kCost);
    EXPECT_EQ(dispatcher->vtDataRoom(1), 0u);
    // Session 2 has nothing queued and the total is not yet full, so it gets the whole per-session
    // count.
    EXPECT_EQ(dispatcher->vtDataRoom(2), kPerSession);

    // Three more sessions fill the total: then no session is taken, also one
    // with nothing queued and an index outside the table.
    for (int32_t idx = 2; idx <= 4; ++idx)
        for (size_t i = 0; i < kPerSession; ++i) dispatcher->post(data(idx, "y"));
    EXPECT_EQ(dispatcher->totalVtBacklog(), 4 * kPerSession * kCost);
    EXPECT_GE(dispatcher->totalVtBacklog(), EventDispatcher::kTotalBacklogLimit);
    EXPECT_EQ(dispatcher->vtDataRoom(5), 0u);
    EXPECT_EQ(dispatcher->vtDataRoom(HV_MAX_SESSIONS), 0u);

    recorder.releaseHeld();
    // 2 entries for the held call and its return, 4 x kPerSession data events, and the 1 state
    // event.
    ASSERT_TRUE(recorder.waitFor(2 + 4 * kPerSession + 1));
    EXPECT_EQ(dispatcher->totalVtBacklog(), 0u);
    EXPECT_EQ(dispatcher->vtBacklog(1), 0u);
    // Once the events are delivered their memory is counted back and full room returns.
    EXPECT_EQ(dispatcher->vtDataRoom(1), kPerSession);
    EXPECT_EQ(dispatcher->vtDataRoom(5), kPerSession);
}

TEST(DispatcherCallbacks, MissingCallbacksSkipTheirEvents) {
    recorder.reset();
    // Null reserved and state callbacks: their events are skipped, and the data event posted after
    // them still arrives.
    auto dispatcher = hv::EventDispatcher::start(nullptr, nullptr, &onData);
    ASSERT_NE(dispatcher, nullptr);
    hv::DispatchEvent reserved;
    reserved.kind = hv::DispatchKind::Reserved;
    dispatcher->post(reserved);
    dispatcher->post(hv::makeStreamStateEvent(0, HV_STREAM_CONNECTING));
    dispatcher->post(data(0, "kept"));
    ASSERT_TRUE(recorder.waitFor(1));
    dispatcher->stop();
    EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"data 0 kept"});
}

TEST(DispatcherQueue, ManyEventsFromManyThreadsKeepEachThreadsOrder) {
    recorder.reset();
    auto dispatcher = hv::EventDispatcher::start(nullptr, &onState, nullptr);
    ASSERT_NE(dispatcher, nullptr);
    // 2,000 events from 4 threads; the thread number goes in idx and the sequence number in state.
    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i) dispatcher->post(hv::makeStreamStateEvent(t, i));
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(recorder.waitFor(kThreads * kEvents));
    dispatcher->stop();
    std::vector<int> next(kThreads, 0);
    for (const std::string& call : recorder.snapshot()) {
        int type = 0, idx = 0, state = 0;
        ASSERT_EQ(sscanf(call.c_str(), "state %d %d %d", &type, &idx, &state), 3) << call;
        // Each thread's events must appear as 0, 1, 2 and so on in its own order; how the threads
        // interleave is not checked.
        ASSERT_EQ(state, next[idx]++) << "thread " << idx;
    }
}

}  // namespace
