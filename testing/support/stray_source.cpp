#include "stray_source.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "loopback_udp.h"
#include "stray_datagrams.h"

namespace hvtest {

StraySource::StraySource(uint16_t sourcePort, uint16_t targetPort, std::chrono::milliseconds interval, uint32_t seed)
    : m_targetPort(targetPort), m_interval(interval) {
    m_socket = std::move(openLoopbackUdp(0, sourcePort).fd);
    m_thread = std::thread([this, seed] { run(seed); });
}

StraySource::~StraySource() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_stopped.notify_all();
    m_thread.join();
}

void StraySource::run(uint32_t seed) {
    StrayDatagrams strays(seed);
    const sockaddr_in target = loopbackAddress(m_targetPort);
    std::vector<uint8_t> buffer(65536);
    auto due = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped.wait_until(lock, due, [&] { return m_stop; })) {
        lock.unlock();
        while (recv(m_socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0)
            m_received.fetch_add(1, std::memory_order_relaxed);
        for (const std::vector<uint8_t>& d : strays.nextRound()) {
            // Counted before it goes, as the target may see it at once.
            m_sent.fetch_add(1);
            if (sendto(m_socket.get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target) != static_cast<ssize_t>(d.size()))
                m_sent.fetch_sub(1);
        }
        // A thread kept from running does not make up for it in a burst.
        due = std::max(due + m_interval, std::chrono::steady_clock::now());
        lock.lock();
    }
}

}  // namespace hvtest
