#include "stranger_flood.h"

#include <sys/socket.h>

#include <algorithm>
#include <random>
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
      m_interval(std::chrono::nanoseconds(1000000000LL / std::max(datagramsPerSecond, 1))) {
    if (sources < 1) throw std::runtime_error("a flood needs a source");
    for (int i = 0; i < sources; ++i) {
        LoopbackUdp s = openLoopbackUdp();
        m_ports.push_back(s.port);
        m_sockets.push_back(std::move(s.fd));
    }
    m_thread = std::thread([this, seed] { run(seed); });
}

StrangerFlood::~StrangerFlood() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_stopped.notify_all();
    m_thread.join();
}

void StrangerFlood::run(uint32_t seed) {
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(seed);
    std::vector<uint8_t> datagram(kLargest);
    const sockaddr_in target = loopbackAddress(m_targetPort);
    size_t turn = 0;
    Clock::time_point due = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped.wait_until(lock, due, [&] { return m_stop; })) {
        const Clock::time_point now = Clock::now();
        if (now - due > kMostBehind) due = now;
        for (; due <= now; due += m_interval) {
            const bool pingShaped = turn % 4 == 3;
            const size_t length = pingShaped ? kPingShaped + random() % (kLargest - kPingShaped + 1)
                                             : 1 + random() % kLargest;
            for (size_t i = 0; i < length; ++i) datagram[i] = static_cast<uint8_t>(random());
            if (pingShaped) std::fill(datagram.begin(), datagram.begin() + 5, 0);  // [u32 0][u8 0: ping]
            const int fd = m_sockets[turn % m_sockets.size()].get();
            ++turn;
            // Counted before it goes, so that a target that has seen it finds it
            // counted; taken back when the system refuses it.
            m_sent.fetch_add(1);
            if (sendto(fd, datagram.data(), length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target) != static_cast<ssize_t>(length))
                m_sent.fetch_sub(1);
        }
    }
}

}  // namespace hvtest
