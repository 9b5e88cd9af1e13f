// Test support: a probe responder on a given port of 127.0.0.1, standing for
// whoever holds a gone peer's address and speaks the path probe format (a
// restarted agent, another session's process, anything that answers pings
// for anyone). It answers each ping with its pong and each pong with its
// acknowledgement, as any speaker of the format does, and ignores everything
// else. What comes to it is counted by kind with its arrival time, so that a
// test or a benchmark can read rates over any stretch of time.
//
// The probe format is in datagram_kind.h. A pong is the ping sent back whole
// with the type set to 1 and the answerer's clock in the responder field
// (offset 13); an acknowledgement is the pong sent back whole with the type
// set to 2.
//
// It runs on a thread of its own that waits in poll on its socket and a
// wake-up pipe; the destructor stops it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "datagram_kind.h"
#include "test_socket.h"

namespace hvtest {

class ProbeResponder {
public:
    using Clock = std::chrono::steady_clock;

    // A probe of another type is not answered.
    using Kind = DatagramKind;

    // Binds 127.0.0.1:port. Throws std::runtime_error when it cannot (the
    // port is still in use, say).
    explicit ProbeResponder(uint16_t port);
    // A speaker that learned a target's port: binds hostOrder (an address of
    // 127.0.0.0/8, host order) on a port the system chooses and sends one
    // ping of its own to 127.0.0.1:targetPort first, so that the target
    // knows it before it answers anything. Throws std::runtime_error when its
    // socket cannot be made or the ping does not go.
    ProbeResponder(uint32_t hostOrder, uint16_t targetPort);
    // The same once the port is free (a killed peer's port comes free when
    // the system has reaped it); null when it is not within the time.
    static std::unique_ptr<ProbeResponder> whenFree(uint16_t port, std::chrono::milliseconds timeout);
    ~ProbeResponder();
    ProbeResponder(const ProbeResponder&) = delete;
    ProbeResponder& operator=(const ProbeResponder&) = delete;

    // Datagrams of the kind that came so far.
    uint64_t received(Kind kind) const;
    // Datagrams of the kind that came at or after from and before to.
    uint64_t receivedBetween(Kind kind, Clock::time_point from, Clock::time_point to) const;
    // Pongs and acknowledgements the system took.
    uint64_t answered() const { return m_answered.load(); }
    uint16_t port() const { return m_port; }

private:
    void run();
    void serve();
    // The answer to a probe of the kind, made in place; false when it gets
    // none.
    static bool makeAnswer(Kind kind, uint8_t* data, size_t length);

    OwnedFd m_socket;
    uint16_t m_port = 0;
    WakePipe m_stop;
    std::atomic<uint64_t> m_answered{0};
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(65536);  // the thread's alone

    mutable std::mutex m_mutex;
    std::array<std::vector<Clock::time_point>, kDatagramKinds> m_arrivals;  // in order, per kind

    std::thread m_thread;  // last: it starts once the rest is built
};

}  // namespace hvtest
