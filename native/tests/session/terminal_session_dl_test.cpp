// Whole virtual-terminal sessions of the real library, through its C
// interface only, with the fake agent running a real shell at the other end
// on loopback: directly and through the fake relay, under loss, reordering
// and duplication, and with agents that never answer or present the wrong
// certificate.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "byte_pattern.h"
#include "dl_library.h"
#include "isolated_log.h"
#include "agent_session_test.h"
#include "vt_session.h"

namespace {

using hvtest::AgentSessionOptions;
using hvtest::SessionEvents;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<int32_t> kConnectingConnectedEnded = {HV_STREAM_CONNECTING, HV_STREAM_CONNECTED,
                                                        HV_STREAM_DISCONNECTED};
const std::vector<int32_t> kConnectingEnded = {HV_STREAM_CONNECTING, HV_STREAM_DISCONNECTED};

std::string hexSha256(const std::string& data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

class TerminalSessionDl : public hvtest::AgentSessionTest {
protected:
    // The shell ends: the agent closes the session and the library reports
    // its end; the entry stays in use until it is freed.
    nlohmann::json exitAndFree(const hvtest::AgentSession& s) {
        EXPECT_EQ(hvtest::sendText(api, s.idx, "exit\r"), HV_OK);
        EXPECT_TRUE(SessionEvents::waitForState(s.idx, HV_STREAM_DISCONNECTED, seconds(60)))
            << agentLog(s);
        EXPECT_EQ(s.agent->waitForExit(seconds(30)), 0) << agentLog(s);
        EXPECT_EQ(api.virtualTerminalResize(s.idx, 80, 24), HV_OK);
        int32_t result = HV_ERROR;
        const std::string text = hvtest::freeSession(api, s.idx, &result);
        EXPECT_EQ(result, HV_OK);
        EXPECT_EQ(SessionEvents::states(s.idx), kConnectingConnectedEnded);
        EXPECT_EQ(SessionEvents::badMessageTypes(), 0);
        EXPECT_EQ(SessionEvents::badLengths(), 0);
        return nlohmann::json::parse(text);
    }
};

TEST_F(TerminalSessionDl, DirectPathShellSession) {
    // Input left in a session that is freed before it was sent is dropped:
    // the next session on the same index starts with an empty mailbox.
    int32_t first = -1;
    ASSERT_EQ(api.newVirtualTerminal(0, &first), HV_OK);
    ASSERT_EQ(hvtest::sendText(api, first, "echo left''over\r"), HV_OK);
    hvtest::freeSession(api, first);
    ASSERT_TRUE(SessionEvents::waitForState(first, HV_STREAM_DISCONNECTED, seconds(10)));
    SessionEvents::reset();

    AgentSessionOptions options;
    options.width = 100;
    options.height = 30;
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(60))) << agentLog(*s);

    EXPECT_EQ(s->idx, first);
    run(*s, "echo hel''lo\r", "hello\r\n");
    EXPECT_EQ(SessionEvents::output(s->idx).find("leftover"), std::string::npos);
    // The meeting's size first, then the one the caller sets.
    run(*s, "stty size\r", "30 100\r\n");
    ASSERT_EQ(api.virtualTerminalResize(s->idx, 132, 50), HV_OK);
    run(*s, "sleep 0.2; stty size\r", "50 132\r\n");

    const nlohmann::json stats = exitAndFree(*s);
    EXPECT_EQ(stats["type"], "virtualterminal");
    const std::string origin = stats["origin"];
    EXPECT_TRUE(origin == "p2p_via_internal_port" || origin == "p2p_discovered") << stats.dump();
    EXPECT_EQ(stats["family"], "v4");
    EXPECT_EQ(stats["network"], "private");
    EXPECT_GE(stats["mtu"].get<int>(), 1024);
    EXPECT_GT(stats["sentBytes"].get<uint64_t>(), 0u);
    EXPECT_GT(stats["receivedBytes"].get<uint64_t>(), 0u);
    EXPECT_GT(stats["sessionLengthMs"].get<uint64_t>(), 0u);
    // The library's interface addresses were listed to the agent, which never
    // contacted them.
    if (!s->inputs.internal.empty()) {
        EXPECT_NE(agentLog(*s).find("not contacting"), std::string::npos) << agentLog(*s);
    }
}

TEST_F(TerminalSessionDl, ThroughTheRelay) {
    test_peers::FakeRelay relay;
    AgentSessionOptions options;
    options.agent.paths = "relay";
    hvtest::RelayOffer offer;
    offer.port = relay.port();
    const uint8_t key[8] = {11, 22, 33, 44, 55, 66, 77, 88};
    std::memcpy(offer.key, key, 8);
    options.relays = {offer};
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s) << relay.stderrText();
    ASSERT_EQ(s->inputs.relays.size(), 1u);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(60)))
        << agentLog(*s);

    run(*s, "echo hel''lo\r", "hello\r\n");
    const nlohmann::json stats = exitAndFree(*s);
    // The relay, converted into an endpoint, carried the session.
    EXPECT_EQ(stats["origin"], "udp_proxy") << stats.dump();
    EXPECT_GT(stats["receivedBytes"].get<uint64_t>(), 0u);
}

TEST_F(TerminalSessionDl, AgentWithAWrongOrMissingCertificateIsRefused) {
    for (const bool wrong : {true, false}) {
        SCOPED_TRACE(wrong ? "wrong certificate" : "no certificate");
        SessionEvents::reset();
        AgentSessionOptions options;
        options.agent.wrongCert = wrong;
        options.agent.noCert = !wrong;
        auto s = hvtest::startAgentSession(api, options);
        ASSERT_EQ(s->error, "") << agentLog(*s);
        ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(60)))
            << agentLog(*s);
        EXPECT_EQ(SessionEvents::states(s->idx), kConnectingEnded);
        EXPECT_EQ(s->agent->waitForExit(seconds(60)), 3) << agentLog(*s);
        int32_t result = HV_ERROR;
        hvtest::freeSession(api, s->idx, &result);
        EXPECT_EQ(result, HV_OK);
    }
}

TEST_F(TerminalSessionDl, LibraryPinningAnotherCertificateRefusesTheAgent) {
    AgentSessionOptions options;
    options.pinnedCert = hvtest::libraryCredentials(api).certPem;
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(60)))
        << agentLog(*s);
    EXPECT_EQ(SessionEvents::states(s->idx), kConnectingEnded);
}

// Nothing ever comes back from the agent: its paths are dropped after ten
// seconds of silence, the transport gives up ten seconds after the last,
// and the session ends by itself, with that reason; the entry stays in use
// until it is freed.
TEST_F(TerminalSessionDl, AgentThatNeverAnswers) {
    AgentSessionOptions options;
    options.agent.silent = true;
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(90)));
    EXPECT_EQ(SessionEvents::states(s->idx), kConnectingEnded);
    EXPECT_EQ(api.virtualTerminalResize(s->idx, 80, 24), HV_OK);
    EXPECT_EQ(hvtest::sendText(api, s->idx, "ls\r"), HV_OK);
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    const nlohmann::json stats = nlohmann::json::parse(hvtest::freeSession(api, s->idx, &result, &reason));
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_PATHS_TIMED_OUT);
    EXPECT_EQ(stats["origin"], "unestablished");
    EXPECT_EQ(api.virtualTerminalResize(s->idx, 80, 24), HV_ERROR);
}

// A megabyte each way, byte for byte and in order, while the agent drops,
// duplicates and reorders DTLS datagrams in both directions.
TEST_F(TerminalSessionDl, MegabyteEachWayUnderLossReorderingAndDuplication) {
    AgentSessionOptions options;
    options.agent.drop = 0.05;
    options.agent.duplicate = 0.05;
    options.agent.reorder = 0.05;
    options.agent.seed = 11;
    options.agent.handshakeTimeoutSeconds = 120;
    options.agent.lifetimeSeconds = 280;
    options.agent.verbose = false;
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(120)))
        << agentLog(*s);

    // A raw terminal passes bytes unchanged both ways. The markers are
    // printed in two halves so that no echo of the command can match them.
    run(*s, "stty raw -echo; printf '%s%s\\n' REA DY\r", "READY\n");
    SessionEvents::takeOutput(s->idx);

    constexpr size_t kSize = 1 << 20;
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string expected;
    while (expected.size() < kSize) expected += line + "\n";
    expected.resize(kSize);
    // The payload is framed by markers of its own: the shell's prompt after
    // READY may arrive before or after the output was taken above, and a
    // prompt may follow DONE.
    ASSERT_EQ(hvtest::sendText(api, s->idx,
                               "printf '%s%s\\n' ST ART; yes " + line + " | head -c " +
                                   std::to_string(kSize) + "; printf '%s%s\\n' DO NE\n"),
              HV_OK);
    ASSERT_TRUE(SessionEvents::waitForOutput(s->idx, "DONE\n", seconds(200))) << agentLog(*s);
    std::string output = SessionEvents::takeOutput(s->idx);
    const size_t start = output.find("START\n");
    ASSERT_NE(start, std::string::npos) << testing::PrintToString(output.substr(0, 100));
    output.erase(0, start + 6);
    output.resize(output.find("DONE\n"));
    ASSERT_EQ(output.size(), kSize) << testing::PrintToString(output.substr(output.size() - 100));
    EXPECT_TRUE(output == expected) << "output differs";

    // Input: the shell reads exactly the megabyte and prints its digest.
    const std::string input = hvtest::bytePattern(kSize, 'A');
    run(*s, "printf '%s%s\\n' GO ON; head -c " + std::to_string(kSize) +
                " | sha256sum; printf '%s%s\\n' DO NE\n",
        "GOON\n");
    SessionEvents::takeOutput(s->idx);
    for (size_t at = 0; at < kSize; at += 4096) {
        ASSERT_EQ(hvtest::sendText(api, s->idx, input.substr(at, 4096)), HV_OK);
    }
    ASSERT_TRUE(SessionEvents::waitForOutput(s->idx, "DONE\n", seconds(200))) << agentLog(*s);
    EXPECT_NE(SessionEvents::output(s->idx).find(hexSha256(input)), std::string::npos)
        << SessionEvents::output(s->idx);

    ASSERT_EQ(hvtest::sendText(api, s->idx, "exit\n"), HV_OK);
    EXPECT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(60)));
    int32_t result = HV_ERROR;
    hvtest::freeSession(api, s->idx, &result);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(SessionEvents::states(s->idx), kConnectingConnectedEnded);
}

}  // namespace
