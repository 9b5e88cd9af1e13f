/*
 * Resolves an export's session index to its in-use table entry and that entry's transport, logging
 * a line naming the export when either is missing.
 */
#include "exports/session_export_checks.h"

#include "base/log.h"

namespace hv {

NetSession* sessionInUse(LibraryState& lib, const char* exportName, int32_t idx) {
    // An out-of-range index, negative included, fails without a log line.
    if (idx < 0 || idx >= HV_MAX_SESSIONS) return nullptr;
    NetSession& entry = lib.sessions.netSessions[static_cast<size_t>(idx)];
    if (!isInUse(entry)) {
        logMessage("%s called on unused session idx: %i", exportName, idx);
        return nullptr;
    }
    return &entry;
}

MiMoDTLS* transportFor(const char* exportName, NetSession& entry, int32_t idx) {
    MiMoDTLS* transport = sessionTransport(entry);
    if (transport == nullptr) {
        logMessage("%s called on session idx %i, which has no transport", exportName, idx);
    }
    return transport;
}

}  // namespace hv
