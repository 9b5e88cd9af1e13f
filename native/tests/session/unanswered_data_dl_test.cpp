// A session whose data no record answers, through the real library's C
// interface with the fake agent on loopback: the agent is killed and
// something that answers pings takes its port (a process that speaks the
// probe format and nothing more). Its echoes keep the path live, so the
// paths never time out; but the input the caller sends then waits for an
// acknowledgement that never comes. The library backs off, sends ever less
// to that address, and ends the session as timed out once no record has
// come for its bound, with the statistics of how it ran.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_session_test.h"
#include "byte_pattern.h"
#include "file_text.h"
#include "isolated_log.h"
#include "probe_responder.h"
#include "vt_session.h"

namespace {

using hvtest::AgentSession;
using hvtest::AgentSessionOptions;
using hvtest::ProbeResponder;
using hvtest::SessionEvents;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The library's bound, and what a loaded machine may add to it.
constexpr auto kBound = seconds(30);
constexpr auto kSlack = seconds(15);

class UnansweredDataDl : public hvtest::AgentSessionTest {};

TEST_F(UnansweredDataDl, InputThatOnlyAPingAnswererHearsEndsTheSessionAtTheBound) {
    AgentSessionOptions options;
    options.agent.lifetimeSeconds = 900;
    const std::unique_ptr<AgentSession> s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << hvtest::agentLog(*s);
    const int32_t idx = s->idx;
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_CONNECTED, seconds(60))) << hvtest::agentLog(*s);
    // The remote shell takes input and shows none of it.
    run(*s, "stty raw -echo; printf '%s%s\\n' REA DY; cat > /dev/null\r", "READY\n");

    const uint16_t agentPort = s->agent->port();
    s->agent->kill();
    const std::unique_ptr<ProbeResponder> responder = ProbeResponder::whenFree(agentPort, seconds(30));
    ASSERT_TRUE(responder) << "the agent's port " << agentPort << " did not come free";
    const Clock::time_point start = Clock::now();
    const std::string input = hvtest::bytePattern(1 << 20, 'A');
    for (size_t at = 0; at < input.size(); at += 65536)
        ASSERT_EQ(hvtest::sendText(api, idx, input.substr(at, 65536)), HV_OK);

    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, kBound + kSlack))
        << "the session did not end; " << responder->received(ProbeResponder::Kind::Dtls)
        << " DTLS datagrams came to the responder";
    const Clock::time_point ended = *SessionEvents::stateTime(idx, HV_STREAM_DISCONNECTED);
    // Not before the bound: the paths never timed out, the responder
    // answered every ping.
    EXPECT_GE(ended - start, kBound - seconds(1));
    EXPECT_GT(responder->received(ProbeResponder::Kind::Ping), 0u);
    EXPECT_GT(responder->answered(), 0u);

    // What the dead agent's address got fell: the first burst and the first
    // rounds, then one datagram each couple of seconds at most.
    using Kind = ProbeResponder::Kind;
    const uint64_t first = responder->receivedBetween(Kind::Dtls, start, start + seconds(10));
    const uint64_t later = responder->receivedBetween(Kind::Dtls, start + seconds(18), start + seconds(28));
    EXPECT_GT(first, 0u);
    EXPECT_LT(later, first);
    EXPECT_LE(later, 10u);

    int32_t result = HV_ERROR;
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_DTLS_TIMED_OUT);
    EXPECT_EQ(text.find("unestablished"), std::string::npos) << text;
    const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << text;
    EXPECT_GT(stats.value("sentBytes", uint64_t{0}), 0u) << text;
    EXPECT_GT(stats.value("receivedBytes", uint64_t{0}), 0u) << text;
    const std::string log = hvtest::readFile(hvtest::isolatedLogFile());
    EXPECT_NE(log.find("Peer timed out: no record for "), std::string::npos) << log;
}

}  // namespace
