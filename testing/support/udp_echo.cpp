/*
 * Runs a loopback UDP echo that sends one datagram to a target port, then returns every datagram
 * it receives, unchanged, to its sender and counts each by kind. The constructor opens the socket
 * and sends the first datagram before it starts the thread. The destructor wakes the stop pipe and
 * joins the thread. counts() reads the atomic tallies, which only the echo thread increments.
 */
#include "udp_echo.h"

#include <sys/socket.h>

#include <stdexcept>

#include "datagram_kind.h"
#include "loopback_udp.h"

namespace hvtest {

UdpEcho::UdpEcho(uint32_t hostOrder, uint16_t targetPort, const std::vector<uint8_t>& first) {
    LoopbackUdp socket = openLoopbackUdp(0, 0, hostOrder);
    m_socket = std::move(socket.fd);
    m_port = socket.port;
    const sockaddr_in target = loopbackAddress(targetPort);
    // A short or failed send throws before the thread exists, so no joinable thread is left.
    if (sendto(m_socket.get(), first.data(), first.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) != static_cast<ssize_t>(first.size()))
        throw std::runtime_error("the echo's first datagram did not go");
    m_thread = std::thread([this] { run(); });
}

UdpEcho::~UdpEcho() {
    m_stop.wake();
    m_thread.join();
}

// Each counter is loaded on its own, so while the thread runs the fields may come from different
// moments.
UdpEcho::Counts UdpEcho::counts() const {
    Counts c;
    c.pings = m_pings.load();
    c.pongs = m_pongs.load();
    c.acks = m_acks.load();
    c.records = m_records.load();
    c.other = m_other.load();
    return c;
}

void UdpEcho::run() {
    // 65536 bytes holds any UDP payload, so recvfrom does not truncate.
    std::vector<uint8_t> buffer(65536);
    while (m_stop.waitReadable(m_socket.get())) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT keeps a wake with nothing queued from blocking the loop.
        const ssize_t n = recvfrom(m_socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Errors and empty datagrams are neither counted nor echoed.
        if (n <= 0) continue;
        switch (classifyDatagram(buffer.data(), static_cast<size_t>(n))) {
            case DatagramKind::Ping: ++m_pings; break;
            case DatagramKind::Pong: ++m_pongs; break;
            case DatagramKind::PongAck: ++m_acks; break;
            case DatagramKind::Dtls: ++m_records; break;
            case DatagramKind::OtherProbe:
            case DatagramKind::Other: ++m_other; break;
        }
        // A failed echo is dropped without retry.
        sendto(m_socket.get(), buffer.data(), static_cast<size_t>(n), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
}

}  // namespace hvtest
