// The library-wide state that lives from load to process end: the lock that
// serialises the C interface, the attach marker, the settings hv_create
// hands to every new session, the callback dispatcher and the session table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "session/event_dispatcher.h"
#include "session/session_table.h"
#include "tls/tls_config.h"

namespace hv {

// Attach marker: the library counts as created while a Network exists.
class Network {
public:
    // The network, or nothing after "Could not create Network".
    static std::optional<Network> create();

private:
    // What the platform needs set up before sessions may use the network;
    // nothing on the platforms we build for.
    struct Platform {
        static std::optional<Platform> create() { return Platform{}; }
    };

    explicit Network(Platform platform) : m_platform(platform) {}

    // Held for the platforms that need it; none of ours reads it.
    [[maybe_unused]] Platform m_platform;
};

struct LibraryState {
    LibraryState() = default;
    // Process end (or unload): stops and joins the sessions still in use,
    // then the dispatcher. The log is not part of this state and outlives it.
    ~LibraryState();
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    // Serialises the exports (every one but hv_log). Lock order: apiMutex,
    // then a mailbox mutex, then the log's mutex. Every member below is read
    // and written only with apiMutex held; a network thread receives copies
    // or references when its session starts.
    std::mutex apiMutex;

    std::optional<Network> network;

    // Maximum send rates in Mbit/s that each new session copies.
    int32_t relayedRateMbps = 0;
    int32_t directRateMbps = 0;

    // For TLS tunnels to relays; hv_create sets the peer certificate and host.
    TlsConfig relayTlsConfig = defaultRelayTlsConfig();

    // Present from a successful hv_create until hv_destroy. Sessions may be
    // opened only while it exists; it outlives every network thread that
    // posts to it, because sessions are released before it is destroyed.
    std::unique_ptr<EventDispatcher> dispatcher;

    SessionTable sessions;
};

LibraryState& library();

}  // namespace hv
