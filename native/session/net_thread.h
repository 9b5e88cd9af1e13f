// The network thread of one session: it builds the session's transport,
// drives the transport, the DTLS handshake and the stream engine until the
// session ends, reports the stream state through the dispatcher, and leaves
// the session's statistics in its table entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tls/tls_config.h"

namespace hv {

class EventDispatcher;
struct NetSession;
class VtMailbox;

// The start handshake between the thread and whoever waits for its
// transport. Shared by the starter, the thread and the table entry, so that
// any of them may be the last to let go.
struct NetStartState {
    std::mutex mutex;
    std::condition_variable wake;
    bool ready = false;  // the thread has built its transport (or failed to)
};

struct NetThreadArgs {
    EventDispatcher* dispatcher = nullptr;
    VtMailbox* mailbox = nullptr;
    NetSession* entry = nullptr;
    int32_t idx = 0;
    std::shared_ptr<NetStartState> start;
    uint16_t srcPort = 0;
    int32_t relayedRateMbps = 0;
    int32_t directRateMbps = 0;
    TlsConfig relayTlsConfig;
};

// How long the starter waits for the thread to build its transport.
inline constexpr int kNetStartTimeoutMs = 5000;

enum class NetThreadStart {
    // The thread has built its transport (or given up building it) in time.
    Ready,
    // The thread could not be started; the entry stays free.
    NotStarted,
    // The thread did not report in time; the entry stays in use and the
    // thread goes on.
    TimedOut,
};

// Starts the session's thread (the entry is in use from then on) and waits
// for its transport. apiMutex held.
NetThreadStart startNetThread(EventDispatcher* dispatcher, VtMailbox& mailbox, int32_t idx, NetSession& entry,
                   uint16_t srcPort, int32_t relayedRateMbps, int32_t directRateMbps,
                   const TlsConfig& relayTlsConfig);

// Waits until the entry's thread has built its transport (or given up
// building it). Nothing to wait for when the entry has no thread.
void waitForNetStart(NetSession& entry);

void netLoop(NetThreadArgs args);

// Tests hold up the building of every transport with a hook that the
// network thread calls first; nullptr removes it.
using TransportBuildHook = void (*)();
void setTransportBuildHookForTesting(TransportBuildHook hook);

}  // namespace hv
