/*
 * Opens the source sockets, then a PacedThread calls sendDue, which sends every datagram already
 * due, rotating through the sockets, and returns the next due time. The rate applies to the flood
 * as a whole, not to each socket.
 */
#include "stranger_flood.h"

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "loopback_udp.h"

namespace hvtest {

namespace {

constexpr size_t kLargest = 1472;  // the largest datagram on a 1,500-byte path
constexpr size_t kPingShaped = 1024;  // the smallest ping
// A thread that was kept from running longer than this does not make up for
// it in one burst.
constexpr auto kMostBehind = std::chrono::milliseconds(100);

}  // namespace

StrangerFlood::StrangerFlood(uint16_t targetPort, int sources, int datagramsPerSecond, uint32_t seed)
    : m_targetPort(targetPort),
      m_interval(std::chrono::nanoseconds(1000000000LL / std::max(datagramsPerSecond, 1))),
      m_random(seed) {
    if (sources < 1) throw std::runtime_error("a flood needs a source");
    for (int i = 0; i < sources; ++i) {
        LoopbackUdp s = openLoopbackUdp();
        m_ports.push_back(s.port);
        m_sockets.push_back(std::move(s.fd));
    }
    m_thread = std::make_unique<PacedThread>([this](PacedThread::Clock::time_point due) { return sendDue(due); });
}

// Stops the thread before the sockets and the random engine it uses are destroyed.
StrangerFlood::~StrangerFlood() { m_thread.reset(); }

PacedThread::Clock::time_point StrangerFlood::sendDue(PacedThread::Clock::time_point due) {
    std::vector<uint8_t> datagram(kLargest);
    const sockaddr_in target = loopbackAddress(m_targetPort);
    const auto now = PacedThread::Clock::now();
    // A thread more than 100 ms behind skips what it missed and counts again from now.
    if (now - due > kMostBehind) due = now;
    for (; due <= now; due += m_interval) {
        const bool pingShaped = m_turn % 4 == 3;
        // Ping-shaped lengths run from 1024 to 1472, the others from 1 to 1472.
        const size_t length = pingShaped ? kPingShaped + m_random() % (kLargest - kPingShaped + 1)
                                         : 1 + m_random() % kLargest;
        for (size_t i = 0; i < length; ++i) datagram[i] = static_cast<uint8_t>(m_random());
        if (pingShaped) std::fill(datagram.begin(), datagram.begin() + 5, 0);  // [u32 0][u8 0: ping]
        const int fd = m_sockets[m_turn % m_sockets.size()].get();
        ++m_turn;
        sendCounted(fd, {datagram.data(), length}, target, m_sent);
    }
    // The first due time after now, which PacedThread sleeps until.
    return due;
}

}  // namespace hvtest
