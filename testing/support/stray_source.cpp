/*
 * Sends StrayDatagrams rounds on a paced thread. The constructor binds the socket before starting
 * the thread, and the destructor resets the thread first, before the socket and generator go.
 */
#include "stray_source.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "loopback_udp.h"

namespace hvtest {

StraySource::StraySource(uint16_t sourcePort, uint16_t targetPort, std::chrono::milliseconds interval, uint32_t seed)
    : m_targetPort(targetPort), m_interval(interval), m_strays(seed) {
    m_socket = std::move(openLoopbackUdp(0, sourcePort).fd);
    m_thread = std::make_unique<PacedThread>([this](PacedThread::Clock::time_point due) { return sendRound(due); });
}

StraySource::~StraySource() { m_thread.reset(); }

PacedThread::Clock::time_point StraySource::sendRound(PacedThread::Clock::time_point due) {
    // Non-blocking recv drains everything queued, counting each datagram until recv fails.
    while (recv(m_socket.get(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT) >= 0)
        m_received.fetch_add(1, std::memory_order_relaxed);
    const sockaddr_in target = loopbackAddress(m_targetPort);
    for (const std::vector<uint8_t>& d : m_strays.nextRound()) sendCounted(m_socket.get(), d, target, m_sent);
    // A thread kept from running does not make up for it in a burst.
    return std::max(due + m_interval, PacedThread::Clock::now());
}

}  // namespace hvtest
