// Test support: a UDP forwarder on loopback that stands for a NAT between a
// client (the agent) and a target (the library). The client sends to the
// listening socket; the forwarder passes that on to the target from an
// upstream socket of its own, so the target sees the client only as the
// upstream socket's address, and passes what the target sends to that
// address back to the client from the listening socket.
//
// rebind() moves the mapping, as a NAT does when it gives the client a new
// external port: the upstream socket is replaced by one on a new port, and
// what the target still sends to the old port is lost. blackhole() drops
// everything both ways while on.
//
// A test can also speak for the client's mapping once the client is gone:
// the forwarder keeps the client's latest datagrams that it passed on
// (captured()), and sendUpstream() sends any datagrams to the target from
// the upstream socket, where the target knows the client from: replays of
// what the client really sent, or anything else.
//
// It runs on a thread of its own that waits in poll on its sockets; the
// destructor stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "test_socket.h"

namespace hvtest {

class NatForwarder {
public:
    struct Counters {
        uint64_t toTarget = 0;  // client datagrams passed on to the target
        uint64_t toClient = 0;  // target datagrams passed back to the client
        uint64_t dropped = 0;   // while blackholed, before the client was heard, or refused by the system
        uint64_t injected = 0;  // sent to the target by sendUpstream
    };

    // Forwards to 127.0.0.1:targetPort and keeps the client's latest kept
    // datagrams. Throws std::runtime_error when its sockets cannot be made.
    explicit NatForwarder(uint16_t targetPort, size_t kept = 0);
    ~NatForwarder();
    NatForwarder(const NatForwarder&) = delete;
    NatForwarder& operator=(const NatForwarder&) = delete;

    // Where the client sends (127.0.0.1).
    uint16_t listenPort() const { return m_listenPort; }
    // Where the target sees the client from (127.0.0.1), and sends to it.
    uint16_t upstreamPort() const { return m_upstreamPort.load(); }

    // Replaces the upstream socket with one on another port and returns once
    // the new one forwards; false (the old one kept) when no socket could be
    // made.
    bool rebind();
    void blackhole(bool on) { m_blackhole.store(on); }
    Counters counters() const;

    // The client's latest datagrams passed on to the target (or refused by
    // the system on the way), oldest first: at most as many as the
    // constructor was asked to keep.
    std::vector<std::vector<uint8_t>> captured() const;
    // Sends the datagrams to the target from the current upstream socket,
    // blackhole or not, and returns once they went: how many the system
    // took. They are neither captured nor counted as the client's.
    size_t sendUpstream(const std::vector<std::vector<uint8_t>>& datagrams);

private:
    void run();
    void serveRebind();
    void serveSends();
    void capture(const uint8_t* data, size_t length);
    // Reads what waits on one socket (a bounded batch, so that the other
    // direction is served too) and passes it on.
    void relay(int from, bool fromClient);
    void drop() { m_dropped.fetch_add(1, std::memory_order_relaxed); }

    const uint16_t m_targetPort;
    uint16_t m_listenPort = 0;
    OwnedFd m_listen;
    OwnedFd m_upstream;  // the forwarding thread's alone once it runs
    WakePipe m_wake;
    std::atomic<uint16_t> m_upstreamPort{0};
    std::atomic<bool> m_blackhole{false};
    std::atomic<uint64_t> m_toTarget{0};
    std::atomic<uint64_t> m_toClient{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_injected{0};
    // The client as last heard, and the datagram in hand: the forwarding
    // thread's alone.
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(65536);
    sockaddr_in m_client{};
    bool m_clientHeard = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    uint64_t m_rebindsAsked = 0;
    uint64_t m_rebindsServed = 0;
    bool m_lastRebindOk = false;
    // A sendUpstream call waiting for the forwarding thread, which sends from
    // the upstream socket it alone holds.
    struct SendRequest {
        const std::vector<std::vector<uint8_t>>* datagrams = nullptr;
        size_t taken = 0;
        bool done = false;
    };
    std::deque<SendRequest*> m_sends;

    const size_t m_kept;
    mutable std::mutex m_capturedMutex;
    std::deque<std::vector<uint8_t>> m_captured;

    std::thread m_thread;
};

}  // namespace hvtest
