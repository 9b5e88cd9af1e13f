/*
 * Releases a session slot once and turns how a mode's wait ended into the command's result.
 * finishSession always releases first, so the slot is freed even for an interruption or a timeout.
 * Only an ended wait goes on to the verdict drawn from the close reason.
 */
#include "vt/session_end.h"

#include <string>

namespace orvelcli::cmd {

std::int32_t SessionSlot::release() {
    if (!m_released) {
        // Set before Free, so a later call, including the destructor's, returns the stored reason
        // instead of freeing the slot again.
        m_released = true;
        m_closeReason = m_lib.Free(m_idx).CloseReason;
    }
    return m_closeReason;
}

SessionVerdict judgeEndedSession(bool established, std::int32_t closeReason) {
    if (!established) return SessionVerdict::NeverEstablished;
    // Only HV_CLOSE_ORDERLY counts as completed; an established session with any other reason is
    // Lost.
    return closeReason == HV_CLOSE_ORDERLY ? SessionVerdict::Completed : SessionVerdict::Lost;
}

orvelapi::Status finishSession(SessionSlot& session, SessionEnding ending, bool established) {
    const std::int32_t closeReason = session.release();
    native::Binding& lib = session.lib();
    switch (ending) {
    case SessionEnding::Interrupted:
        // The close reason is ignored here, so an interrupted session succeeds even if it was
        // already lost.
        return std::nullopt;
    case SessionEnding::TimedOut:
        lib.Log("[orvelcli] exec: connection timeout (30s)");
        return orvelapi::Error{"connection timeout"};
    case SessionEnding::Ended:
        break;
    }
    switch (judgeEndedSession(established, closeReason)) {
    case SessionVerdict::Completed:
        return std::nullopt;
    case SessionVerdict::NeverEstablished:
        lib.Log("[orvelcli] exec: connection failed (disconnected before connected)");
        return orvelapi::Error{"connection failed"};
    case SessionVerdict::Lost:
        lib.Log("[orvelcli] exec: connection lost (close reason " + std::to_string(closeReason) + ")");
        return orvelapi::Error{"connection lost"};
    }
    return std::nullopt;
}

}  // namespace orvelcli::cmd
