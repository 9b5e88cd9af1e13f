// A caller whose terminal-output callback blocks while the agent sends
// megabytes: the library, driven through its C interface in this process so
// that the dispatcher's backlog can be read, holds the agent back instead of
// queueing the output, and every byte arrives intact and in order once the
// callback goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/library_state.h"
#include "hv_commander.h"
#include "log_lines.h"
#include "session/event_dispatcher.h"
#include "vt_session.h"
#include "wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The C interface as linked into this process.
hvtest::HvApi linkedApi() {
    hvtest::HvApi api;
    api.create = &hv_create;
    api.destroy = &hv_destroy;
    api.log = &hv_log;
    api.newVirtualTerminal = &hv_newVirtualTerminal;
    api.free = &hv_free;
    api.addOutputs = &hv_addOutputs;
    api.inputs = &hv_inputs;
    api.convertRelays = &hv_convertRelays;
    api.stream = &hv_stream;
    api.virtualTerminalMessage = &hv_virtualTerminalMessage;
    api.virtualTerminalResize = &hv_virtualTerminalResize;
    api.credentials = &hv_credentials;
    return api;
}

// What the callbacks saw; the output callback waits while the gate is shut.
struct Caller {
    std::mutex mutex;
    std::condition_variable changed;
    bool gateShut = false;
    bool blocked = false;  // a callback waits at the shut gate
    std::vector<int32_t> states;
    std::string output;
    size_t scannedTo = 0;  // of output, by outputHas

    void clearOutput() {
        output.clear();
        scannedTo = 0;
    }
    bool waitFor(const std::function<bool()>& condition, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
};
Caller& caller() {
    static Caller* c = new Caller;  // callbacks may come until the process ends
    return *c;
}

void onReserved(int32_t, int32_t) {}
void onStreamState(int32_t, int32_t, int32_t state) {
    std::lock_guard<std::mutex> lock(caller().mutex);
    caller().states.push_back(state);
    caller().changed.notify_all();
}
void onVtData(int32_t, const uint8_t* data, int32_t len) {
    std::unique_lock<std::mutex> lock(caller().mutex);
    if (caller().gateShut) {
        caller().blocked = true;
        caller().changed.notify_all();
        caller().changed.wait(lock, [] { return !caller().gateShut; });
        caller().blocked = false;
    }
    caller().output.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    caller().changed.notify_all();
}

bool hasState(int32_t state) {
    const std::vector<int32_t>& seen = caller().states;
    return std::find(seen.begin(), seen.end(), state) != seen.end();
}
// Looks only at what came since the last look (the output grows to
// megabytes, and the callback waits while the test looks); the caller's
// mutex held.
bool outputHas(const std::string& text) {
    Caller& c = caller();
    const size_t from = c.scannedTo >= text.size() ? c.scannedTo - text.size() + 1 : 0;
    c.scannedTo = c.output.size();
    return c.output.find(text, from) != std::string::npos;
}

// On every way out of the test: the callback goes on, then the library is
// taken down (its dispatcher would otherwise wait for the callback).
struct OpenGateAndDestroy {
    ~OpenGateAndDestroy() {
        {
            std::lock_guard<std::mutex> lock(caller().mutex);
            caller().gateShut = false;
        }
        caller().changed.notify_all();
        hv_destroy();
    }
};

// The agent prints that many numbered lines while the callback is blocked; the
// agent's datagrams are dropped at the given rate.
void blockedCallbackHoldsTheAgentBack(double drop, int lines) {
    {
        std::lock_guard<std::mutex> lock(caller().mutex);
        caller().states.clear();
        caller().clearOutput();
    }
    const hvtest::HvApi api = linkedApi();
    ASSERT_EQ(hv_create(100, 100, &onReserved, &onStreamState, &onVtData, "", "", 0, 0), HV_OK);
    const OpenGateAndDestroy cleanup;
    hv::EventDispatcher& dispatcher = *hv::library().dispatcher;

    hvtest::AgentSessionOptions options;
    options.agent.verbose = false;
    options.agent.lifetimeSeconds = 580;
    options.agent.drop = drop;
    const auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << hvtest::agentLog(*s);
    ASSERT_TRUE(caller().waitFor([] { return hasState(HV_STREAM_CONNECTED); }, seconds(60)))
        << hvtest::agentLog(*s);

    // A raw terminal passes the output unchanged; the marker is printed in
    // two halves so that no echo of the command matches it.
    ASSERT_EQ(hvtest::sendText(api, s->idx, "stty raw -echo; printf '%s%s\\n' REA DY\r"), HV_OK);
    ASSERT_TRUE(caller().waitFor([] { return outputHas("READY\n"); }, seconds(60))) << hvtest::agentLog(*s);

    // Numbered lines, framed by markers of their own.
    {
        std::lock_guard<std::mutex> lock(caller().mutex);
        caller().clearOutput();
        caller().gateShut = true;
    }
    ASSERT_EQ(hvtest::sendText(api, s->idx,
                               "printf '%s%s\\n' ST ART; seq 1 " + std::to_string(lines) +
                                   "; printf '%s%s\\n' DO NE\n"),
              HV_OK);
    ASSERT_TRUE(caller().waitFor([] { return caller().blocked; }, seconds(60))) << hvtest::agentLog(*s);

    // The backlog fills up to its bound and stays there: beyond it the
    // engine takes at most the new segments of the datagram it is reading,
    // a few KiB (segments it holds out of order count as backlog already).
    constexpr size_t kBound = hv::EventDispatcher::kSessionBacklogLimit + 64 * 1024;
    ASSERT_TRUE(hvtest::waitUntil(
        [&] { return dispatcher.vtBacklog(s->idx) >= hv::EventDispatcher::kSessionBacklogLimit; }, seconds(120)))
        << dispatcher.vtBacklog(s->idx) << "\n" << hvtest::agentLog(*s);
    // The callback stays blocked for three seconds, fifteen of the agent's
    // resend periods, while the agent offers far more than the bound.
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, dispatcher.vtBacklog(s->idx));
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LE(most, kBound);
    EXPECT_LE(dispatcher.totalVtBacklog(), kBound);

    {
        std::lock_guard<std::mutex> lock(caller().mutex);
        caller().gateShut = false;
    }
    caller().changed.notify_all();
    // Within the test's own time limit, so that a stalled stream shows
    // what had arrived and the agent's log.
    ASSERT_TRUE(caller().waitFor([] { return outputHas("DONE\n"); }, seconds(200)))
        << caller().output.size() << " bytes so far\n" << hvtest::agentLog(*s);

    std::string expected;
    expected.reserve(static_cast<size_t>(lines) * 8);
    for (int line = 1; line <= lines; ++line) expected += std::to_string(line) + "\n";
    std::string output;
    {
        std::lock_guard<std::mutex> lock(caller().mutex);
        output.swap(caller().output);
    }
    const size_t start = output.find("START\n");
    ASSERT_NE(start, std::string::npos) << testing::PrintToString(output.substr(0, 100));
    output.erase(0, start + 6);
    output.resize(output.find("DONE\n"));
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "the output differs";

    ASSERT_EQ(hvtest::sendText(api, s->idx, "exit\n"), HV_OK);
    EXPECT_TRUE(caller().waitFor([] { return hasState(HV_STREAM_DISCONNECTED); }, seconds(60)));
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    hvtest::freeSession(api, s->idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_ORDERLY);
}

// About 51 MB.
TEST(SlowCaller, ABlockedCallbackHoldsTheAgentBackAndLosesNothing) {
    HV_REQUIRE_ISOLATED_LOG();
    blockedCallbackHoldsTheAgentBack(0, 6500000);
}

// About 8 MB with 1% of the agent's datagrams lost: segments held behind a
// lost one count against the bound, and nothing is lost once it comes again.
TEST(SlowCaller, ABlockedCallbackUnderLossHoldsTheAgentBackAndLosesNothing) {
    HV_REQUIRE_ISOLATED_LOG();
    blockedCallbackHoldsTheAgentBack(0.01, 1100000);
}

}  // namespace
