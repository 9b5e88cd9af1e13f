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
// It runs on a thread of its own that waits in poll on its sockets; the
// destructor stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    };

    // Forwards to 127.0.0.1:targetPort. Throws std::runtime_error when its
    // sockets cannot be made.
    explicit NatForwarder(uint16_t targetPort);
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

private:
    void run();
    void wake() const;
    void serveRebind();
    // Reads what waits on one socket (a bounded batch, so that the other
    // direction is served too) and passes it on.
    void relay(int from, bool fromClient);
    void drop() { m_dropped.fetch_add(1, std::memory_order_relaxed); }

    const uint16_t m_targetPort;
    uint16_t m_listenPort = 0;
    OwnedFd m_listen;
    OwnedFd m_upstream;  // the forwarding thread's alone once it runs
    OwnedFd m_wakeRead;
    OwnedFd m_wakeWrite;
    std::atomic<uint16_t> m_upstreamPort{0};
    std::atomic<bool> m_blackhole{false};
    std::atomic<uint64_t> m_toTarget{0};
    std::atomic<uint64_t> m_toClient{0};
    std::atomic<uint64_t> m_dropped{0};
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
    std::thread m_thread;
};

}  // namespace hvtest
