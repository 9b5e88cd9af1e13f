// A session's network thread against the library-wide state, from inside
// the process: a transport that takes longer to build than the starter
// waits, and a release that comes while it is still being built.
#include "session/net_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hv_commander.h"
#include "log_lines.h"

namespace {

using namespace std::chrono_literals;

struct States {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> seen;
};
States& states() {
    static States* s = new States;
    return *s;
}
void onState(int32_t, int32_t, int32_t state) {
    std::lock_guard<std::mutex> lock(states().mutex);
    states().seen.push_back(state);
    states().changed.notify_all();
}

// Holds every transport build until released.
struct BuildGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> entered{0};
};
BuildGate& gate() {
    static BuildGate* g = new BuildGate;
    return *g;
}
void waitAtGate() {
    ++gate().entered;
    std::unique_lock<std::mutex> lock(gate().mutex);
    gate().opened.wait(lock, [] { return gate().open; });
}
void openGate() {
    {
        std::lock_guard<std::mutex> lock(gate().mutex);
        gate().open = true;
    }
    gate().opened.notify_all();
}

TEST(NetThread, SlowTransportBuildTimesOutTheStartButTheSessionLivesOn) {
    HV_REQUIRE_ISOLATED_LOG();
    ASSERT_EQ(hv_create(10, 10, nullptr, &onState, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    hv::setTransportBuildHookForTesting(&waitAtGate);

    int32_t idx = -1;
    EXPECT_EQ(hv_newVirtualTerminal(0, &idx), HV_ERROR);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(hvtest::isolatedLogMessages().back(), "Net thread creation timed out");
    EXPECT_EQ(gate().entered.load(), 1);

    // The entry is in use. Releasing it waits for the build, then stops and
    // joins the thread.
    auto freed = std::async(std::launch::async, [&] { return hv_free(idx, nullptr, nullptr, nullptr); });
    EXPECT_EQ(freed.wait_for(300ms), std::future_status::timeout);
    openGate();
    EXPECT_EQ(freed.get(), HV_OK);
    hv::setTransportBuildHookForTesting(nullptr);

    {
        std::unique_lock<std::mutex> lock(states().mutex);
        ASSERT_TRUE(states().changed.wait_for(lock, 10s, [] { return !states().seen.empty(); }));
        EXPECT_EQ(states().seen, std::vector<int32_t>{HV_STREAM_DISCONNECTED});
    }
    // The next session starts at once.
    ASSERT_EQ(hv_newVirtualTerminal(0, &idx), HV_OK);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(hv_destroy(), HV_OK);
}

}  // namespace
