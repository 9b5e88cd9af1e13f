// What every per-session export does first, with apiMutex held: an index
// outside the table fails quietly, an entry not in use fails with the
// export's own line, then the export's own argument checks, then, for the
// exports that hand something to the transport, the transport lookup. And
// the retry rule of the hand-overs to a session's network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "exports/export_guard.h"
#include "exports/library_state.h"
#include "hv_commander.h"
#include "multipath/hand_over_slot.h"
#include "dtls/mimo_dtls.h"
#include "session/session_table.h"
#include "stream/vt_mailbox.h"

namespace hv {

// The entry of idx when it is in use, else nullptr (after the line
// "<exportName> called on unused session idx: <idx>" for an unused entry).
NetSession* sessionInUse(LibraryState& lib, const char* exportName, int32_t idx);

// The transport of a session in use, or nullptr after a line naming the
// export when its thread could not build one.
MiMoDTLS* transportFor(const char* exportName, NetSession& entry, int32_t idx);

// For the exports whose arguments need no check.
inline const char* noArgumentComplaint() { return nullptr; }

// A per-session export: under runExport and apiMutex, the common checks of
// idx, then complaint() (the line to log when the arguments are unusable,
// nullptr when they are fine), then body(entry, mailbox) of the session.
// Whichever check fails first logs its line and the export answers
// HV_ERROR.
template <typename Complaint, typename Body>
int32_t runSessionExport(const char* exportName, int32_t idx, Complaint&& complaint,
                         Body&& body) noexcept {
    return runExport(exportName, [&]() -> int32_t {
        LibraryState& lib = library();
        std::lock_guard<std::mutex> lock(lib.apiMutex);
        NetSession* entry = sessionInUse(lib, exportName, idx);
        if (entry == nullptr) return HV_ERROR;
        if (const char* line = complaint()) {
            logMessage("%s", line);
            return HV_ERROR;
        }
        return body(*entry, lib.sessions.vtMailboxes[static_cast<size_t>(idx)]);
    });
}

// A per-session export that reaches the session's transport: the opening of
// runSessionExport, then the transport lookup, then body(transport).
template <typename Complaint, typename Body>
int32_t runTransportExport(const char* exportName, int32_t idx, Complaint&& complaint,
                           Body&& body) noexcept {
    return runSessionExport(exportName, idx, complaint, [&](NetSession& entry, VtMailbox&) -> int32_t {
        MiMoDTLS* transport = transportFor(exportName, entry, idx);
        if (transport == nullptr) return HV_ERROR;
        return body(*transport);
    });
}

// A hand-over that answers Busy while the network thread has not taken the
// previous one: tried at once, then every 20 ms while busy, until it answers
// otherwise or more than 999 ms have passed. The hand-over's own answer, or
// Busy when time ran out.
template <typename TryOnce>
HandOver handOverWithRetry(TryOnce&& tryOnce) {
    const uint64_t startMs = nowMs();
    while (true) {
        if (nowMs() - startMs > 999) return HandOver::Busy;
        const HandOver answer = tryOnce();
        if (answer != HandOver::Busy) return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace hv
