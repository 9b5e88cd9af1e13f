// Test support: strangers sending at a port. Several UDP sockets on
// 127.0.0.1 send random datagrams to a target at a fixed rate in all, taking
// turns: random lengths, and every fourth one shaped like a ping (1,024 bytes
// or more, four zero bytes, then the ping type), the kind of datagram a
// transport must look at before it can tell it from its peer's.
//
// A thread of its own sends each datagram at its due time and sleeps until
// the next; the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "paced_thread.h"
#include "test_socket.h"

namespace hvtest {

class StrangerFlood {
public:
    // Throws std::runtime_error when the sockets cannot be made.
    StrangerFlood(uint16_t targetPort, int sources, int datagramsPerSecond, uint32_t seed = 1);
    ~StrangerFlood();
    StrangerFlood(const StrangerFlood&) = delete;
    StrangerFlood& operator=(const StrangerFlood&) = delete;

    uint64_t sent() const { return m_sent.load(); }
    // The ports the strangers send from (127.0.0.1).
    const std::vector<uint16_t>& sourcePorts() const { return m_ports; }

private:
    // Sends every datagram due by now; the next due time.
    PacedThread::Clock::time_point sendDue(PacedThread::Clock::time_point due);

    const uint16_t m_targetPort;
    const std::chrono::nanoseconds m_interval;
    std::vector<OwnedFd> m_sockets;
    std::vector<uint16_t> m_ports;
    std::atomic<uint64_t> m_sent{0};
    std::mt19937 m_random;
    size_t m_turn = 0;
    std::unique_ptr<PacedThread> m_thread;  // last: stopped first
};

}  // namespace hvtest
