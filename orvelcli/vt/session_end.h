// A session's slot from its allocation to its release, and what the command
// makes of how the session came out: the library tells through the close
// reason of its release whether an ended session ended in order.
#pragma once

#include <cstdint>

#include "binding/binding.h"
#include "orvelapi/error.h"

namespace orvelcli::cmd {

// The session slot from NewVirtualTerminal until Free, released once on
// every way out: by release(), which the modes call to learn how the session
// ended, or else when the object goes.
class SessionSlot {
public:
    SessionSlot(native::Binding& lib, std::int32_t idx) : m_lib(lib), m_idx(idx) {}
    ~SessionSlot() { (void)release(); }
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;

    native::Binding& lib() const { return m_lib; }
    std::int32_t idx() const { return m_idx; }
    // Frees the session (its statistics are not used) and returns the close
    // reason: 0 for an orderly end (the agent closed the session, or it was
    // freed here), else why it was lost. Later calls return the same.
    std::int32_t release();

private:
    native::Binding& m_lib;
    std::int32_t m_idx;
    bool m_released = false;
    std::int32_t m_closeReason = 0;
};

// How a mode's wait for the session came out.
enum class SessionEnding {
    Ended,        // the session's ended state came
    TimedOut,     // no established state within the connection time
    Interrupted,  // the user stopped the mode (interactive mode's interrupt)
};

// What an ended session comes to.
enum class SessionVerdict {
    Completed,         // established, then ended in order
    NeverEstablished,  // ended before it was established
    Lost,              // established, then ended for another reason
};

SessionVerdict judgeEndedSession(bool established, std::int32_t closeReason);

// Releases the session, then gives the command's result with its log line:
// success, "connection failed", "connection lost" or "connection timeout".
// An interrupted session is a success whatever its close reason.
orvelapi::Status finishSession(SessionSlot& session, SessionEnding ending, bool established);

}  // namespace orvelcli::cmd
