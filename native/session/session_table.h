// The fixed table of 32 sessions and, beside it, one terminal-input mailbox
// per session index. The table is used only with apiMutex held (see
// library_state.h); a mailbox is shared with its session's network thread
// under the mailbox's own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "hv_commander.h"
#include "dtls/close_reason.h"
#include "dtls/mimo_dtls.h"
#include "multipath/session_stats.h"
#include "session/net_thread.h"
#include "stream/vt_mailbox.h"

namespace hv {

enum class NetSessionType : int32_t {
    RemoteDesktop = 0,  // declared only; nothing creates such a session
    VirtualTerminal = 1,
};

struct NetSession {
    // Set by allocation and never reset: 0 until the entry is first used.
    NetSessionType type = NetSessionType::RemoteDesktop;
    // The session's network thread. Its presence is what "in use" means: an
    // allocated entry stays free until its thread has been started, and a
    // thread that has ended by itself keeps the entry in use until release.
    std::optional<std::thread> netThread;
    // The thread's start handshake: the transport below may be used once
    // ready is set under its mutex.
    std::shared_ptr<NetStartState> start;
    // Built by the network thread; destroyed only after the thread is joined.
    std::unique_ptr<MiMoDTLS> transport;
    // Left here by the network thread when its loop ends; read after the join.
    SessionStats stats;
    CloseReason closeReason = CloseReason::Orderly;
};

struct SessionTable {
    std::array<NetSession, HV_MAX_SESSIONS> netSessions;
    std::array<VtMailbox, HV_MAX_SESSIONS> vtMailboxes;
};

// Finds the free entry with the lowest index, sets its type and answers its
// index; nothing when all entries are in use.
std::optional<int32_t> allocateNetSession(SessionTable& table, NetSessionType type);

bool isInUse(const NetSession& entry);

// "remotedesktop", "virtualterminal", or "unknown" for any other value.
const char* netSessionTypeName(NetSessionType type);

// The transport of an entry in use, once its thread has built it; nullptr
// when the thread could not build one. Waits while the thread is building.
MiMoDTLS* sessionTransport(NetSession& entry);

// Wakes the entry's network thread for what was just left in its mailbox;
// nothing when the thread has no transport (it has no loop either).
void wakeNetThread(NetSession& entry);

// Waits until the entry's network thread has built its transport, stops the
// transport (a session still running ends in order), joins the thread (the
// entry is free again) and destroys the transport; then moves the
// statistics and close reason out (both are zero in the entry afterwards).
// The type stays.
void releaseNetSession(NetSession& entry, SessionStats& stats, CloseReason& closeReason);

// Library detach: releases every entry in index order and clears the mailbox
// of each virtual-terminal entry; any other type is reported as unknown.
void releaseAllNetSessions(SessionTable& table);

// Process end: releases the entries still in use, without a word.
void releaseNetSessionsInUse(SessionTable& table);

}  // namespace hv
