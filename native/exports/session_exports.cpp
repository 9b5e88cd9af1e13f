// hv_newVirtualTerminal and hv_free: opening a session, and releasing it
// with its statistics.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "exports/export_guard.h"
#include "exports/library_state.h"
#include "exports/session_export_checks.h"
#include "hv_commander.h"
#include "session/net_thread.h"
#include "session/session_stats_text.h"
#include "session/session_table.h"
#include "stream/vt_mailbox.h"

// The close reasons cross the C interface as they are.
static_assert(static_cast<int32_t>(hv::CloseReason::Orderly) == HV_CLOSE_ORDERLY);
// Any reordering of either enum then fails to build instead of reporting a wrong reason to the
// caller.
static_assert(static_cast<int32_t>(hv::CloseReason::PathsTimedOut) == HV_CLOSE_PATHS_TIMED_OUT);
static_assert(static_cast<int32_t>(hv::CloseReason::HandshakeFailed) == HV_CLOSE_HANDSHAKE_FAILED);
static_assert(static_cast<int32_t>(hv::CloseReason::DtlsTimedOut) == HV_CLOSE_DTLS_TIMED_OUT);
static_assert(static_cast<int32_t>(hv::CloseReason::ConnectionFailed) == HV_CLOSE_CONNECTION_FAILED);
static_assert(static_cast<int32_t>(hv::CloseReason::LocalError) == HV_CLOSE_LOCAL_ERROR);

// Runs under the API mutex: it takes a VirtualTerminal slot in the session table, hands its index
// back, then starts that slot's network thread with the library's rates and relay TLS config;
// HV_OK only when the start reports Ready.
extern "C" int32_t hv_newVirtualTerminal(uint16_t srcPort, int32_t* idx) {
    return hv::runExport("hv_newVirtualTerminal", [&]() -> int32_t {
        hv::LibraryState& lib = hv::library();
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        // Checked before allocating, so a missing pointer leaves no slot taken.
        if (idx == nullptr) {
            hv::logMessage("hv_newVirtualTerminal called without a pointer for the idx");
            return HV_ERROR;
        }
        const std::optional<int32_t> allocated =
            hv::allocateNetSession(lib.sessions, hv::NetSessionType::VirtualTerminal);
        if (!allocated) {
            hv::logMessage("Could not allocate new session idx");
            return HV_ERROR;
        }
        const int32_t found = *allocated;
        *idx = found;
        if (!lib.dispatcher) {
            hv::logMessage("hv_newVirtualTerminal called before hv_create");
            return HV_ERROR;
        }
        // The same index selects the slot's mailbox and its session entry in the two tables.
        const size_t at = static_cast<size_t>(found);
        // Any result other than Ready from the thread start makes the call return HV_ERROR.
        if (hv::startNetThread(lib.dispatcher.get(), lib.sessions.vtMailboxes[at], found,
                               lib.sessions.netSessions[at], srcPort, lib.relayedRateMbps,
                               lib.directRateMbps, lib.relayTlsConfig) != hv::NetThreadStart::Ready) {
            return HV_ERROR;
        }
        hv::logMessage("Allocated new session with idx: %i", found);
        return HV_OK;
    });
}

// Releases the session at idx, reports its close reason, empties its mailbox and, when asked,
// writes its statistics text; runSessionExport resolves idx to the entry and mailbox.
extern "C" int32_t hv_free(int32_t idx, char* statsJson, int32_t* statsJsonLen,
                           int32_t* closeReason) {
    return hv::runSessionExport("hv_free", idx, hv::noArgumentComplaint,
                                [&](hv::NetSession& entry, hv::VtMailbox& mailbox) -> int32_t {
        // Read before the release, so the statistics text is formatted for the type the session
        // had.
        const hv::NetSessionType type = entry.type;
        hv::SessionStats stats;
        // Starts as Orderly; releaseNetSession fills both stats and reason.
        hv::CloseReason reason = hv::CloseReason::Orderly;
        hv::releaseNetSession(entry, stats, reason);
        // A null closeReason only skips reporting it.
        if (closeReason != nullptr) *closeReason = static_cast<int32_t>(reason);
        // Nothing queued for this session is left in the slot's mailbox.
        mailbox.clear();

        int32_t result = HV_OK;
        // With either pointer null no statistics are written and the call still returns HV_OK.
        if (statsJson != nullptr && statsJsonLen != nullptr) {
            // The capacity is compared with the fixed minimum, not the text's length: 1024 passes,
            // 1023 takes the error branch.
            if (*statsJsonLen >= HV_STATS_JSON_MIN_CAPACITY) {
                const std::string text = hv::sessionStatsText(type, stats);
                // Copies the terminating zero too; the length reported excludes it, so a
                // 300-character text writes 301 bytes and sets 300.
                std::memcpy(statsJson, text.c_str(), text.size() + 1);
                *statsJsonLen = static_cast<int32_t>(text.size());
            } else {
                // The session is gone all the same; the caller learns that
                // its statistics are not in the buffer.
                hv::logMessage(
                    "hv_free: no statistics written, buffer capacity %i is below the minimum of %i",
                    *statsJsonLen, static_cast<int>(HV_STATS_JSON_MIN_CAPACITY));
                *statsJsonLen = 0;
                // HV_ERROR although the session has been freed.
                result = HV_ERROR;
            }
        }
        hv::logMessage("Freed session with idx: %i", idx);
        return result;
    });
}
