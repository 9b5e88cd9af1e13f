// hv_create and hv_destroy against the library-wide state, from inside the
// process: what they set up, what they tear down, and how the process may end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports/library_state.h"
#include "hv_commander.h"
#include "log_lines.h"
#include "session/event_dispatcher.h"

namespace {

using namespace std::chrono_literals;
using hvtest::isolatedLogMessages;
using hvtest::join;
using hvtest::repeated;

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(call);
        changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return seen.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};
Calls calls;

void stateA(int32_t, int32_t idx, int32_t state) {
    calls.add("A " + std::to_string(idx) + " " + std::to_string(state));
}
void stateB(int32_t, int32_t idx, int32_t state) {
    calls.add("B " + std::to_string(idx) + " " + std::to_string(state));
}
void stateDestroys(int32_t, int32_t, int32_t) { calls.add("destroy " + std::to_string(hv_destroy())); }
void stateExits(int32_t, int32_t, int32_t) { std::exit(0); }

// Posts the way a session's network thread does.
void postState(int32_t idx, int32_t state) {
    hv::LibraryState& lib = hv::library();
    std::lock_guard<std::mutex> lock(lib.apiMutex);
    ASSERT_NE(lib.dispatcher, nullptr);
    lib.dispatcher->post(hv::makeStreamStateEvent(idx, state));
}

const std::string kLoaded = "hv_commander loaded with build version: ";
const std::string kUnknownType = "Unknown netsession type: 0";

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        HV_REQUIRE_ISOLATED_LOG();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.seen.clear();
    }
    void TearDown() override { hv_destroy(); }
};

TEST_F(LifecycleTest, CreateStoresRatesAndRelaySettingsOnce) {
    hv::LibraryState& lib = hv::library();
    ASSERT_EQ(hv_create(7, 9, nullptr, &stateA, nullptr, "RELAY CERT", "relay.example", 5, 0), HV_OK);
    ASSERT_EQ(hv_create(1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), HV_ERROR);
    {
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        EXPECT_TRUE(lib.network.has_value());
        EXPECT_NE(lib.dispatcher, nullptr);
        EXPECT_EQ(lib.relayedRateMbps, 7);
        EXPECT_EQ(lib.directRateMbps, 9);
        EXPECT_EQ(lib.relayTlsConfig.peerCertPem, "RELAY CERT");
        EXPECT_EQ(lib.relayTlsConfig.peerHost, "relay.example");
        EXPECT_EQ(lib.relayTlsConfig.cipherList, "ECDHE-RSA-AES128-GCM-SHA256");
        EXPECT_EQ(lib.relayTlsConfig.method, hv::SslMethod::Tls);
        EXPECT_FALSE(lib.relayTlsConfig.certAndKey.has_value());
    }
    // The first call's callbacks stay in force.
    postState(4, HV_STREAM_CONNECTED);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"A 4 1"});

    ASSERT_EQ(hv_destroy(), HV_OK);
    {
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        EXPECT_FALSE(lib.network.has_value());
        EXPECT_EQ(lib.dispatcher, nullptr);
        EXPECT_EQ(lib.relayTlsConfig.peerCertPem, "RELAY CERT") << "kept until the next create";
    }
    ASSERT_EQ(hv_create(3, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    {
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        EXPECT_EQ(lib.relayTlsConfig.peerCertPem, "");
        EXPECT_EQ(lib.relayTlsConfig.peerHost, "");
        EXPECT_EQ(lib.relayedRateMbps, 3);
    }
    ASSERT_EQ(hv_destroy(), HV_OK);
    EXPECT_EQ(isolatedLogMessages(),
              join({{kLoaded, kLoaded, "attach called more than once."},
                    repeated(kUnknownType, HV_MAX_SESSIONS),
                    {kLoaded},
                    repeated(kUnknownType, HV_MAX_SESSIONS)}));
}

TEST_F(LifecycleTest, RecreatedLibraryDeliversToTheNewCallbacks) {
    ASSERT_EQ(hv_create(100, 100, nullptr, &stateA, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    postState(1, HV_STREAM_CONNECTING);
    ASSERT_TRUE(calls.waitFor(1));
    ASSERT_EQ(hv_destroy(), HV_OK);
    ASSERT_EQ(hv_create(100, 100, nullptr, &stateB, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    postState(2, HV_STREAM_DISCONNECTED);
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"A 1 0", "B 2 2"}));
}

TEST_F(LifecycleTest, DestroyFromACallbackIsRefused) {
    ASSERT_EQ(hv_create(100, 100, nullptr, &stateDestroys, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    postState(0, HV_STREAM_CONNECTED);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"destroy 1"});
    EXPECT_EQ(hv_destroy(), HV_OK) << "the library was still created";
    auto messages = isolatedLogMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "hv_destroy called from a callback.");
}

TEST_F(LifecycleTest, DestroyReleasesSessionsStillInUse) {
    ASSERT_EQ(hv_create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), HV_OK);
    hv::LibraryState& lib = hv::library();
    bool threadRan = false;
    {
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        int32_t idx = -1;
        const std::optional<int32_t> allocated =
            hv::allocateNetSession(lib.sessions, hv::NetSessionType::VirtualTerminal);
        ASSERT_TRUE(allocated.has_value());
        idx = *allocated;
        ASSERT_EQ(idx, 0);
        lib.sessions.netSessions[0].netThread.emplace([&threadRan] { threadRan = true; });
        lib.sessions.vtMailboxes[0].appendInput(std::vector<uint8_t>(3, 'i'));
    }
    ASSERT_EQ(hv_destroy(), HV_OK);
    std::lock_guard<std::mutex> lock(lib.apiMutex);
    EXPECT_TRUE(threadRan);
    EXPECT_FALSE(hv::isInUse(lib.sessions.netSessions[0]));
    EXPECT_EQ(lib.sessions.vtMailboxes[0].length(), 0u);
    EXPECT_FALSE(lib.sessions.vtMailboxes[0].dirty());
    EXPECT_EQ(isolatedLogMessages(),
              join({{kLoaded}, repeated(kUnknownType, HV_MAX_SESSIONS - 1)}));
}

// The library's threads keep running while a process ends; its static
// teardown must neither join the thread it runs on nor leave a thread behind.
TEST(ProcessEnd, ExitInsideACallbackEndsTheProcessCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HV_REQUIRE_ISOLATED_LOG();
    EXPECT_EXIT(
        {
            if (hv_create(100, 100, nullptr, &stateExits, nullptr, nullptr, nullptr, 0, 0) != HV_OK)
                std::_Exit(3);
            postState(0, HV_STREAM_DISCONNECTED);
            for (;;) std::this_thread::sleep_for(1s);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProcessEnd, ExitJoinsSessionThreadsStillInUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HV_REQUIRE_ISOLATED_LOG();
    EXPECT_EXIT(
        {
            if (hv_create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0) != HV_OK)
                std::_Exit(3);
            hv::LibraryState& lib = hv::library();
            {
                std::lock_guard<std::mutex> lock(lib.apiMutex);
                lib.sessions.netSessions[3].netThread.emplace([] {
                    std::this_thread::sleep_for(100ms);
                    fprintf(stderr, "session thread finished\n");
                });
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "session thread finished");
}

}  // namespace
