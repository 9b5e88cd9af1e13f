// How the program judges a session once a mode is done with it: the close
// reason its release gives, whether it was established, and how the mode's
// wait came out, against a stand-in library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/session_end.h"

namespace {

using namespace orvelcli;
using cmd::SessionEnding;
using cmd::SessionVerdict;

struct Library {
    std::vector<std::string> log;
    int frees = 0;
    std::int32_t closeReason = 0;
};
Library g;

native::Functions standIn() {
    native::Functions f;
    f.log = [](const char* text, std::int32_t len) -> std::int32_t {
        g.log.emplace_back(text, static_cast<std::size_t>(len));
        return HV_OK;
    };
    f.free = [](std::int32_t, char*, std::int32_t* statsLen, std::int32_t* closeReason) -> std::int32_t {
        ++g.frees;
        *statsLen = 0;
        *closeReason = g.closeReason;
        return HV_OK;
    };
    return f;
}

TEST(SessionEnd, VerdictByEstablishedAndCloseReason) {
    const struct {
        bool established;
        std::int32_t reason;
        SessionVerdict verdict;
    } cases[] = {
        {true, 0, SessionVerdict::Completed},
        {true, 1, SessionVerdict::Lost},
        {true, -7, SessionVerdict::Lost},
        {false, 0, SessionVerdict::NeverEstablished},
        {false, 3, SessionVerdict::NeverEstablished},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmd::judgeEndedSession(c.established, c.reason), c.verdict) << c.established << " " << c.reason;
    }
}

TEST(SessionEnd, ResultsAndLogLinesAfterTheRelease) {
    native::Binding lib(standIn());
    const struct {
        SessionEnding ending;
        bool established;
        std::int32_t reason;
        std::string error;  // empty: success
        std::string logLine;
    } cases[] = {
        {SessionEnding::Ended, true, 0, "", ""},
        {SessionEnding::Ended, true, 4, "connection lost", "[orvelcli] exec: connection lost (close reason 4)"},
        {SessionEnding::Ended, false, 0, "connection failed",
         "[orvelcli] exec: connection failed (disconnected before connected)"},
        {SessionEnding::Ended, false, 4, "connection failed",
         "[orvelcli] exec: connection failed (disconnected before connected)"},
        {SessionEnding::TimedOut, false, 0, "connection timeout", "[orvelcli] exec: connection timeout (30s)"},
        // The user stopped it: what the library says does not matter.
        {SessionEnding::Interrupted, true, 4, "", ""},
        {SessionEnding::Interrupted, false, 0, "", ""},
    };
    for (const auto& c : cases) {
        g = {};
        g.closeReason = c.reason;
        cmd::SessionSlot session(lib, 2);
        const orvelapi::Status status = cmd::finishSession(session, c.ending, c.established);
        EXPECT_EQ(status ? status->message : "", c.error);
        EXPECT_EQ(g.log, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
        EXPECT_EQ(g.frees, 1);
    }
}

TEST(SessionEnd, TheSlotIsReleasedOnce) {
    native::Binding lib(standIn());
    g = {};
    g.closeReason = 9;
    {
        cmd::SessionSlot session(lib, 1);
        EXPECT_EQ(session.release(), 9);
        g.closeReason = 0;
        EXPECT_EQ(session.release(), 9);
    }
    EXPECT_EQ(g.frees, 1);
    { cmd::SessionSlot unused(lib, 1); }
    EXPECT_EQ(g.frees, 2);
}

}  // namespace
