/*
 * Binds a UDP socket on loopback and serves it on its own thread. run waits on the socket and the
 * stop pipe; serve reads a bounded batch without blocking, records each datagram's arrival time
 * under the mutex in its kind's list, and rewrites pings and pongs in the buffer as their answers,
 * sending them back to the source. A single thread appends steady-clock times, so each list stays
 * sorted and receivedBetween can binary-search it. The speaker constructor sends its own ping
 * before the thread starts.
 */
#include "probe_responder.h"

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "loopback_udp.h"
#include "wait_until.h"

namespace hvtest {

namespace {

constexpr size_t kInitiatorAt = 5;
constexpr size_t kResponderAt = 13;
constexpr size_t kProbeHeader = 21;  // marker, type and the two time fields
// Room for a burst at full speed on loopback: the counts are the figures.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams read before the stop flag is looked at again.
constexpr int kBatch = 256;

// Least significant byte first: 0x0102 gives at[0] = 0x02, at[1] = 0x01 and zeros after.
void storeLe64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The steady clock's count in milliseconds, so the stamp is not wall-clock time.
uint64_t ownClockMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ProbeResponder::Clock::now().time_since_epoch()).count());
}

}  // namespace

ProbeResponder::ProbeResponder(uint16_t port) {
    LoopbackUdp socket = openLoopbackUdp(kSocketBuffer, port);
    m_socket = std::move(socket.fd);
    m_port = socket.port;
    // Started last, because run reads m_socket at once.
    m_thread = std::thread([this] { run(); });
}

ProbeResponder::ProbeResponder(uint32_t hostOrder, uint16_t targetPort) {
    // Port 0 lets the system choose, and the address is hostOrder rather than 127.0.0.1.
    LoopbackUdp socket = openLoopbackUdp(kSocketBuffer, 0, hostOrder);
    m_socket = std::move(socket.fd);
    m_port = socket.port;
    // A ping of the format's smallest size, stamped with this speaker's clock.
    std::vector<uint8_t> ping(kProbeMinimum, 0);
    ping[kProbeTypeAt] = 0;
    // Every other byte of the ping stays zero; only the type and the initiator field are set.
    storeLe64(ping.data() + kInitiatorAt, ownClockMs());
    const sockaddr_in target = loopbackAddress(targetPort);
    // A short or failed send throws before the thread exists, so there is no thread to stop.
    if (sendto(m_socket.get(), ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) != static_cast<ssize_t>(ping.size()))
        throw std::runtime_error("the speaker's first ping did not go");
    m_thread = std::thread([this] { run(); });
}

std::unique_ptr<ProbeResponder> ProbeResponder::whenFree(uint16_t port, std::chrono::milliseconds timeout) {
    std::unique_ptr<ProbeResponder> responder;
    waitUntil(
        [&] {
            // A bind that fails with std::runtime_error is tried again until the timeout; other
            // exceptions still propagate, and responder stays null if no attempt succeeds.
            try {
                responder = std::make_unique<ProbeResponder>(port);
            } catch (const std::runtime_error&) {
            }
            return responder != nullptr;
        },
        timeout);
    return responder;
}

ProbeResponder::~ProbeResponder() {
    // The wake makes run's wait report false, so the loop ends and join returns.
    m_stop.wake();
    m_thread.join();
}

uint64_t ProbeResponder::received(Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals[static_cast<size_t>(kind)].size();
}

uint64_t ProbeResponder::receivedBetween(Kind kind, Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<Clock::time_point>& times = m_arrivals[static_cast<size_t>(kind)];
    // The two lower_bound calls give the half-open range [from, to): with times 1, 2, 3, from = 2
    // and to = 3 select only the 2.
    const auto first = std::lower_bound(times.begin(), times.end(), from);
    const auto end = std::lower_bound(first, times.end(), to);
    return static_cast<uint64_t>(end - first);
}

bool ProbeResponder::makeAnswer(Kind kind, uint8_t* data, size_t length) {
    // Too short to hold the fields the answer writes, so no answer is made.
    if (length < kProbeHeader) return false;
    switch (kind) {
        case Kind::Ping:
            data[kProbeTypeAt] = 1;
            // The rest of the ping, the initiator's stamp included, goes back unchanged.
            storeLe64(data + kResponderAt, ownClockMs());
            return true;
        case Kind::Pong:
            data[kProbeTypeAt] = 2;
            return true;
        default: return false;
    }
}

void ProbeResponder::serve() {
    // After kBatch reads, control returns to run so the stop pipe is looked at again.
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t n = recvfrom(m_socket.get(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (n < 0) return;  // nothing more now (or a stale error, read and gone)
        const size_t length = static_cast<size_t>(n);
        const Kind kind = classifyDatagram(m_buffer.data(), length);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before answering, so a datagram counts even when its answer does not go.
            m_arrivals[static_cast<size_t>(kind)].push_back(Clock::now());
        }
        // MSG_DONTWAIT drops an answer the full socket cannot take at once; m_answered counts only
        // whole sends.
        if (makeAnswer(kind, m_buffer.data(), length) &&
            sendto(m_socket.get(), m_buffer.data(), length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&source),
                   sourceLength) == n)
            m_answered.fetch_add(1);
    }
}

void ProbeResponder::run() {
    while (m_stop.waitReadable(m_socket.get())) serve();
}

}  // namespace hvtest
