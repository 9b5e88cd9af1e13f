#include "exports/session_export_checks.h"

#include "base/log.h"

namespace hv {

NetSession* sessionInUse(LibraryState& lib, const char* exportName, int32_t idx) {
    if (idx < 0 || idx >= HV_MAX_SESSIONS) return nullptr;
    NetSession& entry = lib.sessions.netSessions[static_cast<size_t>(idx)];
    if (!isInUse(entry)) {
        logMessage("%s called on unused session idx: %i", exportName, idx);
        return nullptr;
    }
    return &entry;
}

}  // namespace hv
