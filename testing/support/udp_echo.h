// Test support: a plain UDP echo on an address of the loopback range of its
// own (127.0.0.0/8), standing for a reflector that someone aimed at a target
// with one forged datagram. It sends that one datagram to the target itself
// (what the forger would have sent with the echo's address), then sends back
// whatever comes, unchanged, to whoever sent it, and counts what came by
// kind (datagram_kind.h): the target's pings, pongs and pong
// acknowledgements, DTLS records, and anything else.
//
// It runs on a thread of its own that waits in poll on its socket; the
// destructor stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "test_socket.h"

namespace hvtest {

class UdpEcho {
public:
    struct Counts {
        uint64_t pings = 0;
        uint64_t pongs = 0;
        uint64_t acks = 0;
        uint64_t records = 0;
        uint64_t other = 0;
    };

    // Binds hostOrder (an address of 127.0.0.0/8, host order) on a port the
    // system chooses and sends first to 127.0.0.1:targetPort. Throws
    // std::runtime_error when its socket cannot be made.
    UdpEcho(uint32_t hostOrder, uint16_t targetPort, const std::vector<uint8_t>& first);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    uint16_t port() const { return m_port; }
    Counts counts() const;

private:
    void run();

    OwnedFd m_socket;
    uint16_t m_port = 0;
    WakePipe m_stop;
    std::atomic<uint64_t> m_pings{0};
    std::atomic<uint64_t> m_pongs{0};
    std::atomic<uint64_t> m_acks{0};
    std::atomic<uint64_t> m_records{0};
    std::atomic<uint64_t> m_other{0};
    std::thread m_thread;  // last: it starts once the rest is built
};

}  // namespace hvtest
