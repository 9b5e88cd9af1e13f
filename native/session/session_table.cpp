/*
 * An entry counts as in use exactly while it holds a network thread. Allocation only picks the
 * lowest free index and sets its type, and release stops the thread, joins it and clears what it
 * left behind. The thread builds the transport on its own, so every access to an entry's transport
 * first waits on the start handshake.
 */
#include "session/session_table.h"

#include <utility>

#include "base/log.h"

namespace hv {

// Allocation starts no thread, so until the caller starts one, a second call returns the same
// index.
std::optional<int32_t> allocateNetSession(SessionTable& table, NetSessionType type) {
    for (size_t i = 0; i < table.netSessions.size(); ++i) {
        NetSession& entry = table.netSessions[i];
        if (isInUse(entry)) continue;
        entry.type = type;
        return static_cast<int32_t>(i);
    }
    return std::nullopt;
}

bool isInUse(const NetSession& entry) { return entry.netThread.has_value(); }

const char* netSessionTypeName(NetSessionType type) {
    switch (type) {
        case NetSessionType::RemoteDesktop: return "remotedesktop";
        case NetSessionType::VirtualTerminal: return "virtualterminal";
    }
    return "unknown";
}

MiMoDTLS* sessionTransport(NetSession& entry) {
    waitForNetStart(entry);
    return entry.transport.get();
}

void wakeNetThread(NetSession& entry) {
    if (MiMoDTLS* transport = sessionTransport(entry)) transport->wake();
}

void releaseNetSession(NetSession& entry, SessionStats& stats, CloseReason& closeReason) {
    if (entry.netThread) {
        // A stop that came while the transport was still being built would
        // be lost.
        waitForNetStart(entry);
        if (entry.transport) entry.transport->stop(CloseReason::Orderly);
        if (entry.netThread->joinable()) entry.netThread->join();
        entry.netThread.reset();
        entry.start.reset();
    }
    // This is done only after the join, because the thread works on the transport until it
    // returns.
    entry.transport.reset();
    stats = std::exchange(entry.stats, SessionStats{});
    closeReason = std::exchange(entry.closeReason, CloseReason::Orderly);
}

// Free entries are released too, which only clears their leftovers. An entry that was never
// allocated keeps type 0 and so takes the logging branch.
void releaseAllNetSessions(SessionTable& table) {
    for (size_t i = 0; i < table.netSessions.size(); ++i) {
        NetSession& entry = table.netSessions[i];
        SessionStats stats;
        CloseReason closeReason = CloseReason::Orderly;
        releaseNetSession(entry, stats, closeReason);
        if (entry.type == NetSessionType::VirtualTerminal) {
            table.vtMailboxes[i].clear();
        } else {
            logMessage("Unknown netsession type: %i", static_cast<int>(entry.type));
        }
    }
}

void releaseNetSessionsInUse(SessionTable& table) {
    for (NetSession& entry : table.netSessions) {
        if (!isInUse(entry)) continue;
        SessionStats stats;
        CloseReason closeReason = CloseReason::Orderly;
        releaseNetSession(entry, stats, closeReason);
    }
}

}  // namespace hv
