// Test support: strays (StrayDatagrams) sent from a given port on
// 127.0.0.1, standing for whoever has a gone peer's address: a round of them
// to a target every interval, until destroyed. What comes to the port is
// read and counted, so that the target's answers pile up nowhere.
//
// A thread of its own sends each round at its due time and sleeps until the
// next; the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "paced_thread.h"
#include "stray_datagrams.h"
#include "test_socket.h"

namespace hvtest {

class StraySource {
public:
    // Throws std::runtime_error when the source port cannot be bound (it is
    // still in use, say).
    StraySource(uint16_t sourcePort, uint16_t targetPort, std::chrono::milliseconds interval, uint32_t seed = 1);
    ~StraySource();
    StraySource(const StraySource&) = delete;
    StraySource& operator=(const StraySource&) = delete;

    // Datagrams the system took, and datagrams that came to the source port.
    uint64_t sent() const { return m_sent.load(); }
    uint64_t received() const { return m_received.load(); }

private:
    // Reads what came, sends a round; the next due time.
    PacedThread::Clock::time_point sendRound(PacedThread::Clock::time_point due);

    const uint16_t m_targetPort;
    const std::chrono::milliseconds m_interval;
    OwnedFd m_socket;
    StrayDatagrams m_strays;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(65536);
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_received{0};
    std::unique_ptr<PacedThread> m_thread;  // last: stopped first
};

}  // namespace hvtest
