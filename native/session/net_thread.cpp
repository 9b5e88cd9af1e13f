#include "session/net_thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "hv_commander.h"
#include "dtls/mimo_dtls.h"
#include "net/wait_set.h"
#include "session/event_dispatcher.h"
#include "session/session_table.h"
#include "stream/stream_engine.h"

namespace hv {

namespace {

std::atomic<TransportBuildHook> transportBuildHook{nullptr};

// The pause between rounds when the system refuses to wait.
constexpr int kWaitFailurePauseMs = 10;

void postState(EventDispatcher* dispatcher, int32_t idx, int32_t state) {
    dispatcher->post(makeStreamStateEvent(idx, state));
}

// Statistics of a session that never had a transport: no path at all.
SessionStats noPathStats() {
    SessionStats stats;
    stats.origin = static_cast<uint8_t>(MiMoOrigin::Unestablished);
    return stats;
}

// Builds the transport outside the start mutex, so that a starter that
// waits for it can give up after its time, and hands it to the entry, which
// keeps it whatever became of it. nullptr when it could not be built.
MiMoDTLS* buildTransport(const NetThreadArgs& args) noexcept {
    if (TransportBuildHook hook = transportBuildHook.load(std::memory_order_acquire)) hook();
    std::unique_ptr<MiMoDTLS> transport;
    try {
        transport = MiMoDTLS::create(args.srcPort, args.relayTlsConfig);
    } catch (const std::exception& e) {
        logMessage("Could not build the session's transport: %s", e.what());
    }
    MiMoDTLS* built = transport.get();
    {
        std::lock_guard<std::mutex> lock(args.start->mutex);
        args.entry->transport = std::move(transport);
        args.start->ready = true;
    }
    args.start->wake.notify_all();
    return built;
}

// Blocks until the transport or the engine has work: a datagram, a tunnel
// that can go on, a caller's hand-over, or the earliest of their deadlines.
void waitForWork(MiMoDTLS& transport, StreamEngine* engine, WaitSet& waits) {
    waits.reset();
    transport.prepareWait(waits);
    if (engine != nullptr) {
        if (const std::optional<Deadline> next = engine->nextDeadline()) waits.until(*next);
    }
    if (waits.wait() != NetResult::Ok) {
        // The system cannot wait: the next round comes after a pause, so
        // that the session goes on without spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitFailurePauseMs));
        return;
    }
    transport.afterWait(waits);
}

void runSession(const NetThreadArgs& args, MiMoDTLS& transport) noexcept {
    std::unique_ptr<StreamEngine> engine;
    try {
        engine = std::make_unique<StreamEngine>(args.dispatcher, args.mailbox, args.idx,
                                                args.relayedRateMbps, args.directRateMbps);
        WaitSet waits;
        while (transport.isRunning()) {
            if (const std::optional<DtlsState> event = transport.poll()) {
                switch (*event) {
                    case DtlsState::New:
                    case DtlsState::Handshaking:
                        postState(args.dispatcher, args.idx, HV_STREAM_CONNECTING);
                        break;
                    case DtlsState::Established:
                        engine->reset();
                        postState(args.dispatcher, args.idx, HV_STREAM_CONNECTED);
                        break;
                    case DtlsState::Failed: break;  // the transport has ended with its reason
                }
                continue;
            }
            const bool established = transport.state() == DtlsState::Established;
            if (established) {
                DtlsSession* session = transport.session();
                DtlsConnection* connection = session ? session->connection() : nullptr;
                if (connection == nullptr) {
                    transport.stop(CloseReason::ConnectionFailed);
                    continue;
                }
                if (!engine->tick(*connection)) {
                    transport.stop(connectionCloseReason(engine->failure()));
                    continue;
                }
            }
            if (!transport.isRunning()) continue;
            waitForWork(transport, established ? engine.get() : nullptr, waits);
        }
    } catch (const std::exception& e) {
        // Only memory exhaustion gets here; the session ends like any other.
        logMessage("Net thread failed: %s", e.what());
        transport.stop(CloseReason::LocalError);
    }
    postState(args.dispatcher, args.idx, HV_STREAM_DISCONNECTED);
    args.entry->stats = transport.mimo().stats();
    args.entry->closeReason = transport.closeReason();
    transport.close();
}

}  // namespace

NetThreadStart startNetThread(EventDispatcher* dispatcher, VtMailbox& mailbox, int32_t idx,
                              NetSession& entry, uint16_t srcPort, int32_t relayedRateMbps,
                              int32_t directRateMbps, const TlsConfig& relayTlsConfig) {
    auto start = std::make_shared<NetStartState>();
    NetThreadArgs args;
    args.dispatcher = dispatcher;
    args.mailbox = &mailbox;
    args.entry = &entry;
    args.idx = idx;
    args.start = start;
    args.srcPort = srcPort;
    args.relayedRateMbps = relayedRateMbps;
    args.directRateMbps = directRateMbps;
    args.relayTlsConfig = relayTlsConfig;
    try {
        entry.start = start;
        entry.netThread.emplace(netLoop, std::move(args));
    } catch (const std::system_error& e) {
        entry.start.reset();
        logMessage("Could not start the net thread: %s", e.what());
        return NetThreadStart::NotStarted;
    }

    std::unique_lock<std::mutex> lock(start->mutex);
    const bool ready = start->wake.wait_for(lock, std::chrono::milliseconds(kNetStartTimeoutMs),
                                            [&] { return start->ready; });
    if (ready) return NetThreadStart::Ready;
    logMessage("Net thread creation timed out");
    return NetThreadStart::TimedOut;
}

void waitForNetStart(NetSession& entry) {
    if (!entry.start) return;
    std::unique_lock<std::mutex> lock(entry.start->mutex);
    entry.start->wake.wait(lock, [&] { return entry.start->ready; });
}

void setTransportBuildHookForTesting(TransportBuildHook hook) {
    transportBuildHook.store(hook, std::memory_order_release);
}

void netLoop(NetThreadArgs args) {
    char name[32];
    std::snprintf(name, sizeof name, "netloop srcPort: %i", static_cast<int>(args.srcPort));
    nameCurrentThread(name);

    if (MiMoDTLS* transport = buildTransport(args)) {
        runSession(args, *transport);
        return;
    }
    // No transport: the session still ends in the caller's eyes, so that
    // nobody waits for it.
    args.entry->stats = noPathStats();
    args.entry->closeReason = CloseReason::LocalError;
    postState(args.dispatcher, args.idx, HV_STREAM_DISCONNECTED);
}

}  // namespace hv
