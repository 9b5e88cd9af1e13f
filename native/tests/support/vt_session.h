// Test support: virtual-terminal sessions of the real library, loaded with
// dlopen and driven only through its C interface, with the fake agent (and
// the fake relay) at the other end, all on loopback. Used by the session
// tests and the benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dl_library.h"
#include "fake_agent.h"
#include "fake_relay.h"
#include "meeting.h"

namespace hvtest {

using fake_agent::Address16;

// ::ffff:127.0.0.1
inline Address16 loopbackV4() {
    Address16 a{};
    a[10] = 0xff;
    a[11] = 0xff;
    a[12] = 127;
    a[15] = 1;
    return a;
}

// What the library's callbacks delivered, per session index. The library
// takes plain function pointers, so the record is process-wide.
class SessionEvents {
public:
    static void onReserved(int32_t, int32_t) {}
    static void onStreamState(int32_t msgType, int32_t idx, int32_t state) {
        std::lock_guard<std::mutex> lock(s().mutex);
        if (msgType != HV_MSG_STREAM_STATE) ++s().badMessageTypes;
        s().states[idx].push_back(state);
        s().stateTimes[idx].emplace(state, std::chrono::steady_clock::now());
        s().changed.notify_all();
    }
    static void onVtData(int32_t idx, const uint8_t* data, int32_t len) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(s().mutex);
        if (len < 1 || len > HV_MAX_VT_DATA) ++s().badLengths;
        s().output[idx].append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        Gaps& gaps = s().gaps[idx];
        if (gaps.last) gaps.longest = std::max(gaps.longest, now - *gaps.last);
        gaps.last = now;
        s().changed.notify_all();
    }

    static void reset() {
        std::lock_guard<std::mutex> lock(s().mutex);
        s().states.clear();
        s().stateTimes.clear();
        s().output.clear();
        s().gaps.clear();
        s().badMessageTypes = 0;
        s().badLengths = 0;
    }
    static std::vector<int32_t> states(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().states[idx];
    }
    // When the session first reported state; nothing when it has not.
    static std::optional<std::chrono::steady_clock::time_point> stateTime(int32_t idx, int32_t state) {
        std::lock_guard<std::mutex> lock(s().mutex);
        const auto& times = s().stateTimes[idx];
        const auto found = times.find(state);
        if (found == times.end()) return std::nullopt;
        return found->second;
    }
    static std::string output(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().output[idx];
    }
    static size_t outputSize(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().output[idx].size();
    }
    // Removes and returns the output collected so far.
    static std::string takeOutput(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        std::string out;
        out.swap(s().output[idx]);
        return out;
    }
    static int badMessageTypes() {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().badMessageTypes;
    }
    static int badLengths() {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().badLengths;
    }
    // Waits until the session has reported state.
    static bool waitForState(int32_t idx, int32_t state, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(s().mutex);
        return s().changed.wait_for(lock, timeout, [&] {
            for (int32_t seen : s().states[idx])
                if (seen == state) return true;
            return false;
        });
    }
    // Waits until the session's output contains text.
    static bool waitForOutput(int32_t idx, const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(s().mutex);
        return s().changed.wait_for(
            lock, timeout, [&] { return s().output[idx].find(text) != std::string::npos; });
    }
    static bool waitForOutputSize(int32_t idx, size_t size, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(s().mutex);
        return s().changed.wait_for(lock, timeout, [&] { return s().output[idx].size() >= size; });
    }
    // The same, but returns early when the session ended (true only when the
    // output came).
    static bool waitForOutputSizeUnlessEnded(int32_t idx, size_t size, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(s().mutex);
        s().changed.wait_for(lock, timeout, [&] {
            const auto& states = s().states[idx];
            return s().output[idx].size() >= size ||
                   std::find(states.begin(), states.end(), HV_STREAM_DISCONNECTED) != states.end();
        });
        return s().output[idx].size() >= size;
    }

    // The longest time between two deliveries of output since the last
    // restartOutputGaps (zero until the second delivery): how long a transfer
    // stalled.
    static void restartOutputGaps(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        s().gaps[idx] = Gaps();
    }
    static std::chrono::steady_clock::duration longestOutputGap(int32_t idx) {
        std::lock_guard<std::mutex> lock(s().mutex);
        return s().gaps[idx].longest;
    }

private:
    struct Gaps {
        std::optional<std::chrono::steady_clock::time_point> last;
        std::chrono::steady_clock::duration longest{};
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<int32_t, std::vector<int32_t>> states;
        std::map<int32_t, std::map<int32_t, std::chrono::steady_clock::time_point>> stateTimes;
        std::map<int32_t, std::string> output;
        std::map<int32_t, Gaps> gaps;
        int badMessageTypes = 0;
        int badLengths = 0;
    };
    static State& s() {
        static State* state = new State;  // callbacks may come until the process ends
        return *state;
    }
};

// The library created with the recording callbacks, its log echo off;
// destroyed with it.
class Library {
public:
    explicit Library(int32_t relayedRateMbps = 100, int32_t directRateMbps = 100)
        : api(hvApi()) {
        SessionEvents::reset();
        if (api.create == nullptr) return;
        created = api.create(relayedRateMbps, directRateMbps, &SessionEvents::onReserved,
                             &SessionEvents::onStreamState, &SessionEvents::onVtData, "", "", 0, 0);
    }
    ~Library() {
        if (created == HV_OK) api.destroy();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const HvApi& api;
    int32_t created = HV_ERROR;
};

struct Identity {
    std::string keyPem;
    std::string certPem;
};

// Fresh credentials from the library; empty texts when it failed.
inline Identity libraryCredentials(const HvApi& api) {
    std::vector<char> key(8192);
    std::vector<char> cert(8192);
    int32_t keyLen = static_cast<int32_t>(key.size());
    int32_t certLen = static_cast<int32_t>(cert.size());
    Identity id;
    if (api.credentials(key.data(), &keyLen, cert.data(), &certLen) != HV_OK) return id;
    id.keyPem.assign(key.data(), static_cast<size_t>(keyLen));
    id.certPem.assign(cert.data(), static_cast<size_t>(certLen));
    return id;
}

struct RelayInputRecord {
    Address16 relay{};
    uint16_t relayPort = 0;
    Address16 reflexive{};
    uint16_t reflexivePort = 0;
    uint16_t rtt = 0;
    uint8_t origin = 0;
};

struct Inputs {
    int32_t result = HV_ERROR;
    uint16_t internalPort = 0;
    std::vector<Address16> internal;
    std::vector<RelayInputRecord> relays;
};

inline Inputs queryInputs(const HvApi& api, int32_t idx) {
    Inputs in;
    uint8_t internal[HV_MAX_ENTRIES][16] = {};
    uint8_t relays[HV_MAX_ENTRIES][16] = {};
    uint8_t reflexive[HV_MAX_ENTRIES][16] = {};
    uint16_t relayPorts[HV_MAX_ENTRIES] = {};
    uint16_t reflexivePorts[HV_MAX_ENTRIES] = {};
    uint16_t rtts[HV_MAX_ENTRIES] = {};
    uint8_t origins[HV_MAX_ENTRIES] = {};
    int32_t internalCount = HV_MAX_ENTRIES;
    int32_t relayCount = HV_MAX_ENTRIES;
    in.result = api.inputs(idx, &in.internalPort, internal, &internalCount, relays, relayPorts,
                           reflexive, reflexivePorts, rtts, origins, &relayCount);
    if (in.result != HV_OK) return in;
    for (int32_t i = 0; i < internalCount; ++i) {
        Address16 a;
        std::memcpy(a.data(), internal[i], 16);
        in.internal.push_back(a);
    }
    for (int32_t i = 0; i < relayCount; ++i) {
        RelayInputRecord r;
        std::memcpy(r.relay.data(), relays[i], 16);
        std::memcpy(r.reflexive.data(), reflexive[i], 16);
        r.relayPort = relayPorts[i];
        r.reflexivePort = reflexivePorts[i];
        r.rtt = rtts[i];
        r.origin = origins[i];
        in.relays.push_back(r);
    }
    return in;
}

// Asks again every 20 ms while the library answers "not ready"; notReady
// counts those answers.
inline Inputs waitForInputs(const HvApi& api, int32_t idx, std::chrono::milliseconds timeout,
                            int* notReady = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        Inputs in = queryInputs(api, idx);
        if (in.result != HV_NOT_READY || std::chrono::steady_clock::now() > deadline) return in;
        if (notReady != nullptr) ++*notReady;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A relay offered to both sides: its address, port and key.
struct RelayOffer {
    Address16 address = loopbackV4();
    uint16_t port = 0;
    uint8_t key[8] = {};
    uint8_t origin = 0;
};

inline int32_t addRelayOutputs(const HvApi& api, int32_t idx, const std::vector<RelayOffer>& relays) {
    std::vector<std::array<uint8_t, 16>> addresses;
    std::vector<uint16_t> ports;
    std::vector<std::array<uint8_t, 8>> keys;
    std::vector<uint8_t> origins;
    for (const RelayOffer& r : relays) {
        addresses.push_back(r.address);
        ports.push_back(r.port);
        std::array<uint8_t, 8> k;
        std::memcpy(k.data(), r.key, 8);
        keys.push_back(k);
        origins.push_back(r.origin);
    }
    return api.addOutputs(idx, 0, nullptr, 0, nullptr, nullptr, 0,
                          reinterpret_cast<const uint8_t(*)[16]>(addresses.data()), ports.data(),
                          reinterpret_cast<const uint8_t(*)[8]>(keys.data()), origins.data(),
                          static_cast<int32_t>(relays.size()));
}

// The meeting request the program would send: this side's certificate and
// inputs, the terminal size and the relays offered.
inline fake_agent::MeetingRequest meetingRequest(const Identity& id, const Inputs& inputs,
                                                 const std::vector<RelayOffer>& relays,
                                                 int width = 80, int height = 40) {
    fake_agent::MeetingRequest r;
    r.commanderCert = id.certPem;
    r.connInputs.internalPort = inputs.internalPort;
    r.connInputs.internalIpv6s = inputs.internal;
    for (const RelayInputRecord& in : inputs.relays) {
        r.connInputs.relayAddrs.push_back({in.relay, in.relayPort});
        r.connInputs.relayReflexiveAddrs.push_back({in.reflexive, in.reflexivePort});
        r.connInputs.relayRtts.push_back(in.rtt);
        r.connInputs.relayMiMoOrigins.push_back(in.origin);
    }
    r.width = width;
    r.height = height;
    for (const RelayOffer& offer : relays) {
        r.relayOutputs.relayApiKeys.push_back(
            fake_agent::base64Encode(std::vector<uint8_t>(offer.key, offer.key + 8)));
        r.relayOutputs.relayAddrs.push_back({offer.address, offer.port});
        r.relayOutputs.relayMiMoOrigins.push_back(offer.origin);
    }
    return r;
}

// As the program does: every relay this side resolved becomes an endpoint,
// with the negative of the agent's round trip to it (or -1).
inline int32_t convertRelays(const HvApi& api, int32_t idx, const Inputs& inputs,
                             const fake_agent::MeetingResponse& response) {
    std::vector<std::array<uint8_t, 16>> addresses;
    std::vector<uint16_t> ports;
    std::vector<int32_t> priorities;
    std::vector<uint8_t> origins;
    const fake_agent::ConnInputs& agent = response.connInputs.at(0);
    for (const RelayInputRecord& in : inputs.relays) {
        int32_t priority = -1;
        for (size_t i = 0; i < agent.relayAddrs.size() && i < agent.relayRtts.size(); ++i) {
            if (agent.relayAddrs[i].ipv6 == in.relay && agent.relayAddrs[i].port == in.relayPort)
                priority = -static_cast<int32_t>(agent.relayRtts[i]);
        }
        addresses.push_back(in.relay);
        ports.push_back(in.relayPort);
        priorities.push_back(priority);
        origins.push_back(in.origin);
    }
    return api.convertRelays(idx, reinterpret_cast<const uint8_t(*)[16]>(addresses.data()),
                             ports.data(), priorities.data(), origins.data(),
                             static_cast<int32_t>(addresses.size()));
}

// The agent's addresses as peer outputs: its interface addresses with its
// port, and the reflexive addresses the relays saw with their ports.
inline int32_t addAgentOutputs(const HvApi& api, int32_t idx,
                               const fake_agent::MeetingResponse& response) {
    const fake_agent::ConnInputs& agent = response.connInputs.at(0);
    std::vector<std::array<uint8_t, 16>> external;
    std::vector<uint16_t> externalPorts;
    for (const fake_agent::MeetAddr& a : agent.relayReflexiveAddrs) {
        external.push_back(a.ipv6);
        externalPorts.push_back(a.port);
    }
    return api.addOutputs(idx, agent.internalPort,
                          reinterpret_cast<const uint8_t(*)[16]>(agent.internalIpv6s.data()),
                          static_cast<int32_t>(agent.internalIpv6s.size()),
                          reinterpret_cast<const uint8_t(*)[16]>(external.data()),
                          externalPorts.data(), static_cast<int32_t>(external.size()), nullptr,
                          nullptr, nullptr, nullptr, 0);
}

inline int32_t sendText(const HvApi& api, int32_t idx, const std::string& text) {
    return api.virtualTerminalMessage(idx, reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<int32_t>(text.size()));
}

// Frees the session: its statistics text (empty when the call failed), the
// call's result and the session's close reason.
inline std::string freeSession(const HvApi& api, int32_t idx, int32_t* result = nullptr,
                               int32_t* closeReason = nullptr) {
    char stats[HV_STATS_JSON_MIN_CAPACITY] = {};
    int32_t length = sizeof stats;
    int32_t reason = -1;
    const int32_t answer = api.free(idx, stats, &length, &reason);
    if (result != nullptr) *result = answer;
    if (closeReason != nullptr) *closeReason = reason;
    if (answer != HV_OK) return std::string();
    return std::string(stats, static_cast<size_t>(length));
}

// One session set up end to end as the program does it: session, library
// credentials, relays (if any) and inputs, the meeting with the fake agent,
// relay conversions, the DTLS request and the agent's addresses.
struct AgentSession {
    int32_t idx = -1;
    Identity identity;
    Inputs inputs;
    std::unique_ptr<test_peers::FakeAgent> agent;
    std::string error;  // empty when every step succeeded
    // When hv_stream was called.
    std::chrono::steady_clock::time_point streamRequested;
};

struct AgentSessionOptions {
    test_peers::FakeAgentOptions agent;
    std::vector<RelayOffer> relays;
    int width = 80;
    int height = 40;
    // What hv_stream pins; the agent's announced certificate when empty.
    std::string pinnedCert;
    // What hv_stream presents; the identity the meeting announced when
    // empty.
    std::optional<Identity> streamIdentity;
    // Runs once this side's inputs are known, before the agent starts.
    std::function<void(const Inputs&)> beforeAgent;
    // Rewrite this side's inputs as the meeting request gives them to the
    // agent (the session keeps the real ones), and the agent's response
    // before the library is given the agent's addresses and its relays: a
    // test puts something between the two sides this way.
    std::function<void(Inputs&)> rewriteRequestInputs;
    std::function<void(fake_agent::MeetingResponse&)> rewriteResponse;
};

// The agent's own log, for failure messages.
inline std::string agentLog(const AgentSession& s) {
    return s.agent ? s.agent->stderrText() : std::string();
}

// Types a command and waits for a line of its output. The expected text
// must not occur in the command as typed: the terminal echoes the input,
// and the prompt may come before or after that echo.
inline bool typeAndWait(const HvApi& api, const AgentSession& s, const std::string& command,
                        const std::string& expected) {
    return sendText(api, s.idx, command) == HV_OK &&
           SessionEvents::waitForOutput(s.idx, expected, std::chrono::seconds(60));
}

inline std::unique_ptr<AgentSession> startAgentSession(const HvApi& api,
                                                       const AgentSessionOptions& options) {
    auto s = std::make_unique<AgentSession>();
    auto fail = [&](const std::string& why) {
        s->error = why;
        return std::move(s);
    };
    if (api.newVirtualTerminal(0, &s->idx) != HV_OK) return fail("hv_newVirtualTerminal failed");
    s->identity = libraryCredentials(api);
    if (s->identity.certPem.empty()) return fail("hv_credentials failed");
    if (!options.relays.empty() && addRelayOutputs(api, s->idx, options.relays) != HV_OK)
        return fail("hv_addOutputs with the relays failed");
    s->inputs = waitForInputs(api, s->idx, std::chrono::seconds(10));
    if (s->inputs.result != HV_OK)
        return fail("hv_inputs answered " + std::to_string(s->inputs.result));
    if (options.beforeAgent) options.beforeAgent(s->inputs);
    Inputs requested = s->inputs;
    if (options.rewriteRequestInputs) options.rewriteRequestInputs(requested);
    try {
        s->agent = std::make_unique<test_peers::FakeAgent>(
            meetingRequest(s->identity, requested, options.relays, options.width, options.height),
            options.agent);
    } catch (const std::exception& e) {
        return fail(std::string("fake agent: ") + e.what());
    }
    fake_agent::MeetingResponse response = s->agent->response();
    if (options.rewriteResponse) options.rewriteResponse(response);
    if (!s->inputs.relays.empty() && convertRelays(api, s->idx, s->inputs, response) != HV_OK)
        return fail("hv_convertRelays failed");
    const std::string pinned = options.pinnedCert.empty() ? s->agent->certPem() : options.pinnedCert;
    s->streamRequested = std::chrono::steady_clock::now();
    const Identity& presented = options.streamIdentity ? *options.streamIdentity : s->identity;
    if (api.stream(s->idx, presented.certPem.c_str(), presented.keyPem.c_str(), pinned.c_str()) != HV_OK)
        return fail("hv_stream failed");
    if (addAgentOutputs(api, s->idx, response) != HV_OK)
        return fail("hv_addOutputs with the agent's addresses failed");
    return s;
}

}  // namespace hvtest
