// The binding's marshalling against a stand-in function table: what reaches
// the C interface for each operation, how answers and failures come back,
// the not-ready retry of Inputs, and the queues the callbacks post into.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.h"
#include "binding/event_queues.h"
#include "binding/executable_path.h"
#include "orvelapi/base64.h"
#include "support/add_outputs_call.h"
#include "wait_until.h"

namespace {

using namespace orvelcli::native;
using orvelapi::base64Encode;

// Sixteen zero bytes with the first byte set to `first` and the last to `last`. For example,
// bytes16(3, 0xAA) is AA, fourteen zeros, then 03, so each entry and each array can be told apart.
std::string bytes16(std::uint8_t last, std::uint8_t first = 0) {
    std::string b(16, '\0');
    b[0] = static_cast<char>(first);
    b[15] = static_cast<char>(last);
    return b;
}
// Addresses and keys cross the binding's records as base64.
std::string b64(std::string_view bytes) { return base64Encode(bytes); }

// What the stand-in library saw and answers. One per test (reset in SetUp).
struct Stub {
    // Counts every stubbed call except hv_create, which has its own counter in creates.
    int calls = 0;
    // Returned by every stub. A value other than HV_OK makes each call fail, though hv_inputs
    // still answers not ready first while its window lasts.
    std::int32_t result = HV_OK;

    // hv_addOutputs
    struct AddOutputs : hvtest::AddOutputsCall {
        // Set when any array pointer was null. The stub then returns HV_ERROR without reading
        // anything.
        bool anyNull = false;
        // The first entry of each array the call passed as a placeholder.
        std::string placeholderBytes;
    } add;

    // hv_inputs: how often to answer "not ready", then what to report.
    std::chrono::steady_clock::duration notReadyFor{};
    // Taken when the call counter is 1, so it is the start of the not-ready window only when
    // hv_inputs is the test's first counted call.
    std::chrono::steady_clock::time_point firstInputsCall{};
    // Each hv_inputs call appends the capacities it was offered for the internal and relay arrays,
    // in that order.
    std::vector<std::int32_t> capacitiesSeen;
    // The counts written back after a successful call. They may be negative or larger than 32 to
    // test clamping.
    std::int32_t reportInternal = 0, reportRelays = 0;

    // hv_convertRelays, hv_stream, hv_virtualTerminal*
    std::vector<std::string> convertAddresses;
    std::vector<std::uint16_t> convertPorts;
    std::vector<std::int32_t> priorities;
    std::vector<std::uint8_t> convertOrigins;
    std::vector<std::string> streamTexts;
    std::string message;
    std::int32_t cols = 0, rows = 0;

    // hv_credentials, hv_free
    std::int32_t reportKeyLen = 0, reportCertLen = 0, reportStatsLen = 0;
    std::string statsText;

    // hv_create
    int creates = 0;
    // The callbacks passed to hv_create are kept so that the test can call them as the library's
    // threads would.
    hv_vtDataCallback vtData = nullptr;
    hv_streamStateCallback streamState = nullptr;
    // Starts as "unset", so an empty text passed by create is visible.
    std::string relayCert = "unset", relayHost = "unset";
    // Starts at -1, so a 0 passed by create is visible.
    std::int32_t rates[2] = {}, platformFlag = -1, logToStdout = -1;
};
// The stubs capture nothing and reach their state through this global; SetUp replaces it with a
// fresh Stub for each test.
Stub g;

using hvtest::rows16;

Functions stubFunctions() {
    Functions f;
    // Checks that both buffers offer 4096 bytes and fills every byte. It then reports the chosen
    // lengths, so the test sees how many bytes the binding keeps.
    f.credentials = [](char* key, std::int32_t* keyLen, char* cert, std::int32_t* certLen) -> std::int32_t {
        ++g.calls;
        if (g.result != HV_OK) return g.result;
        EXPECT_EQ(*keyLen, 4096);
        EXPECT_EQ(*certLen, 4096);
        std::memset(key, 'k', 4096);
        std::memset(cert, 'c', 4096);
        *keyLen = g.reportKeyLen;
        *certLen = g.reportCertLen;
        return HV_OK;
    };
    // The comma expression counts the call and then returns HV_OK.
    f.log = [](const char*, std::int32_t) -> std::int32_t { return ++g.calls, HV_OK; };
    f.create = [](std::int32_t relayed, std::int32_t direct, hv_reservedCallback, hv_streamStateCallback state,
                  hv_vtDataCallback data, const char* cert, const char* host, std::int32_t platform,
                  std::int32_t toStdout) -> std::int32_t {
        ++g.creates;
        g.rates[0] = relayed;
        g.rates[1] = direct;
        g.streamState = state;
        g.vtData = data;
        g.relayCert = cert;
        g.relayHost = host;
        g.platformFlag = platform;
        g.logToStdout = toStdout;
        // The arguments are recorded before the result is returned, so a failing create still
        // shows what it received.
        return g.result;
    };
    f.newVirtualTerminal = [](std::uint16_t srcPort, std::int32_t* idx) -> std::int32_t {
        ++g.calls;
        EXPECT_EQ(srcPort, 0);
        // The terminal index 7 is written only on success.
        if (g.result == HV_OK) *idx = 7;
        return g.result;
    };
    f.addOutputs = [](std::int32_t idx, std::uint16_t port, const std::uint8_t (*internal)[16], std::int32_t nInternal,
                      const std::uint8_t (*external)[16], const std::uint16_t* externalPorts, std::int32_t nExternal,
                      const std::uint8_t (*relays)[16], const std::uint16_t* relayPorts, const std::uint8_t (*keys)[8],
                      const std::uint8_t* origins, std::int32_t nRelays) -> std::int32_t {
        ++g.calls;
        auto& a = g.add;
        a.idx = idx;
        a.peerInternalPort = port;
        a.anyNull = !internal || !external || !externalPorts || !relays || !relayPorts || !keys || !origins;
        if (a.anyNull) return HV_ERROR;
        // Fills the base record with the counts and array contents read from the call.
        static_cast<hvtest::AddOutputsCall&>(a) = hvtest::AddOutputsCall::read(
            idx, port, internal, nInternal, external, externalPorts, nExternal, relays, relayPorts, keys, origins, nRelays);
        a.placeholderBytes.clear();
        auto placeholder = [&](const void* p, std::size_t size) {
            a.placeholderBytes.append(static_cast<const char*>(p), size);
        };
        // For an empty group only the first entry of each array is read. The binding must still
        // pass valid pointers, and the tests expect those bytes to be zero.
        if (nInternal == 0) placeholder(internal, 16);
        if (nExternal == 0) placeholder(external, 16), placeholder(externalPorts, 2);
        // The relay placeholders add 16 + 2 + 8 + 1 = 27 bytes: address, port, key and origin.
        if (nRelays == 0) placeholder(relays, 16), placeholder(relayPorts, 2), placeholder(keys, 8), placeholder(origins, 1);
        return g.result;
    };
    f.inputs = [](std::int32_t, std::uint16_t* port, std::uint8_t (*internal)[16], std::int32_t* nInternal,
                  std::uint8_t (*relays)[16], std::uint16_t* relayPorts, std::uint8_t (*reflexive)[16],
                  std::uint16_t* reflexivePorts, std::uint16_t* rtts, std::uint8_t* origins,
                  std::int32_t* nRelays) -> std::int32_t {
        ++g.calls;
        const auto now = std::chrono::steady_clock::now();
        if (g.calls == 1) g.firstInputsCall = now;
        // Recorded before the not-ready check, so every retry's offer is seen.
        g.capacitiesSeen.push_back(*nInternal);
        g.capacitiesSeen.push_back(*nRelays);
        // HV_NOT_READY is answered until notReadyFor has passed since the first call.
        if (now - g.firstInputsCall < g.notReadyFor) return HV_NOT_READY;
        if (g.result != HV_OK) return g.result;
        *port = 4242;
        // All 32 entries are filled whatever counts are reported. Entry i ends in byte i+1, and
        // its first byte marks the array (0xAA internal, 0xBB relay, 0xCC reflexive). Relay ports
        // are 1000+i, reflexive ports 2000+i, round-trip times 10+i, and origins alternate 0 and
        // 1.
        for (int i = 0; i < 32; ++i) {
            std::memcpy(internal[i], bytes16(static_cast<std::uint8_t>(i + 1), 0xAA).data(), 16);
            std::memcpy(relays[i], bytes16(static_cast<std::uint8_t>(i + 1), 0xBB).data(), 16);
            std::memcpy(reflexive[i], bytes16(static_cast<std::uint8_t>(i + 1), 0xCC).data(), 16);
            relayPorts[i] = static_cast<std::uint16_t>(1000 + i);
            reflexivePorts[i] = static_cast<std::uint16_t>(2000 + i);
            rtts[i] = static_cast<std::uint16_t>(10 + i);
            origins[i] = static_cast<std::uint8_t>(i % 2);
        }
        *nInternal = g.reportInternal;
        *nRelays = g.reportRelays;
        return HV_OK;
    };
    f.stream = [](std::int32_t, const char* cert, const char* key, const char* peer) -> std::int32_t {
        ++g.calls;
        g.streamTexts = {cert, key, peer};
        return g.result;
    };
    f.convertRelays = [](std::int32_t, const std::uint8_t (*addresses)[16], const std::uint16_t* ports,
                         const std::int32_t* priorities, const std::uint8_t* origins, std::int32_t n) -> std::int32_t {
        ++g.calls;
        // Exactly n entries of each array are copied.
        g.convertAddresses = rows16(addresses, n);
        g.convertPorts.assign(ports, ports + n);
        g.priorities.assign(priorities, priorities + n);
        g.convertOrigins.assign(origins, origins + n);
        return g.result;
    };
    f.virtualTerminalMessage = [](std::int32_t, const std::uint8_t* data, std::int32_t len) -> std::int32_t {
        ++g.calls;
        g.message.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        return g.result;
    };
    f.virtualTerminalResize = [](std::int32_t, std::int32_t cols, std::int32_t rows) -> std::int32_t {
        ++g.calls;
        g.cols = cols;
        g.rows = rows;
        return g.result;
    };
    f.free = [](std::int32_t, char* stats, std::int32_t* statsLen, std::int32_t* closeReason) -> std::int32_t {
        ++g.calls;
        // The stats buffer must offer 4096 bytes.
        EXPECT_EQ(*statsLen, 4096);
        *closeReason = 3;
        if (g.result != HV_OK) return g.result;
        // The whole buffer is filled with 'x' before the text is copied to its start, so any byte
        // the binding keeps beyond the text shows up as 'x'.
        std::memset(stats, 'x', 4096);
        std::memcpy(stats, g.statsText.data(), g.statsText.size());
        *statsLen = g.reportStatsLen;
        return HV_OK;
    };
    return f;
}

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { g = Stub{}; }
    Binding lib{stubFunctions()};
};

TEST(DecodeIPv6, AcceptsSixteenBytesOnly) {
    // Only a base64 text that decodes to exactly 16 bytes is accepted. Errors give the decoded
    // length, or the offset of the first illegal byte: 3 in "not base64!", and 4 for the line end
    // in "AAAA\n".
    EXPECT_EQ(*decodeIPv6(b64(bytes16(1))).value, bytes16(1));
    const struct {
        std::string text, error;
    } cases[] = {
        {"AQIDBA==", "ipv6 must be 16 bytes, got 4"},
        {"", "ipv6 must be 16 bytes, got 0"},
        {b64(std::string(17, 'a')), "ipv6 must be 16 bytes, got 17"},
        {"not base64!", "decode ipv6 \"not base64!\": illegal base64 data at input byte 3"},
        {"AAAA\n", "decode ipv6 \"AAAA\\n\": illegal base64 data at input byte 4"},
    };
    for (const auto& c : cases) {
        auto r = decodeIPv6(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error->message, c.error);
    }
}

// Relay keys are decoded and fitted to 8 bytes. A 5-byte key gets three zero bytes, and a 10-byte
// key keeps its first 8. Addresses, ports and origins keep their order.
TEST_F(BindingTest, RelayOutputsFillTheRelayGroupWithKeySlotsOfEightBytes) {
    const std::vector<RelayOutput> relays = {
        {{b64(bytes16(1)), 3478}, b64("\x01\x02\x03\x04\x05"), 0},  // short key: zero padded
        {{b64(bytes16(2)), 443}, b64("ABCDEFGHIJ"), 1},             // long key: cut to 8
        {{b64(bytes16(3)), 1}, b64("12345678"), 0},
    };
    ASSERT_FALSE(lib.AddRelayOutputs(5, relays));
    const auto& a = g.add;
    EXPECT_EQ(a.idx, 5);
    EXPECT_EQ(a.relayCount, 3);
    EXPECT_EQ(a.relays, (std::vector<std::string>{bytes16(1), bytes16(2), bytes16(3)}));
    EXPECT_EQ(a.relayPorts, (std::vector<std::uint16_t>{3478, 443, 1}));
    EXPECT_EQ(a.keys, (std::vector<std::string>{std::string("\x01\x02\x03\x04\x05\0\0\0", 8), "ABCDEFGH", "12345678"}));
    EXPECT_EQ(a.origins, (std::vector<std::uint8_t>{0, 1, 0}));
    // The peer group is empty, its arrays valid placeholders holding zero.
    EXPECT_EQ(a.peerInternalPort, 0);
    EXPECT_EQ(a.internalCount, 0);
    EXPECT_EQ(a.externalCount, 0);
    // The empty peer group passes 34 zero bytes: 16 for the internal address, then 16 + 2 for the
    // external address and port.
    EXPECT_EQ(a.placeholderBytes, std::string(16 + 16 + 2, '\0'));
}

TEST_F(BindingTest, EmptyGroupsStillPassValidPointers) {
    ASSERT_FALSE(lib.AddRelayOutputs(1, {}));
    EXPECT_EQ(g.calls, 1);
    EXPECT_FALSE(g.add.anyNull);
    EXPECT_EQ(g.add.relayCount, 0);
    // With no relays and no peers every group passes placeholders: 16 + 16 + 2 + 16 + 2 + 8 + 1 =
    // 61 zero bytes.
    EXPECT_EQ(g.add.placeholderBytes, std::string(16 + 16 + 2 + 16 + 2 + 8 + 1, '\0'));

    ASSERT_FALSE(lib.AddPeerOutputs(1, 9000, {}, {}));
    EXPECT_EQ(g.calls, 2);
    EXPECT_FALSE(g.add.anyNull);
    // The peer's internal port is passed even when both of its lists are empty.
    EXPECT_EQ(g.add.peerInternalPort, 9000);
    EXPECT_EQ(g.add.internalCount, 0);
    EXPECT_EQ(g.add.externalCount, 0);
    EXPECT_EQ(g.add.relayCount, 0);
}

TEST_F(BindingTest, PeerOutputsFillThePeerGroup) {
    ASSERT_FALSE(lib.AddPeerOutputs(2, 41234, {b64(bytes16(1)), b64(bytes16(2))},
                                    {{b64(bytes16(3)), 50000}, {b64(bytes16(4)), 50001}}));
    const auto& a = g.add;
    EXPECT_EQ(a.peerInternalPort, 41234);
    EXPECT_EQ(a.internal, (std::vector<std::string>{bytes16(1), bytes16(2)}));
    EXPECT_EQ(a.external, (std::vector<std::string>{bytes16(3), bytes16(4)}));
    EXPECT_EQ(a.externalPorts, (std::vector<std::uint16_t>{50000, 50001}));
    EXPECT_EQ(a.relayCount, 0);
    // Here the relay group is the empty one: 16 + 2 + 8 + 1 = 27 zero bytes.
    EXPECT_EQ(a.placeholderBytes, std::string(16 + 2 + 8 + 1, '\0'));
}

// Each error names the list and the zero-based position of the bad entry, such as "endpoint 2" for
// the third. Zero calls after all cases shows that every input is checked before the C interface
// is reached.
TEST_F(BindingTest, BadAddressesAndKeysNameTheirPositionAndCallNothing) {
    const std::string good = b64(bytes16(1)), four = "AQIDBA==";
    const std::string fourBytes = "ipv6 must be 16 bytes, got 4";
    struct Case {
        std::function<orvelapi::Status()> call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&] { return lib.AddRelayOutputs(0, {{{good, 1}, b64("k"), 0}, {{four, 1}, b64("k"), 0}}); },
         "relay 1: " + fourBytes},
        {[&] { return lib.AddRelayOutputs(0, {{{good, 1}, "%%%", 0}}); },
         "relay 0 api key: illegal base64 data at input byte 0"},
        {[&] { return lib.AddPeerOutputs(0, 1, {good, four}, {}); }, "internal ipv6 1: " + fourBytes},
        {[&] { return lib.AddPeerOutputs(0, 1, {good}, {{"@", 5}}); },
         "external ipv6 0: decode ipv6 \"@\": illegal base64 data at input byte 0"},
        {[&] { return lib.ConvertRelays(0, {{{good, 1}, -1, 0}, {{good, 1}, -1, 0}, {{four, 1}, -1, 0}}); },
         "endpoint 2: " + fourBytes},
    };
    for (const auto& c : cases) {
        auto err = c.call();
        ASSERT_TRUE(err) << c.error;
        EXPECT_EQ(err->message, c.error);
    }
    EXPECT_EQ(g.calls, 0);
}

// Each failure names the C function and its integer result. The peer form of hv_addOutputs adds
// "(peer)", which keeps it apart from the relay call. A failed Free still returns the close reason
// and empty stats.
TEST_F(BindingTest, FailedCallsNameTheFunctionAndItsResult) {
    g.result = 1;
    const std::string addr = b64(bytes16(1));
    EXPECT_EQ(lib.Credentials().error->message, "hv_credentials returned 1");
    EXPECT_EQ(lib.NewVirtualTerminal().error->message, "hv_newVirtualTerminal returned 1");
    EXPECT_EQ(lib.AddRelayOutputs(0, {})->message, "hv_addOutputs returned 1");
    EXPECT_EQ(lib.AddPeerOutputs(0, 1, {addr}, {})->message, "hv_addOutputs (peer) returned 1");
    EXPECT_EQ(lib.Inputs(0).error->message, "hv_inputs returned 1");
    EXPECT_EQ(lib.ConvertRelays(0, {{{addr, 1}, -1, 0}})->message, "hv_convertRelays returned 1");
    EXPECT_EQ(lib.Stream(0, "a", "b", "c")->message, "hv_stream returned 1");
    EXPECT_EQ(lib.VirtualTerminalMessage(0, "x")->message, "hv_virtualTerminalMessage returned 1");
    EXPECT_EQ(lib.VirtualTerminalResize(0, 80, 24)->message, "hv_virtualTerminalResize returned 1");
    const FreeResult freed = lib.Free(0);
    EXPECT_EQ(freed.Err->message, "hv_free returned 1");
    EXPECT_EQ(freed.StatsJson, "");
    EXPECT_EQ(freed.CloseReason, 3);
}

TEST(BindingNotLoaded, EveryOperationReportsTheLoadError) {
    // A binding made from a load error instead of a function table.
    Binding lib(orvelapi::Error{"open library /x/libhv_commander.so: gone"});
    // Every operation prefixes the load error with "native library not loaded: ", while loadErr
    // returns the cause alone.
    const std::string want = "native library not loaded: open library /x/libhv_commander.so: gone";
    EXPECT_EQ(lib.loadErr()->message, "open library /x/libhv_commander.so: gone");
    EXPECT_EQ(lib.Credentials().error->message, want);
    EXPECT_EQ(lib.Create()->message, want);
    EXPECT_EQ(lib.NewVirtualTerminal().error->message, want);
    EXPECT_EQ(lib.AddRelayOutputs(0, {})->message, want);
    EXPECT_EQ(lib.AddPeerOutputs(0, 0, {}, {})->message, want);
    EXPECT_EQ(lib.Inputs(0).error->message, want);
    EXPECT_EQ(lib.ConvertRelays(0, {})->message, want);
    EXPECT_EQ(lib.Stream(0, "", "", "")->message, want);
    EXPECT_EQ(lib.VirtualTerminalMessage(0, "")->message, want);
    EXPECT_EQ(lib.VirtualTerminalResize(0, 1, 1)->message, want);
    EXPECT_EQ(lib.Free(0).Err->message, want);
    lib.Log("[orvelcli] nowhere");  // does nothing
}

TEST_F(BindingTest, NothingToSendMakesNoCall) {
    // Empty input means no call: an empty relay list, an empty message, and an empty log line. A
    // non-empty log line is passed on.
    EXPECT_FALSE(lib.ConvertRelays(0, {}));
    EXPECT_FALSE(lib.VirtualTerminalMessage(0, ""));
    lib.Log("");
    EXPECT_EQ(g.calls, 0);
    lib.Log("[orvelcli] a line");
    EXPECT_EQ(g.calls, 1);
}

// Only the reported number of entries is converted, each address to base64. For example,
// RelayAddrs[2] is bytes16(3, 0xBB) with port 1000 + 2 = 1002, and origins follow 0, 1, 0.
TEST_F(BindingTest, InputsConvertTheArraysToBase64Records) {
    g.reportInternal = 2;
    g.reportRelays = 3;
    auto r = lib.Inputs(1);
    ASSERT_TRUE(r) << r.error->message;
    const InputsResult& in = *r.value;
    EXPECT_EQ(in.InternalPort, 4242);
    EXPECT_EQ(in.InternalIPv6s, (std::vector<std::string>{b64(bytes16(1, 0xAA)), b64(bytes16(2, 0xAA))}));
    ASSERT_EQ(in.RelayAddrs.size(), 3u);
    ASSERT_EQ(in.RelayReflexiveAddrs.size(), 3u);
    EXPECT_EQ(in.RelayAddrs[2].IPv6, b64(bytes16(3, 0xBB)));
    EXPECT_EQ(in.RelayAddrs[2].Port, 1002);
    EXPECT_EQ(in.RelayReflexiveAddrs[0].IPv6, b64(bytes16(1, 0xCC)));
    EXPECT_EQ(in.RelayReflexiveAddrs[0].Port, 2000);
    EXPECT_EQ(in.RelayRtts, (std::vector<std::uint16_t>{10, 11, 12}));
    EXPECT_EQ(in.RelayMiMoOrigins, (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST_F(BindingTest, InputsCountsBeyondTheArraysAreClamped) {
    // Negative counts become 0 and counts above the 32-entry arrays become 32. For example, 40 and
    // 1000 give 32 and 32, while 32 and 31 pass unchanged. The relay side arrays follow the
    // clamped relay count.
    for (auto [internal, relays, wantInternal, wantRelays] :
         {std::tuple{0, 0, 0u, 0u}, {-5, -1, 0u, 0u}, {40, 1000, 32u, 32u}, {32, 31, 32u, 31u}}) {
        g.reportInternal = internal;
        g.reportRelays = relays;
        auto r = lib.Inputs(0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value->InternalIPv6s.size(), wantInternal) << internal;
        EXPECT_EQ(r.value->RelayAddrs.size(), wantRelays) << relays;
        EXPECT_EQ(r.value->RelayRtts.size(), wantRelays);
        EXPECT_EQ(r.value->RelayMiMoOrigins.size(), wantRelays);
    }
}

TEST_F(BindingTest, InputsRetryWhileNotReady) {
    // The stub stays not ready for 300 ms. Inputs keeps calling and returns the first answer after
    // that.
    g.notReadyFor = std::chrono::milliseconds(300);
    g.reportRelays = 1;
    const auto start = std::chrono::steady_clock::now();
    auto r = lib.Inputs(0);
    ASSERT_TRUE(r) << r.error->message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GT(g.calls, 2);
    // Every call offers the whole capacity again.
    for (auto capacity : g.capacitiesSeen) EXPECT_EQ(capacity, 32);
    EXPECT_EQ(r.value->RelayAddrs.size(), 1u);
}

TEST_F(BindingTest, InputsGiveUpAfterFourSecondsNotReady) {
    // The stub never becomes ready. Inputs stops after about four seconds and reports the
    // not-ready result itself, shown as 2. The 3990 ms bound leaves room for clock granularity.
    g.notReadyFor = std::chrono::hours(1);
    const auto start = std::chrono::steady_clock::now();
    auto r = lib.Inputs(0);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error->message, "hv_inputs returned 2");
    EXPECT_GE(took, std::chrono::milliseconds(3990));
    EXPECT_GT(g.calls, 10);
}

TEST_F(BindingTest, ConvertRelaysPassesTheEndpoints) {
    // Priorities pass as given, negative ones included, with the origin of each endpoint.
    ASSERT_FALSE(lib.ConvertRelays(3, {{{b64(bytes16(1)), 3478}, -25, 0}, {{b64(bytes16(2)), 443}, -1, 1}}));
    EXPECT_EQ(g.convertAddresses, (std::vector<std::string>{bytes16(1), bytes16(2)}));
    EXPECT_EQ(g.convertPorts, (std::vector<std::uint16_t>{3478, 443}));
    EXPECT_EQ(g.priorities, (std::vector<std::int32_t>{-25, -1}));
    EXPECT_EQ(g.convertOrigins, (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(BindingTest, TextsAndBytesCrossUnchanged) {
    ASSERT_FALSE(lib.Stream(0, "CERT", "KEY", "PEER"));
    EXPECT_EQ(g.streamTexts, (std::vector<std::string>{"CERT", "KEY", "PEER"}));
    // The message is passed by length, so a NUL and a 0xff byte cross unchanged.
    ASSERT_FALSE(lib.VirtualTerminalMessage(0, std::string("a\0\x03\xff", 4)));
    EXPECT_EQ(g.message, std::string("a\0\x03\xff", 4));
    ASSERT_FALSE(lib.VirtualTerminalResize(0, 132, 43));
    EXPECT_EQ(g.cols, 132);
    EXPECT_EQ(g.rows, 43);
    auto idx = lib.NewVirtualTerminal();
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx.value, 7);
}

TEST_F(BindingTest, ReportedLengthsNeverReachPastTheBuffers) {
    const struct {
        std::int32_t key, cert;
        std::size_t wantKey, wantCert;
    } cases[] = {{119, 400, 119, 400}, {5000, -3, 4096, 0}};
    for (const auto& c : cases) {
        g.reportKeyLen = c.key;
        g.reportCertLen = c.cert;
        auto r = lib.Credentials();
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value->KeyPem, std::string(c.wantKey, 'k'));
        EXPECT_EQ(r.value->CertPem, std::string(c.wantCert, 'c'));
    }
    g.statsText = std::string("{\"origin\":\"p2p\"}\0", 17);
    // A length that counts the trailing NUL keeps the 16 characters before it.
    g.reportStatsLen = 17;  // counting the NUL
    EXPECT_EQ(lib.Free(0).StatsJson, "{\"origin\":\"p2p\"}");
    // With 9999 clamped to 4096, the text still stops at its first NUL.
    g.reportStatsLen = 9999;
    EXPECT_EQ(lib.Free(0).StatsJson, "{\"origin\":\"p2p\"}");
    g.statsText = "";
    g.reportStatsLen = 9999;
    // With no NUL in the buffer, all 4096 clamped bytes are kept.
    EXPECT_EQ(lib.Free(0).StatsJson, std::string(4096, 'x'));
}

TEST_F(BindingTest, CreateRunsOnceAndItsCallbacksPostCopies) {
    // Only the first Create calls hv_create; the second returns no error and makes no call. The
    // create stub recorded rates of 100 and 100, empty texts, and zero flags.
    ASSERT_FALSE(lib.Create());
    ASSERT_FALSE(lib.Create());
    EXPECT_EQ(g.creates, 1);
    EXPECT_EQ(g.rates[0], 100);
    EXPECT_EQ(g.rates[1], 100);
    EXPECT_EQ(g.relayCert, "");
    EXPECT_EQ(g.relayHost, "");
    EXPECT_EQ(g.platformFlag, 0);
    EXPECT_EQ(g.logToStdout, 0);
    ASSERT_NE(g.vtData, nullptr);
    ASSERT_NE(g.streamState, nullptr);

    // More events than any reader has taken are all kept, in order.
    std::string buffer(255, '\0');
    for (int i = 0; i < 1000; ++i) {
        buffer.assign(255, static_cast<char>(i % 251));
        // Lengths run from 1 to 255 and each byte is i mod 251. Overwriting the buffer right after
        // the call proves that the callback queued a copy, not the library's memory.
        g.vtData(i % 3, reinterpret_cast<const std::uint8_t*>(buffer.data()), i % 255 + 1);
        buffer.assign(255, '?');  // the library's buffer is reused at once
        g.streamState(HV_MSG_STREAM_STATE, i % 3, i % 3);
    }
    for (int i = 0; i < 1000; ++i) {
        auto data = VTDataChan().tryPop();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->Idx, i % 3);
        ASSERT_EQ(data->Data, std::string(static_cast<std::size_t>(i % 255 + 1), static_cast<char>(i % 251)));
        auto state = StreamStateChan().tryPop();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->MsgType, HV_MSG_STREAM_STATE);
        EXPECT_EQ(state->Idx, i % 3);
        EXPECT_EQ(state->State, i % 3);
    }
    // All 1000 events of each kind were queued and popped in order, with none left over.
    EXPECT_FALSE(VTDataChan().tryPop());
    EXPECT_FALSE(StreamStateChan().tryPop());
}

TEST_F(BindingTest, CreateReportsAFailureOnlyOnce) {
    // The failure is returned once; later calls neither fail nor reach hv_create again.
    g.result = 1;
    EXPECT_EQ(lib.Create()->message, "hv_create returned 1");
    EXPECT_FALSE(lib.Create());
    EXPECT_EQ(g.creates, 1);
}

TEST(EventChannel, AWaiterSeesItsStopConditionAndEventsStillQueued) {
    EventChannel<int> channel;
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        channel.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    // The waker sets the stop condition and wakes the channel, so popUntil returns nothing long
    // before its 5-minute deadline.
    EXPECT_FALSE(channel.popUntil(start + std::chrono::minutes(5), [&] { return stop.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    waker.join();
    channel.push(1);
    // An event already queued is returned even when the condition holds.
    EXPECT_EQ(channel.popUntil(start + std::chrono::minutes(5), [] { return true; }), 1);
    // With nothing queued, popUntil returns empty at its short deadline.
    EXPECT_FALSE(channel.popUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
}

// The output queue with a reader slower than its poster: how much of a
// claimed session's output waits, by the queue's own count.
class OutputQueue : public ::testing::Test {
protected:
    // The per-session bound under test, in bytes.
    static constexpr std::size_t kLimit = SessionOutputBound::kLimitBytes;
    static constexpr std::size_t kSegment = 255;  // the library's largest

    std::size_t queued(std::int32_t idx) {
        // Reads the bound's byte count for one session through the channel.
        return channel.readBound([idx](const SessionOutputBound& bound) { return bound.queued(idx); });
    }
    // True while at least one poster is blocked on the bound.
    bool posterHeld() { return channel.waitingPosters() > 0; }

    // Posts `total` bytes for `idx` in segments, each byte the running count
    // modulo 251, as the library's dispatcher thread would.
    std::thread poster(std::int32_t idx, std::size_t total, std::atomic<bool>& done) {
        return std::thread([this, idx, total, &done] {
            std::string segment;
            for (std::size_t sent = 0; sent < total; sent += segment.size()) {
                segment.resize(std::min(kSegment, total - sent));
                // Each byte is its running offset mod 251, so the reader can check order across
                // segment boundaries.
                for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>((sent + i) % 251);
                channel.push(VTData{idx, segment});
                // Output of a session nobody reads goes in among it.
                if (sent % (1000 * kSegment) == 0) channel.push(VTData{idx + 1, "unread"});
            }
            done = true;
            // The wake lets a reader blocked in popUnless see that done is set.
            channel.wake();
        });
    }

    VTDataChannel channel;
};

// 50 MB pass through claimed session 3. The reader checks byte order, and at each megabyte it
// waits until the poster is held. The queue must never exceed kLimit, and the poster must be held
// more than 30 times.
TEST_F(OutputQueue, AClaimedSessionStaysUnderTheBoundWhileFiftyMegabytesPass) {
    constexpr std::int32_t kIdx = 3;
    constexpr std::size_t kTotal = 50u * 1000 * 1000;
    // While the claim lives, posts for session 3 wait once its queued bytes reach the bound.
    auto claim = std::make_unique<ClaimedOutput>(channel, kIdx);
    std::atomic<bool> done{false};
    std::thread post = poster(kIdx, kTotal, done);
    // Also when a check fails half-way: nothing holds the poster back.
    const auto finish = [&] {
        // Dropping the claim first lets a held poster finish, so the join cannot hang.
        claim.reset();
        if (post.joinable()) post.join();
    };
    // Runs finish when an ASSERT returns early from the test body.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{finish};

    std::size_t received = 0, mostQueued = 0, held = 0;
    bool inOrder = true;
    // The loop can end once done is set while events are still queued; those are drained after
    // finish.
    while (auto event = channel.popUnless([&] { return done.load(); })) {
        mostQueued = std::max(mostQueued, queued(kIdx));
        // The unread entries for the other session are skipped.
        if (event->Idx != kIdx) continue;
        for (std::size_t i = 0; i < event->Data.size(); ++i) {
            inOrder = inOrder && event->Data[i] == static_cast<char>((received + i) % 251);
        }
        const std::size_t before = received;
        received += event->Data.size();
        // A slow reader: every megabyte it waits until the poster is held.
        if (before / 1000000 != received / 1000000) {
            ASSERT_TRUE(hvtest::waitUntil([&] { return done.load() || posterHeld(); }, std::chrono::minutes(2)));
            // Counted only when the poster is held, not when it has finished.
            if (!done) ++held;
            mostQueued = std::max(mostQueued, queued(kIdx));
        }
    }
    finish();
    while (auto event = channel.tryPop()) {
        if (event->Idx == kIdx) received += event->Data.size();
    }
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(inOrder);
    EXPECT_LE(mostQueued, kLimit);
    EXPECT_GT(held, 30u);
    // After draining, the bound counts nothing left for the session.
    EXPECT_EQ(queued(kIdx), 0u);
}

TEST_F(OutputQueue, UnclaimedOutputNeverWaitsAndGivingUpAClaimLetsAWaitingPosterGoOn) {
    // Nobody reads session 5: its output is queued without waiting.
    std::atomic<bool> unreadDone{false};
    // Session 5 has no claim, so twice the bound is queued and the poster returns without waiting.
    poster(5, 2 * kLimit, unreadDone).join();
    EXPECT_EQ(queued(5), 2 * kLimit);

    auto claim = std::make_unique<ClaimedOutput>(channel, 7);
    std::atomic<bool> done{false};
    std::thread post = poster(7, kLimit + kLimit / 2, done);
    // The claimed session's poster sends one and a half times the bound and is held with at most
    // kLimit queued.
    ASSERT_TRUE(hvtest::waitUntil([&] { return posterHeld(); }, std::chrono::minutes(2)));
    EXPECT_FALSE(done);
    EXPECT_LE(queued(7), kLimit);
    claim.reset();
    // Giving up the claim lets the held poster go on, and all its bytes end up queued.
    post.join();
    EXPECT_EQ(queued(7), kLimit + kLimit / 2);
}

TEST(ProgramPath, RelativePathsJoinTheStartDirectory) {
    // A relative reported path is joined to the start directory, with "." and ".." resolved. An
    // absolute path needs no directory. libraryPathFor puts libhv_commander.so beside the program.
    const struct {
        const char* reported;
        const char* cwd;
        std::string program, library;
    } cases[] = {
        {"./orvel", "/home/op", "/home/op/orvel", "/home/op/libhv_commander.so"},
        {"bin/orvel", "/opt", "/opt/bin/orvel", "/opt/bin/libhv_commander.so"},
        {"../x/./orvel", "/a/b", "/a/x/orvel", "/a/x/libhv_commander.so"},
        {"/usr/local/bin/orvel", nullptr, "/usr/local/bin/orvel", "/usr/local/bin/libhv_commander.so"},
    };
    for (const auto& c : cases) {
        auto path = absoluteProgramPath(c.reported, c.cwd);
        ASSERT_TRUE(path) << c.reported;
        EXPECT_EQ(*path.value, c.program);
        EXPECT_EQ(libraryPathFor(*path.value), c.library);
    }
    // A null reported path cannot be resolved.
    EXPECT_EQ(absoluteProgramPath(nullptr, "/x").error->message,
              "could not determine executable path: cannot find executable path");
    // With a relative path and no directory, the third argument becomes the cause in the error.
    EXPECT_EQ(absoluteProgramPath("orvel", nullptr, "getwd: No such file or directory").error->message,
              "could not determine executable path: getwd: No such file or directory");
}

}  // namespace
