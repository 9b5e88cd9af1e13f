// The close reason that hv_free reports, through the C interface only, for
// whole sessions with the fake agent on loopback: an orderly end is 0, a
// session lost or never set up says why. Elsewhere: a session freed before
// it had a peer and one whose transport could not be built
// (SessionTableDl), an agent that never answers (TerminalSessionDl).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent_session_test.h"
#include "vt_session.h"

namespace {

using hvtest::AgentSession;
using hvtest::AgentSessionOptions;
using hvtest::SessionEvents;
using std::chrono::seconds;

class CloseReasonDl : public hvtest::AgentSessionTest {};

TEST_F(CloseReasonDl, OfEachWayASessionEnds) {
    struct Case {
        std::string name;
        std::function<void(AgentSessionOptions&)> configure;
        // What happens once the session was set up, if anything.
        std::function<void(const AgentSession&)> then;
        // Freed while it runs, else once it has ended by itself.
        bool freedWhileRunning;
        std::set<int32_t> reasons;
        // The handshake fails. As in the program, the agent starts before
        // its addresses are handed over, so on a slow machine its handshake
        // can fail while it is still a stranger to the library: then the
        // library waits for the peer (a stranger must not end a session),
        // the agent is gone, and the session ends when its paths time out.
        bool handshakeFails = false;
    };
    const auto established = [this](const AgentSession& s) {
        ASSERT_TRUE(SessionEvents::waitForState(s.idx, HV_STREAM_CONNECTED, seconds(60))) << agentLog(s);
        run(s, "echo up-$((6*7))\r", "up-42\r\n");
    };
    const Case cases[] = {
        {"the remote shell exits: the agent's close_notify",
         [](AgentSessionOptions&) {},
         [&](const AgentSession& s) {
             established(s);
             ASSERT_EQ(hvtest::sendText(api, s.idx, "exit\r"), HV_OK);
             EXPECT_EQ(s.agent->waitForExit(seconds(60)), 0) << agentLog(s);
         },
         false,
         {HV_CLOSE_ORDERLY}},
        {"freed by the caller while established",
         [](AgentSessionOptions&) {},
         [&](const AgentSession& s) { established(s); },
         true,
         {HV_CLOSE_ORDERLY}},
        {"the agent presents another certificate than it announced",
         [](AgentSessionOptions& o) { o.agent.wrongCert = true; },
         {},
         false,
         {HV_CLOSE_HANDSHAKE_FAILED},
         true},
        {"the agent refuses the library's certificate",
         [this](AgentSessionOptions& o) { o.streamIdentity = hvtest::libraryCredentials(api); },
         {},
         false,
         {HV_CLOSE_HANDSHAKE_FAILED},
         true},
        // Nothing answers any more. The paths fall silent: each is dropped
        // after ten seconds and the transport gives up ten seconds after the
        // last. The DTLS connection could time out only with a flight of its
        // own waiting for an answer, and the library, the server, sent the
        // last flight of the handshake; should one ever be outstanding, its
        // time-out means the same: the agent went away.
        {"the agent is killed once established",
         [](AgentSessionOptions&) {},
         [&](const AgentSession& s) {
             established(s);
             s.agent->kill();
         },
         false,
         {HV_CLOSE_PATHS_TIMED_OUT, HV_CLOSE_DTLS_TIMED_OUT}},
    };
    // The log holds multi-line entries (a refused certificate is printed),
    // so its text is searched rather than split into lines.
    const auto failuresAsStranger = [] {
        const std::string log = hvtest::readFile(hvtest::isolatedLogFile());
        const std::string line = " DTLS handshake with an unvalidated source failed, waiting for the peer\n";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size()))
            ++count;
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strangerFailuresBefore = failuresAsStranger();
        SessionEvents::reset();
        AgentSessionOptions options;
        c.configure(options);
        const auto s = hvtest::startAgentSession(api, options);
        ASSERT_EQ(s->error, "") << agentLog(*s);
        if (c.then) c.then(*s);
        if (c.freedWhileRunning) {
            EXPECT_EQ(SessionEvents::states(s->idx),
                      (std::vector<int32_t>{HV_STREAM_CONNECTING, HV_STREAM_CONNECTED}));
        } else {
            ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(90)))
                << agentLog(*s);
        }
        int32_t result = HV_ERROR;
        int32_t reason = -1;
        hvtest::freeSession(api, s->idx, &result, &reason);
        EXPECT_EQ(result, HV_OK);
        const bool failedAsStranger = c.handshakeFails && reason == HV_CLOSE_PATHS_TIMED_OUT &&
                                      failuresAsStranger() > strangerFailuresBefore;
        EXPECT_TRUE(c.reasons.count(reason) == 1 || failedAsStranger)
            << "close reason " << reason << "\n" << agentLog(*s);
        ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_DISCONNECTED, seconds(10)));
    }
}

}  // namespace
