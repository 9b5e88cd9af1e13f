// What keeps a session's paths alive, through the real library's C interface,
// with the fake agent behind a NAT-like forwarder on loopback: a path lives
// by what the peer alone can send, and the path that carries the session
// follows the peer. The agent's mapping moves in the middle of transfers
// while strangers flood the library's port, and nothing is lost; and once
// the agent is dead, nothing sent from its old address (its own datagrams
// again, junk, pings, pongs and acknowledgements that echo nothing the
// library sent) keeps the session from ending as timed out, nor does a
// plain UDP echo elsewhere that sends the library's own stamps back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_session_test.h"
#include "byte_pattern.h"
#include "dl_library.h"
#include "file_text.h"
#include "forwarded_session.h"
#include "log_lines.h"
#include "path_log.h"
#include "stranger_flood.h"
#include "stray_datagrams.h"
#include "temp_dir.h"
#include "udp_echo.h"
#include "vt_session.h"
#include "wait_until.h"

namespace {

using hvtest::AgentSession;
using hvtest::AgentSessionOptions;
using hvtest::ForwardedSession;
using hvtest::pathDiagnostics;
using hvtest::SessionEvents;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for any transfer here on a loaded machine under a sanitizer.
constexpr auto kTransfer = seconds(300);

const std::string kLine = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// What `yes LINE | head -c bytes` writes.
std::string yesOutput(size_t bytes) {
    std::string out;
    out.reserve(bytes + kLine.size() + 1);
    while (out.size() < bytes) out += kLine + "\n";
    out.resize(bytes);
    return out;
}

// How many of the given sources the library made a stranger's endpoint for,
// by its log: "Added 1 outputs:", then the endpoint, found by itself.
size_t strangersAdded(const std::vector<uint16_t>& ports) {
    std::vector<std::string> messages;
    for (const hvtest::LogLine& line : hvtest::logSoFar()) messages.push_back(line.message);
    size_t n = 0;
    for (const std::string& endpoint : hvtest::strangerEndpointLines(messages)) {
        n += std::any_of(ports.begin(), ports.end(), [&](uint16_t port) {
            return endpoint.find("]:" + std::to_string(port) + ",") != std::string::npos;
        });
    }
    return n;
}

size_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

bool ended(int32_t idx) {
    const std::vector<int32_t> states = SessionEvents::states(idx);
    return std::find(states.begin(), states.end(), HV_STREAM_DISCONNECTED) != states.end();
}

// Waits until the session's output holds text; gives up early when the
// session ended.
bool waitForOutputUnlessEnded(int32_t idx, const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + kTransfer;
    while (!SessionEvents::waitForOutput(idx, text, seconds(1))) {
        if (ended(idx) || std::chrono::steady_clock::now() > giveUp) return false;
    }
    return true;
}

bool isProbe(const std::vector<uint8_t>& d) {
    return d.size() >= 1024 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}
// A DTLS record: content type 20 to 23, version 0xfefd.
bool isDtls(const std::vector<uint8_t>& d) {
    return d.size() >= 13 && d[0] >= 20 && d[0] <= 23 && d[1] == 0xfe && d[2] == 0xfd;
}

class PathLifeDl : public hvtest::AgentSessionTest {
protected:
    // A forwarded session, established, its terminal raw; its forwarder
    // keeps the agent's latest kept datagrams.
    void start(ForwardedSession& fs, size_t kept = 0) {
        AgentSessionOptions options;
        options.agent.lifetimeSeconds = 900;
        fs = hvtest::startForwardedSession(api, options, kept);
        ASSERT_EQ(fs.session->error, "") << agentLog(*fs.session);
        ASSERT_TRUE(SessionEvents::waitForState(fs.session->idx, HV_STREAM_CONNECTED, seconds(60)))
            << agentLog(*fs.session);
        run(*fs.session, "stty raw -echo; printf '%s%s\\n' REA DY\r", "READY\n");
        SessionEvents::takeOutput(fs.session->idx);
    }
};

// 4 MB of output with the mapping moved once halfway, then 2 MB of input
// with it moved again halfway, while sixteen strangers send 2,000 datagrams
// a second in all to the library's port and hold every stranger's slot: the
// new mapping is a source the library has never heard, and must still get a
// slot once the DTLS session vouches for it.
TEST_F(PathLifeDl, RebindingsMidTransferThroughAStrangerFloodLoseNothing) {
    ForwardedSession fs;
    ASSERT_NO_FATAL_FAILURE(start(fs));
    const AgentSession& s = *fs.session;
    const int32_t idx = s.idx;

    auto flood = std::make_unique<hvtest::StrangerFlood>(s.inputs.internalPort, 16, 2000);
    ASSERT_TRUE(hvtest::waitUntil([&] { return strangersAdded(flood->sourcePorts()) >= 8; }, seconds(60)))
        << "the strangers did not fill their slots" << pathDiagnostics(s);

    // Output: `yes` framed by markers printed in halves, so that the echo
    // of the command cannot match them.
    constexpr size_t kOutput = 4 << 20;
    ASSERT_EQ(hvtest::sendText(api, idx,
                               "printf '%s%s\\n' ST ART; yes " + kLine + " | head -c " + std::to_string(kOutput) +
                                   "; printf '%s%s\\n' DO NE\n"),
              HV_OK);
    ASSERT_TRUE(SessionEvents::waitForOutputSizeUnlessEnded(idx, kOutput / 2, kTransfer)) << pathDiagnostics(s);
    const uint16_t firstPort = fs.forwarder->upstreamPort();
    ASSERT_TRUE(fs.forwarder->rebind());
    ASSERT_TRUE(waitForOutputUnlessEnded(idx, "DONE\n"))
        << SessionEvents::outputSize(idx) << " bytes came; mapping moved from " << firstPort << " to "
        << fs.forwarder->upstreamPort() << pathDiagnostics(s);
    std::string output = SessionEvents::takeOutput(idx);
    const size_t begin = output.find("START\n");
    ASSERT_NE(begin, std::string::npos) << testing::PrintToString(output.substr(0, 200));
    output.erase(0, begin + 6);
    output.resize(output.find("DONE\n"));
    ASSERT_EQ(output.size(), kOutput);
    EXPECT_TRUE(output == yesOutput(kOutput)) << "the output differs";

    // Input: the shell writes what it reads into a file here (the agent's
    // shell runs on this machine), watched for the halfway mark. It prints
    // nothing until the end, so the agent has nothing of its own to send
    // when the mapping moves: only the library's data makes it answer.
    constexpr size_t kInput = 2 << 20;
    const hvtest::TempDir dir;
    const std::string received = dir.file("input");
    const std::string input = hvtest::bytePattern(kInput, 'A');
    run(s, "printf '%s%s\\n' GO ON; head -c " + std::to_string(kInput) + " > '" + received +
               "'; printf '%s%s\\n' DO NE\n",
        "GOON\n");
    SessionEvents::takeOutput(idx);
    for (size_t at = 0; at < kInput; at += 65536)
        ASSERT_EQ(hvtest::sendText(api, idx, input.substr(at, 65536)), HV_OK);
    ASSERT_TRUE(hvtest::waitUntil([&] { return fileSize(received) >= kInput / 2 || ended(idx); }, kTransfer))
        << fileSize(received) << " bytes came" << pathDiagnostics(s);
    ASSERT_FALSE(ended(idx)) << pathDiagnostics(s);
    const uint16_t secondPort = fs.forwarder->upstreamPort();
    ASSERT_TRUE(fs.forwarder->rebind());
    ASSERT_TRUE(waitForOutputUnlessEnded(idx, "DONE\n"))
        << fileSize(received) << " of " << kInput << " bytes came; mapping moved from " << secondPort << " to "
        << fs.forwarder->upstreamPort() << (ended(idx) ? "; the session ended" : "") << pathDiagnostics(s);
    EXPECT_TRUE(hvtest::readFile(received) == input) << "the input differs";

    EXPECT_GT(flood->sent(), 0u);
    EXPECT_EQ(SessionEvents::states(idx), (std::vector<int32_t>{HV_STREAM_CONNECTING, HV_STREAM_CONNECTED}));
    EXPECT_EQ(hvtest::bypassProblem(fs), "");
    flood.reset();

    // Still a working session that ends in order.
    ASSERT_EQ(hvtest::sendText(api, idx, "exit\n"), HV_OK);  // a raw terminal turns no \r into a line end
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, seconds(60))) << pathDiagnostics(s);
    EXPECT_EQ(s.agent->waitForExit(seconds(30)), 0) << agentLog(s);
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_ORDERLY);
}

// The agent dies (SIGKILL) after the session moved some data. From then on,
// every 50 ms, its old address (the forwarder's mapping) sends the agent's
// own latest datagrams again (its DTLS records, pings, pongs and pong
// acknowledgements), junk, pings, pongs and acknowledgements echoing a bare
// clock value or random numbers, and DTLS-shaped records. None of it is a
// sign of life: the session ends by itself while they keep coming, as
// timed out, and its statistics still tell how it ran.
TEST_F(PathLifeDl, StraysFromADeadAgentsAddressKeepNothingAlive) {
    ForwardedSession fs;
    ASSERT_NO_FATAL_FAILURE(start(fs, 256));
    AgentSession& s = *fs.session;
    const int32_t idx = s.idx;
    run(s, "seq 1 30000; printf '%s%s\\n' DO NE\n", "30000\nDONE\n");
    // Among the agent's latest datagrams: DTLS records and pongs.
    const auto haveBoth = [&] {
        const auto kept = fs.forwarder->captured();
        const bool dtls = std::any_of(kept.begin(), kept.end(), isDtls);
        const bool pong = std::any_of(kept.begin(), kept.end(),
                                      [](const std::vector<uint8_t>& d) { return isProbe(d) && d[4] == 1; });
        return dtls && pong;
    };
    ASSERT_TRUE(hvtest::waitUntil(haveBoth, seconds(60))) << pathDiagnostics(s);
    EXPECT_EQ(hvtest::bypassProblem(fs), "");

    s.agent->kill();
    const std::vector<std::vector<uint8_t>> replays = fs.forwarder->captured();
    ASSERT_FALSE(replays.empty());
    hvtest::StrayDatagrams strays(2024);
    size_t next = 0;
    uint64_t sent = 0;
    const auto giveUp = std::chrono::steady_clock::now() + seconds(60);
    while (!SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, milliseconds(50))) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
            << "the session did not end in 60 s of strays; " << sent << " sent" << pathDiagnostics(s);
        std::vector<std::vector<uint8_t>> round = strays.nextRound();
        for (int i = 0; i < 8; ++i, ++next) round.push_back(replays[next % replays.size()]);
        sent += fs.forwarder->sendUpstream(round);
    }
    EXPECT_GT(sent, 0u);

    EXPECT_EQ(SessionEvents::states(idx),
              (std::vector<int32_t>{HV_STREAM_CONNECTING, HV_STREAM_CONNECTED, HV_STREAM_DISCONNECTED}));
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_PATHS_TIMED_OUT) << pathDiagnostics(s);
    // The last carrier's figures.
    EXPECT_EQ(text.find("unestablished"), std::string::npos) << text;
    const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << text;
    EXPECT_GT(stats.value("sentBytes", uint64_t{0}), 0u) << text;
    EXPECT_GT(stats.value("receivedBytes", uint64_t{0}), 0u) << text;
}

// A plain UDP echo at 127.0.0.50 sends the library one ping (as a forger
// would, with the echo's address), and sends back everything the library
// answers; then the agent dies while input is on its way to it. The echo's
// answers carry only the library's own stamps back: it never passes for the
// agent, gets none of the session's records, and the session ends as timed
// out about 20 s after the agent died, telling the agent's path.
TEST_F(PathLifeDl, APlainUdpEchoThatSentOnePingIsNeverThePeer) {
    ForwardedSession fs;
    ASSERT_NO_FATAL_FAILURE(start(fs));
    AgentSession& s = *fs.session;
    const int32_t idx = s.idx;
    run(s, "seq 1 3000; printf '%s%s\\n' DO NE\n", "3000\nDONE\n");

    std::vector<uint8_t> ping(1024, 0);  // a ping: four zero bytes, type 0
    ping[5] = 0x5e;
    const hvtest::UdpEcho echo(0x7f000032, s.inputs.internalPort, ping);  // 127.0.0.50
    ASSERT_TRUE(hvtest::waitUntil([&] { return echo.counts().pongs > 0; }, seconds(30)))
        << "the library never answered the echo's ping" << pathDiagnostics(s);
    // Long enough for the echo to have become live, had its reflections
    // counted for anything.
    std::this_thread::sleep_for(seconds(1));

    s.agent->kill();
    const auto killed = std::chrono::steady_clock::now();
    // Input goes on, unanswered: the library asks its paths again and again.
    const auto giveUp = killed + seconds(60);
    while (!SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, milliseconds(200))) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the session did not end in 60 s" << pathDiagnostics(s);
        hvtest::sendText(api, idx, "x");
    }
    const auto endedAfter = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_GE(endedAfter, seconds(15)) << pathDiagnostics(s);
    EXPECT_LE(endedAfter, seconds(40)) << pathDiagnostics(s);

    int32_t result = HV_ERROR;
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_PATHS_TIMED_OUT) << pathDiagnostics(s);
    const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << text;
    EXPECT_EQ(stats.value("origin", std::string()), "p2p_via_internal_port") << text;
    EXPECT_GT(stats.value("sentBytes", uint64_t{0}), 0u) << text;

    const hvtest::UdpEcho::Counts counts = echo.counts();
    EXPECT_EQ(counts.records, 0u) << counts.pings << " pings, " << counts.pongs << " pongs, " << counts.acks
                                  << " acknowledgements, " << counts.records << " records" << pathDiagnostics(s);
}

}  // namespace
