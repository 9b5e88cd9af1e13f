// An idle session, through the real library's C interface with the fake
// agent on loopback: nothing typed, nothing printed, and an agent that sends
// a record only with output or acknowledgements (it never adds one of its
// own to prove a moved address). While idle, nothing the caller does makes
// the agent send a record, so the library must ask for one itself to learn
// whether the agent is still there and where. The agent's mapping moves
// while idle: the session keeps going through the new one and no path times
// out. The agent dies while idle and something that answers pings takes its
// port: the echoes keep the paths live, but no record comes, and the session
// ends as timed out within its bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_session_test.h"
#include "file_text.h"
#include "forwarded_session.h"
#include "log_lines.h"
#include "path_log.h"
#include "probe_responder.h"
#include "vt_session.h"
#include "wait_until.h"

namespace {

using hvtest::AgentSession;
using hvtest::AgentSessionOptions;
using hvtest::ForwardedSession;
using hvtest::pathDiagnostics;
using hvtest::ProbeResponder;
using hvtest::SessionEvents;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Past the paths' 20 s and the records' 30 s, and past the 10 s after which
// an idle library asks for a record, several times over.
constexpr auto kIdle = seconds(45);
// When the mapping moves: once the session has settled into being idle.
constexpr auto kMoveAfter = seconds(3);
// A dead agent's session ends within this of its death: 30 s without a
// record once the library asked, and asking starts after 10 s of silence.
constexpr auto kDeadBound = seconds(50);
// What a loaded machine may add to a wait (the bound itself is asserted on
// the time measured).
constexpr auto kSlack = seconds(40);
// A speaker of the probe format on an address of its own.
constexpr uint32_t kSpeakerHost = 0x7f00003d;  // 127.0.0.61
// The records that ask which a speaker may get while the agent's path is
// silent after the move: a keep-alive's rounds until the agent's answer
// vouches for its new address (a few seconds at the time-out's pace), with
// room to spare on a loaded machine. Everything else is far more.
constexpr uint64_t kMostAskingRecords = 10;

std::string secondsText(Clock::duration d) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

// Whether any line of the library's log so far begins with the text.
bool logHasLine(const std::string& prefix) {
    for (const hvtest::LogLine& line : hvtest::logSoFar())
        if (line.message.rfind(prefix, 0) == 0) return true;
    return false;
}

class IdleSessionDl : public hvtest::AgentSessionTest {
protected:
    static AgentSessionOptions options() {
        AgentSessionOptions o;
        o.agent.lifetimeSeconds = 900;
        o.agent.noAddressProof = true;
        return o;
    }

    // Established, its terminal raw and without echo, and quiet since the
    // shell's last output.
    void settle(const AgentSession& s) {
        ASSERT_EQ(s.error, "") << hvtest::agentLog(s);
        ASSERT_TRUE(SessionEvents::waitForState(s.idx, HV_STREAM_CONNECTED, seconds(60))) << hvtest::agentLog(s);
        run(s, "stty raw -echo; printf '%s%s\\n' REA DY\r", "READY\n");
        // The prompt follows; then the shell waits for input.
        std::this_thread::sleep_for(seconds(1));
        SessionEvents::takeOutput(s.idx);
    }

    // The agent's mapping moves a few seconds into 45 s in which neither
    // side has anything to say. Only the library's own asking makes the
    // agent send a record from its new address; without it the library
    // hears nothing there but pings, and its paths time out. Afterwards
    // what is typed gets its output, and the session ends in order when the
    // shell exits. With a speaker: something else that speaks the probe
    // format (another session, anyone who learnt the port) pinged the
    // library before the move and answers its pings all along; the records
    // that ask the agent must still reach the agent, and the speaker gets
    // no more than those.
    void idleMove(bool withSpeaker) {
        ForwardedSession fs = hvtest::startForwardedSession(api, options());
        ASSERT_TRUE(fs.session);
        ASSERT_NO_FATAL_FAILURE(settle(*fs.session));
        const AgentSession& s = *fs.session;
        const int32_t idx = s.idx;

        std::unique_ptr<ProbeResponder> speaker;
        using Kind = ProbeResponder::Kind;
        if (withSpeaker) {
            speaker = std::make_unique<ProbeResponder>(kSpeakerHost, s.inputs.internalPort);
            // The library has heard it and pings it: it is a stranger that
            // answers, ahead of wherever the agent moves.
            ASSERT_TRUE(hvtest::waitUntil([&] { return speaker->received(Kind::Ping) > 0; }, seconds(10)))
                << pathDiagnostics(s);
        }
        const auto speakerCounts = [&] {
            if (!speaker) return std::string();
            return "; the speaker got " + std::to_string(speaker->received(Kind::Ping)) + " pings and " +
                   std::to_string(speaker->received(Kind::Dtls)) + " DTLS datagrams and answered " +
                   std::to_string(speaker->answered());
        };

        const Clock::time_point idleFrom = Clock::now();
        ASSERT_FALSE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, kMoveAfter)) << pathDiagnostics(s);
        const uint16_t oldPort = fs.forwarder->upstreamPort();
        ASSERT_TRUE(fs.forwarder->rebind());
        const Clock::time_point moved = Clock::now();
        const auto rest = std::chrono::duration_cast<milliseconds>(kIdle - (moved - idleFrom));
        if (SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, rest)) {
            int32_t reason = -1;
            hvtest::freeSession(api, idx, nullptr, &reason);
            FAIL() << "the session ended "
                   << secondsText(*SessionEvents::stateTime(idx, HV_STREAM_DISCONNECTED) - moved)
                   << " after the mapping moved from " << oldPort << " to " << fs.forwarder->upstreamPort()
                   << ", close reason " << reason << speakerCounts() << pathDiagnostics(s);
        }

        // Typed input reaches the shell through the new mapping (the old one
        // is gone), and its output comes back.
        ASSERT_TRUE(hvtest::typeAndWait(api, s, "printf '%s%s\\n' AWA KE\n", "AWAKE\n"))
            << "nothing came back after " << secondsText(Clock::now() - moved) << " on the new mapping "
            << fs.forwarder->upstreamPort() << speakerCounts() << pathDiagnostics(s);
        EXPECT_FALSE(logHasLine("MiMo timed out")) << pathDiagnostics(s);
        EXPECT_EQ(hvtest::bypassProblem(fs), "");
        // The agent added no record to prove its address: what kept the
        // session was the library's own.
        EXPECT_EQ(hvtest::agentLog(s).find("a record to prove this address"), std::string::npos)
            << hvtest::agentLog(s);
        if (speaker) {
            RecordProperty("speaker_dtls_datagrams", static_cast<int>(speaker->received(Kind::Dtls)));
            // It answered pings all along; of the session's records it got
            // at most the few that asked while the agent's path was silent
            // (a keep-alive and its rounds), none of the input or output.
            EXPECT_GT(speaker->answered(), 0u) << speakerCounts();
            EXPECT_LE(speaker->received(Kind::Dtls), kMostAskingRecords) << speakerCounts() << pathDiagnostics(s);
        }

        ASSERT_EQ(hvtest::sendText(api, idx, "exit\n"), HV_OK);  // a raw terminal turns no \r into a line end
        ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, seconds(60))) << pathDiagnostics(s);
        EXPECT_EQ(s.agent->waitForExit(seconds(30)), 0) << hvtest::agentLog(s);
        EXPECT_EQ(SessionEvents::states(idx),
                  (std::vector<int32_t>{HV_STREAM_CONNECTING, HV_STREAM_CONNECTED, HV_STREAM_DISCONNECTED}));
        int32_t result = HV_ERROR;
        int32_t reason = -1;
        hvtest::freeSession(api, idx, &result, &reason);
        EXPECT_EQ(result, HV_OK);
        EXPECT_EQ(reason, HV_CLOSE_ORDERLY) << speakerCounts() << pathDiagnostics(s);
    }
};

TEST_F(IdleSessionDl, AMappingMovedWhileIdleKeepsTheSession) { idleMove(false); }

TEST_F(IdleSessionDl, AMappingMovedWhileIdleKeepsTheSessionWhateverElseAnswersPings) { idleMove(true); }

// The agent is killed while idle and a process that answers pings (as any
// speaker of the probe format does) takes its port. Its echoes keep the
// path live, so the paths never time out; nothing the library has sent
// waits for an acknowledgement. The session still ends by itself, as timed
// out, with the figures of how it ran.
TEST_F(IdleSessionDl, AnAgentKilledWhileIdleEndsTheSessionWhateverAnswersItsPings) {
    const std::unique_ptr<AgentSession> s = hvtest::startAgentSession(api, options());
    ASSERT_NO_FATAL_FAILURE(settle(*s));
    const int32_t idx = s->idx;

    const uint16_t agentPort = s->agent->port();
    s->agent->kill();
    const Clock::time_point killed = Clock::now();
    const std::unique_ptr<ProbeResponder> responder = ProbeResponder::whenFree(agentPort, seconds(30));
    ASSERT_TRUE(responder) << "the agent's port " << agentPort << " did not come free";

    using Kind = ProbeResponder::Kind;
    const auto counts = [&] {
        return std::to_string(responder->received(Kind::Ping)) + " pings came to the responder, " +
               std::to_string(responder->answered()) + " answers went back, " +
               std::to_string(responder->received(Kind::Dtls)) + " DTLS datagrams came";
    };
    ASSERT_TRUE(SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, kDeadBound + kSlack))
        << "still connected " << secondsText(Clock::now() - killed) << " after the agent was killed; " << counts()
        << pathDiagnostics(*s);
    const Clock::duration endedAfter = *SessionEvents::stateTime(idx, HV_STREAM_DISCONNECTED) - killed;
    RecordProperty("ended_after_kill_ms",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(endedAfter).count()));
    EXPECT_LE(endedAfter, kDeadBound) << counts() << pathDiagnostics(*s);
    // The bound counts from the agent's last record, which came a second or
    // so before it was killed.
    EXPECT_GE(endedAfter, seconds(25)) << counts() << pathDiagnostics(*s);
    // The responder answered the library's pings all along, and the library
    // asked the agent for a record there.
    EXPECT_GT(responder->received(Kind::Ping), 0u) << counts();
    EXPECT_GT(responder->answered(), 0u) << counts();
    EXPECT_GT(responder->received(Kind::Dtls), 0u) << counts();
    EXPECT_FALSE(logHasLine("MiMo timed out")) << pathDiagnostics(*s);
    EXPECT_TRUE(logHasLine("Peer timed out: no record for ")) << hvtest::readFile(hvtest::isolatedLogFile());

    int32_t result = HV_ERROR;
    int32_t reason = -1;
    const std::string text = hvtest::freeSession(api, idx, &result, &reason);
    EXPECT_EQ(result, HV_OK);
    EXPECT_EQ(reason, HV_CLOSE_DTLS_TIMED_OUT) << pathDiagnostics(*s);
    EXPECT_EQ(text.find("unestablished"), std::string::npos) << text;
    const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << text;
    EXPECT_GT(stats.value("sentBytes", uint64_t{0}), 0u) << text;
    EXPECT_GT(stats.value("receivedBytes", uint64_t{0}), 0u) << text;
}

}  // namespace
