// The session table and the per-session exports of the real library, seen
// only through its C interface: allocation and release, the checks every
// per-session export makes, arguments that must not be read, the inputs
// without and with relays, and the statistics text.
#include <dirent.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dl_library.h"
#include "file_text.h"
#include "log_lines.h"
#include "loopback.h"
#include "run_process.h"
#include "vt_session.h"

namespace {

using hvtest::isolatedLogMessages;
using hvtest::Library;
using hvtest::SessionEvents;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts whole log messages equal to line. A message that only contains line is not counted.
int countLines(const std::string& line) {
    int n = 0;
    for (const std::string& l : isolatedLogMessages()) n += l == line;
    return n;
}

bool logged(const std::string& line) { return countLines(line) > 0; }

// Threads of this process whose name starts with prefix.
int threadsNamed(const std::string& prefix) {
    // Reads each thread's name from /proc/self/task/<tid>/comm. When the directory cannot be
    // opened it returns -1, so a check expecting 0 or a positive count fails rather than passing.
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // rfind from position 0 only tests whether name starts with prefix.
        n += name.rfind(prefix, 0) == 0;
    }
    closedir(dir);
    return n;
}

// Every test reads the library's log lines, so each needs the isolated log and a library that
// loaded without error.
class SessionTableDl : public testing::Test {
protected:
    void SetUp() override {
        HV_REQUIRE_ISOLATED_LOG();
        ASSERT_EQ(hvtest::hvLoadError(), "");
    }
    // The library's exports, reached through its C interface only.
    const hvtest::HvApi& api = hvtest::hvApi();
};

// The entry index is the lowest free slot: filling an empty table gives 0, 1, 2, ... in order,
// each with its own network thread.
TEST_F(SessionTableDl, ThirtyTwoSessionsAtOnceAndTheThirtyThirdRefused) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    for (int32_t i = 0; i < HV_MAX_SESSIONS; ++i) {
        int32_t idx = -1;
        ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
        EXPECT_EQ(idx, i);
    }
    // Linux keeps 15 characters of "netloop srcPort: 0".
    EXPECT_EQ(threadsNamed("netloop srcPort"), HV_MAX_SESSIONS);
    // The 77 shows that a refused allocation leaves the out-parameter unwritten.
    int32_t idx = 77;
    EXPECT_EQ(api.newVirtualTerminal(0, &idx), HV_ERROR);
    EXPECT_EQ(idx, 77);
    EXPECT_TRUE(logged("Could not allocate new session idx"));

    // Freeing entry 5 hands back a non-empty statistics text. The next allocation reuses 5 as the
    // lowest free entry, which is why the allocation line and the free line for 5 each appear
    // twice.
    EXPECT_EQ(hvtest::freeSession(api, 5).empty(), false);
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    EXPECT_EQ(idx, 5);
    // Freeing every entry also stops every network thread, checked by the zero count after the
    // loop.
    for (int32_t i = 0; i < HV_MAX_SESSIONS; ++i) {
        int32_t result = HV_ERROR;
        hvtest::freeSession(api, i, &result);
        EXPECT_EQ(result, HV_OK) << i;
    }
    EXPECT_EQ(threadsNamed("netloop srcPort"), 0);
    EXPECT_EQ(countLines("Allocated new session with idx: 5"), 2);
    EXPECT_EQ(countLines("Freed session with idx: 5"), 2);
}

TEST_F(SessionTableDl, EveryExportOnABadOrUnusedIndex) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    // One-element arrays give each export something real to read, so a refusal here can only come
    // from the index check.
    uint8_t address[1][16] = {};
    uint16_t port[1] = {};
    uint8_t key[1][8] = {};
    uint8_t origin[1] = {};
    int32_t prio[1] = {};
    const uint8_t data[1] = {'x'};
    struct Export {
        const char* name;
        std::function<int32_t(int32_t)> call;
    };
    const std::vector<Export> exports = {
        {"hv_free", [&](int32_t i) { return api.free(i, nullptr, nullptr, nullptr); }},
        {"hv_addOutputs",
         [&](int32_t i) {
             return api.addOutputs(i, 1, address, 1, address, port, 1, address, port, key, origin, 1);
         }},
        {"hv_inputs",
         [&](int32_t i) {
             uint16_t p = 0;
             int32_t n = 1;
             int32_t r = 1;
             return api.inputs(i, &p, address, &n, address, port, address, port, port, origin, &r);
         }},
        {"hv_convertRelays",
         [&](int32_t i) { return api.convertRelays(i, address, port, prio, origin, 1); }},
        {"hv_stream", [&](int32_t i) { return api.stream(i, "c", "k", "p"); }},
        {"hv_virtualTerminalMessage",
         [&](int32_t i) { return api.virtualTerminalMessage(i, data, 1); }},
        {"hv_virtualTerminalResize",
         [&](int32_t i) { return api.virtualTerminalResize(i, 80, 24); }},
    };
    for (const Export& e : exports) {
        const size_t before = isolatedLogMessages().size();
        // Indices out of range (-1, 32, INT32_MIN) fail without logging anything. An in-range
        // index never allocated, 3, fails with a line that names the export.
        EXPECT_EQ(e.call(-1), HV_ERROR) << e.name;
        EXPECT_EQ(e.call(32), HV_ERROR) << e.name;
        EXPECT_EQ(e.call(INT32_MIN), HV_ERROR) << e.name;
        EXPECT_EQ(isolatedLogMessages().size(), before) << e.name << " logged for a bad index";
        EXPECT_EQ(e.call(3), HV_ERROR) << e.name;
        EXPECT_EQ(isolatedLogMessages().back(),
                  std::string(e.name) + " called on unused session idx: 3");
    }
    // A session that was freed is unused again.
    int32_t idx = -1;
    // A freed entry counts as unused again: a second hv_free on it fails and logs the unused-index
    // line.
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    int32_t result = HV_ERROR;
    hvtest::freeSession(api, idx, &result);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(api.free(idx, nullptr, nullptr, nullptr), HV_ERROR);
    EXPECT_EQ(isolatedLogMessages().back(),
              "hv_free called on unused session idx: " + std::to_string(idx));
}

// Without a created library, allocation fails even though it has already written the index.
TEST_F(SessionTableDl, SessionsNeedACreatedLibrary) {
    int32_t idx = -1;
    EXPECT_EQ(api.newVirtualTerminal(0, &idx), HV_ERROR);
    EXPECT_EQ(idx, 0);  // written, but the entry stays free
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    // Before allocation, index 0 is unused and resize refuses it.
    EXPECT_EQ(api.virtualTerminalResize(0, 1, 1), HV_ERROR);
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    EXPECT_EQ(idx, 0);
    // A null out-pointer for the index is refused with its own log line.
    EXPECT_EQ(api.newVirtualTerminal(0, nullptr), HV_ERROR);
    EXPECT_EQ(isolatedLogMessages().back(),
              "hv_newVirtualTerminal called without a pointer for the idx");
}

// Arguments that must not be read are refused with a line of their own.
TEST_F(SessionTableDl, ArgumentsThatCannotBeRead) {
    // Each case announces counts or capacities that its pointers cannot back. The export must
    // refuse before reading anything, and log the line listed.
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    uint8_t address[1][16] = {};
    uint16_t port[1] = {};
    uint8_t origin[1] = {};
    uint16_t internalPort = 0;
    int32_t one = 1;
    int32_t minusOne = -1;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* line;
    };
    // In the addOutputs cases the last argument is the relay count. The third case announces one
    // external address but passes a null port array.
    const std::vector<Case> cases = {
        {"negative relay count",
         [&] { return api.addOutputs(idx, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1); },
         "hv_addOutputs called with a negative count"},
        {"relays without arrays",
         [&] { return api.addOutputs(idx, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 2); },
         "hv_addOutputs called without the arrays its counts announce"},
        {"external addresses without ports",
         [&] { return api.addOutputs(idx, 9, nullptr, 0, address, nullptr, 1, nullptr, nullptr, nullptr, nullptr, 0); },
         "hv_addOutputs called without the arrays its counts announce"},
        {"inputs without a count",
         [&] { return api.inputs(idx, &internalPort, address, nullptr, address, port, address, port, port, origin, &one); },
         "hv_inputs called without a pointer for the port or a count"},
        {"inputs with a negative capacity",
         [&] { return api.inputs(idx, &internalPort, address, &minusOne, address, port, address, port, port, origin, &one); },
         "hv_inputs called with a negative capacity"},
        {"inputs without relay arrays",
         [&] { return api.inputs(idx, &internalPort, address, &one, nullptr, port, address, port, port, origin, &one); },
         "hv_inputs called without the arrays its capacities announce"},
        {"conversions without arrays",
         [&] { return api.convertRelays(idx, nullptr, nullptr, nullptr, nullptr, 3); },
         "hv_convertRelays called without the arrays its count announces"},
        {"stream without a key", [&] { return api.stream(idx, "cert", nullptr, "peer"); },
         "hv_stream called without a certificate, key or peer certificate"},
        {"message with a negative length", [&] { return api.virtualTerminalMessage(idx, nullptr, -1); },
         "hv_virtualTerminalMessage called with a negative length or without data"},
        {"message without data", [&] { return api.virtualTerminalMessage(idx, nullptr, 4); },
         "hv_virtualTerminalMessage called with a negative length or without data"},
    };
    // Each refusal returns HV_ERROR, and its line is the last one logged.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), HV_ERROR) << c.what;
        EXPECT_EQ(isolatedLogMessages().back(), c.line) << c.what;
    }
    // What the interface explicitly allows: empty groups, a negative number
    // of conversions (none), an empty message.
    EXPECT_EQ(api.addOutputs(idx, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), HV_OK);
    // A negative number of conversions counts as none, so null arrays are accepted.
    EXPECT_EQ(api.convertRelays(idx, nullptr, nullptr, nullptr, nullptr, -5), HV_OK);
    EXPECT_EQ(api.virtualTerminalMessage(idx, nullptr, 0), HV_OK);
}

// With no relay handed over, the first query is already ready.
TEST_F(SessionTableDl, InputsWithoutRelaysAreReadyAtOnce) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    // queryInputs makes a single call, so an HV_OK here means no waiting was needed.
    hvtest::Inputs in = hvtest::queryInputs(api, idx);
    ASSERT_EQ(in.result, HV_OK);
    EXPECT_NE(in.internalPort, 0);
    EXPECT_TRUE(in.relays.empty());
    // The machine's interface addresses, never loopback.
    for (const hvtest::Address16& a : in.internal) EXPECT_NE(a, hvtest::loopbackV4());
    // The log reports the number of internal inputs and their port. With no interface addresses it
    // reports "MiMo has no inputs" instead.
    EXPECT_TRUE(logged("MiMo has " + std::to_string(in.internal.size()) +
                       " internal inputs bound to port " + std::to_string(in.internalPort)) ||
                (in.internal.empty() && logged("MiMo has no inputs")));
}

// A relay handed over is first reported as not ready and later appears among the inputs.
TEST_F(SessionTableDl, RelayInputsNotReadyThenReady) {
    test_peers::FakeRelayOptions relayOptions;
    relayOptions.delayMs = 300;  // slow enough that the first questions find it unresolved
    test_peers::FakeRelay relay(relayOptions);
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    hvtest::RelayOffer offer;
    offer.port = relay.port();
    // The key bytes are arbitrary test values that the fake relay accepts.
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(offer.key, key, 8);
    ASSERT_EQ(hvtest::addRelayOutputs(api, idx, {offer}), HV_OK);
    int notReady = 0;
    // waitForInputs polls until the inputs are ready, counting not-ready answers into notReady.
    // The relay's 300 ms delay ensures at least one such answer.
    hvtest::Inputs in = hvtest::waitForInputs(api, idx, seconds(30), &notReady);
    ASSERT_EQ(in.result, HV_OK);
    EXPECT_GT(notReady, 0);
    ASSERT_EQ(in.relays.size(), 1u);
    // Relay and reflexive address are both loopback. The reflexive port is the session's internal
    // port, because over loopback the relay sees the session's own source port.
    EXPECT_EQ(in.relays[0].relay, hvtest::loopbackV4());
    EXPECT_EQ(in.relays[0].relayPort, relay.port());
    EXPECT_EQ(in.relays[0].reflexive, hvtest::loopbackV4());
    EXPECT_EQ(in.relays[0].reflexivePort, in.internalPort);
    EXPECT_EQ(in.relays[0].origin, 0);
    // The round trip includes the relay's 300 ms delay; the 290 bound leaves 10 ms for timer
    // slack.
    EXPECT_GE(in.relays[0].rtt, 290);

    // Relay inputs beyond the caller's capacity fail the call.
    uint16_t p = 0;
    // A relay capacity of 0 with null relay arrays, while one relay has resolved, fails the whole
    // call.
    uint8_t internal[HV_MAX_ENTRIES][16];
    int32_t internalCount = HV_MAX_ENTRIES;
    int32_t relayCount = 0;
    EXPECT_EQ(api.inputs(idx, &p, internal, &internalCount, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, &relayCount),
              HV_ERROR);
    const std::vector<std::string> lines = isolatedLogMessages();
    ASSERT_GE(lines.size(), 2u);
    // The failure logs two lines in this order: the resolve failure first, then the export's own
    // line.
    EXPECT_EQ(lines[lines.size() - 2], "Could not resolve all relays");
    EXPECT_EQ(lines.back(), "hv_inputs could not query inputs from MiMoBio");
}

// A silent relay never resolves. The inputs become ready without it once it is given up.
TEST_F(SessionTableDl, RelayThatNeverAnswersIsGivenUp) {
    test_peers::FakeRelayOptions relayOptions;
    relayOptions.silent = true;
    test_peers::FakeRelay relay(relayOptions);
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    hvtest::RelayOffer offer;
    offer.port = relay.port();
    ASSERT_EQ(hvtest::addRelayOutputs(api, idx, {offer}), HV_OK);
    // The clock starts right after the relay is handed over.
    const auto start = std::chrono::steady_clock::now();
    // While the relay is asked, peer outputs are refused at once.
    uint8_t agent[1][16] = {};
    std::memcpy(agent[0], hvtest::loopbackV4().data(), 16);
    // Peer outputs are refused while the relay question is pending. The refusal comes back well
    // under 900 ms, so the call does not block waiting for the relay.
    EXPECT_EQ(api.addOutputs(idx, 9, agent, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
              HV_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));

    hvtest::Inputs in = hvtest::waitForInputs(api, idx, seconds(60));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(in.result, HV_OK);
    EXPECT_TRUE(in.relays.empty());
    // The relay is given up three seconds after it was handed over.
    EXPECT_GE(waited, milliseconds(2900));
    // Once the relay is given up, the same peer outputs are accepted.
    EXPECT_EQ(api.addOutputs(idx, 9, agent, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
              HV_OK);
}

// 33 relay offers are one more than the 32 the refusal line names. The whole call is refused.
TEST_F(SessionTableDl, MoreOutputsThanFitAreRefused) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    std::vector<hvtest::RelayOffer> relays(33);
    // Each offer gets a distinct port, so the refusal comes from the count and not from duplicate
    // offers.
    for (size_t i = 0; i < relays.size(); ++i) relays[i].port = static_cast<uint16_t>(9 + i);
    EXPECT_EQ(hvtest::addRelayOutputs(api, idx, relays), HV_ERROR);
    EXPECT_EQ(isolatedLogMessages().back(),
              "hv_addOutputs: more than 32 outputs given, none handed over");
    // Nothing was handed over: the inputs are ready, without relays.
    hvtest::Inputs in = hvtest::queryInputs(api, idx);
    // Nothing was handed over, so the inputs are ready at once and carry no relays.
    EXPECT_EQ(in.result, HV_OK);
    EXPECT_TRUE(in.relays.empty());
}

TEST_F(SessionTableDl, FreeRightAfterOpeningReportsOnlyTheEnd) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    // Text and a resize are accepted before any stream is asked for; neither is ever sent.
    ASSERT_EQ(hvtest::sendText(api, idx, "never sent"), HV_OK);
    ASSERT_EQ(api.virtualTerminalResize(idx, 10, 10), HV_OK);
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, nullptr, &reason);
    // Freeing a session that never connected still reports an orderly close.
    EXPECT_EQ(reason, HV_CLOSE_ORDERLY);
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, seconds(10)));
    // The 100 ms pause gives any late event time to arrive before the recorded states are checked.
    // Only one disconnected state may appear.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(SessionEvents::states(idx), std::vector<int32_t>{HV_STREAM_DISCONNECTED});
    EXPECT_EQ(SessionEvents::badMessageTypes(), 0);
    EXPECT_EQ(SessionEvents::output(idx), "");
    // No path was ever established.
    EXPECT_EQ(text,
              "{\n\t\"type\": \"virtualterminal\",\n\t\"origin\": \"unestablished\",\n\t\"mtu\": 0,"
              "\n\t\"rtt\": 0,\n\t\"family\": \"v4\",\n\t\"network\": \"private\",\n\t"
              "\"sentBytes\": 0,\n\t\"receivedBytes\": 0,\n\t\"sessionLengthMs\": 0\n}");
}

// The session's UDP port is taken: the transport cannot be built, and the
// session still reports its end and frees with statistics of no path.
TEST_F(SessionTableDl, TransportThatCannotBeBuiltStillEnds) {
    // wildcardUdpSocket binds a UDP port and writes its number into port. taken keeps it open for
    // the whole test, so the library cannot bind that port for the session.
    uint16_t port = 0;
    const hvtest::Fd taken = hvtest::wildcardUdpSocket(port);
    ASSERT_GE(taken.get(), 0);

    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    // Allocation still succeeds. The transport failure shows up afterwards, as the disconnected
    // state and the log line.
    ASSERT_EQ(api.newVirtualTerminal(port, &idx), HV_OK);
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, seconds(10)));
    EXPECT_TRUE(logged("Could not create MiMo"));
    EXPECT_EQ(SessionEvents::states(idx), std::vector<int32_t>{HV_STREAM_DISCONNECTED});
    // The entry stays in use, and what needs a transport fails.
    EXPECT_EQ(api.virtualTerminalResize(idx, 80, 24), HV_OK);
    // Asking for inputs needs the transport, so it fails.
    EXPECT_EQ(hvtest::queryInputs(api, idx).result, HV_ERROR);
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, nullptr, &reason);
    // The end is reported as a local error, and the statistics show no path.
    EXPECT_EQ(reason, HV_CLOSE_LOCAL_ERROR);
    EXPECT_NE(text.find("\"origin\": \"unestablished\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sentBytes\": 0,"), std::string::npos) << text;
}

TEST_F(SessionTableDl, StatisticsBufferRules) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    // The buffer is exactly the minimum capacity that hv_free accepts.
    char buffer[HV_STATS_JSON_MIN_CAPACITY];

    // Below the minimum: the session is freed, the text is not written.
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    // Filling with 'z' lets an untouched first byte prove that nothing was written.
    std::memset(buffer, 'z', sizeof buffer);
    int32_t length = HV_STATS_JSON_MIN_CAPACITY - 1;
    int32_t reason = -1;
    // One byte short of the minimum, hv_free returns HV_ERROR, sets length and reason to 0 and
    // writes no text. The session is still released: the next free finds it unused.
    EXPECT_EQ(api.free(idx, buffer, &length, &reason), HV_ERROR);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(api.free(idx, nullptr, nullptr, nullptr), HV_ERROR);
    EXPECT_EQ(isolatedLogMessages().back(),
              "hv_free called on unused session idx: " + std::to_string(idx));

    // Without a buffer the length is left alone; without pointers at all the
    // session is still freed.
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    // 4096 is a marker: without a buffer the length is neither read as a capacity nor overwritten.
    length = 4096;
    EXPECT_EQ(api.free(idx, nullptr, &length, nullptr), HV_OK);
    EXPECT_EQ(length, 4096);
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    EXPECT_EQ(api.free(idx, nullptr, nullptr, nullptr), HV_OK);

    // At the minimum: the text with its NUL, and its length.
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    std::memset(buffer, 'z', sizeof buffer);
    // At the minimum the text and its NUL both fit. The NUL sits at buffer[length], so the
    // capacity counts the terminator and the length does not.
    length = HV_STATS_JSON_MIN_CAPACITY;
    EXPECT_EQ(api.free(idx, buffer, &length, &reason), HV_OK);
    ASSERT_GT(length, 0);
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(length));
    // The text is parsed as JSON to check that what the caller receives is well formed.
    const nlohmann::json stats = nlohmann::json::parse(std::string(buffer, static_cast<size_t>(length)));
    EXPECT_EQ(stats["type"], "virtualterminal");
}

TEST_F(SessionTableDl, SecondStreamRequestIsRefused) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    // The library's own certificate is also given as the peer certificate, so the session waits in
    // the connecting state.
    const hvtest::Identity id = hvtest::libraryCredentials(api);
    EXPECT_EQ(api.stream(idx, id.certPem.c_str(), id.keyPem.c_str(), id.certPem.c_str()), HV_OK);
    // The session is asked for and waits for a peer: "connecting".
    EXPECT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_CONNECTING, seconds(10)));
    // A second stream request on a connecting session fails and adds no state event.
    EXPECT_EQ(api.stream(idx, id.certPem.c_str(), id.keyPem.c_str(), id.certPem.c_str()), HV_ERROR);
    EXPECT_EQ(isolatedLogMessages().back(), "MiMoDTLS::createSession called in unexpected state");
    EXPECT_EQ(SessionEvents::states(idx), std::vector<int32_t>{HV_STREAM_CONNECTING});
}

TEST_F(SessionTableDl, PeerCertificateThatIsNotPemEndsTheSession) {
    Library lib;
    ASSERT_EQ(lib.created, HV_OK);
    int32_t idx = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    const hvtest::Identity id = hvtest::libraryCredentials(api);
    // A peer certificate that is not PEM is accepted by the call; the failure shows up later as
    // the disconnected state.
    EXPECT_EQ(api.stream(idx, id.certPem.c_str(), id.keyPem.c_str(), "not a certificate"), HV_OK);
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, seconds(10)));
    EXPECT_EQ(SessionEvents::states(idx), std::vector<int32_t>{HV_STREAM_DISCONNECTED});
    // The caller's text is never logged whole: its length and a prefix.
    const std::string log = hvtest::readFile(hvtest::isolatedLogFile());
    // "not a certificate" is 17 bytes. The log records that length and only its first 16
    // characters.
    EXPECT_NE(log.find(" Could not load peer certificate: 17 bytes beginning \"not a certificat\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" Could not create SSL Context\n"), std::string::npos);
    // The entry stays in use until it is freed.
    EXPECT_EQ(api.virtualTerminalResize(idx, 80, 24), HV_OK);
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    // The end reason records the failed handshake setup.
    EXPECT_EQ(reason, HV_CLOSE_HANDSHAKE_FAILED);
}

TEST_F(SessionTableDl, DestroyWithSessionsInUse) {
    {
        Library lib;
        ASSERT_EQ(lib.created, HV_OK);
        const hvtest::Identity id = hvtest::libraryCredentials(api);
        for (int i = 0; i < 3; ++i) {
            int32_t idx = -1;
            ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
            if (i == 1) {
                ASSERT_EQ(api.stream(idx, id.certPem.c_str(), id.keyPem.c_str(), id.certPem.c_str()), HV_OK);
                ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_CONNECTING, seconds(10)));
            }
        }
        // The three entries each run a network thread, whether or not they were asked to stream.
        EXPECT_EQ(threadsNamed("netloop srcPort"), 3);
        // Destroy runs while all three entries are still in use.
        EXPECT_EQ(api.destroy(), HV_OK);
        lib.created = HV_ERROR;  // already destroyed
    }
    // Destroy stops and joins all three sessions' threads.
    EXPECT_EQ(threadsNamed("netloop srcPort"), 0);
    // The dispatcher stopped before the sessions were released: their end
    // was never reported.
    for (int32_t idx = 0; idx < 3; ++idx) {
        // None of the three sessions reports a disconnected state, because the dispatcher stopped
        // before they were released.
        for (int32_t state : SessionEvents::states(idx)) EXPECT_NE(state, HV_STREAM_DISCONNECTED) << idx;
    }
    // And the library can be created again, with every entry free.
    Library again;
    ASSERT_EQ(again.created, HV_OK);
    int32_t idx = -1;
    // After destroy, a new library hands out entry 0 again, so the table was emptied.
    ASSERT_EQ(api.newVirtualTerminal(0, &idx), HV_OK);
    EXPECT_EQ(idx, 0);
}

// The process ends (returning from main) while sessions are in use, one of
// them waiting for its peer: the teardown stops and joins their threads.
TEST_F(SessionTableDl, ProcessMayEndWithSessionsInUse) {
    // Runs HV_PROBE_PATH as a separate process. It creates the library, opens two terminals,
    // streams the second to itself and returns from main without freeing. Each step prints its
    // name and result to stderr.
    const hvtest::ProcessResult probe =
        hvtest::runProcess({HV_PROBE_PATH, "create-quiet", "new-vt", "new-vt", "stream-self:1"},
                           {.timeout = seconds(60)});
    // Exit status 0 within the 60 s timeout means teardown at exit stopped and joined the threads.
    EXPECT_EQ(probe.exitStatus, 0) << probe.describe();
    EXPECT_EQ(probe.err, "create-quiet 0\nnew-vt 0\nnew-vt 0\nstream-self:1 0\n");
}

}  // namespace
