// hv_create, hv_destroy and hv_log: bringing the library up and down, and
// letting the caller write into its log.
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "exports/export_guard.h"
#include "exports/library_state.h"
#include "hv_commander.h"
#include "session/event_dispatcher.h"

namespace {

// The build stamps no version into the library.
constexpr const char* kBuildVersion = "";

}  // namespace

extern "C" int32_t hv_create(int32_t relayedRateMbps, int32_t directRateMbps,
                             hv_reservedCallback onReservedEvent,
                             hv_streamStateCallback onStreamState, hv_vtDataCallback onVTData,
                             const char* relayPeerCertPem, const char* relayPeerHost,
                             int32_t /*platformFlag*/, int32_t logToStdout) {
    return hv::runExport("hv_create", [&]() -> int32_t {
        hv::openLog();
        if (logToStdout == 0) hv::setLogEcho(false);
        hv::logMessage("hv_commander loaded with build version: %s", kBuildVersion);

        hv::LibraryState& lib = hv::library();
        {
            std::lock_guard<std::mutex> lock(lib.apiMutex);
            if (lib.network) {
                hv::logMessage("attach called more than once.");
                return HV_ERROR;
            }
            lib.network = hv::Network::create();
            if (!lib.network) return HV_ERROR;
        }

        // NULL callbacks are accepted: the dispatcher skips events of that kind.
        std::unique_ptr<hv::EventDispatcher> dispatcher =
            hv::EventDispatcher::start(onReservedEvent, onStreamState, onVTData);
        {
            std::lock_guard<std::mutex> lock(lib.apiMutex);
            lib.relayedRateMbps = relayedRateMbps;
            lib.directRateMbps = directRateMbps;
            if (!dispatcher) {
                hv::logMessage("Could not start the event dispatcher thread");
                return HV_ERROR;
            }
            // Normally there is none to replace; one left by a racing
            // hv_destroy is stopped below, outside the lock.
            std::swap(lib.dispatcher, dispatcher);
            lib.relayTlsConfig.peerCertPem = relayPeerCertPem ? relayPeerCertPem : "";
            lib.relayTlsConfig.peerHost = relayPeerHost ? relayPeerHost : "";
        }
        return HV_OK;
    });
}

extern "C" int32_t hv_destroy(void) {
    return hv::runExport("hv_destroy", []() -> int32_t {
        hv::LibraryState& lib = hv::library();
        // Taken out under the lock so that no new session can pick it up;
        // stopped outside it, since a running callback may be waiting for
        // the lock. The object lives on until the sessions are released:
        // their network threads may still post to it.
        std::unique_ptr<hv::EventDispatcher> dispatcher;
        {
            std::lock_guard<std::mutex> lock(lib.apiMutex);
            // A callback cannot wait for its own thread to end.
            if (lib.dispatcher && lib.dispatcher->runsOnCurrentThread()) {
                hv::logMessage("hv_destroy called from a callback.");
                return HV_ERROR;
            }
            dispatcher = std::move(lib.dispatcher);
        }
        if (dispatcher) dispatcher->stop();

        bool wasCreated = false;
        {
            std::lock_guard<std::mutex> lock(lib.apiMutex);
            wasCreated = lib.network.has_value();
            if (!wasCreated) hv::logMessage("detach called before successful attach.");
            hv::releaseAllNetSessions(lib.sessions);
            lib.network.reset();
            dispatcher.reset();
        }
        hv::closeLog();
        return wasCreated ? HV_OK : HV_ERROR;
    });
}

// A negative length or a NULL text writes nothing and answers HV_ERROR, so
// that the caller learns that its line was not written.
extern "C" int32_t hv_log(const char* text, int32_t len) {
    if (text == nullptr || len < 0) return HV_ERROR;
    return hv::runExport("hv_log", [&]() -> int32_t {
        hv::logMessage("%.*s", static_cast<int>(len), text);
        return HV_OK;
    });
}
