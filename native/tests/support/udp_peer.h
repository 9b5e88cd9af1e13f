// Test support: a plain UDP socket on 127.0.0.1 that plays the far end of a
// path (a relay, a peer endpoint) for the transport under test, written with
// the system's socket calls only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "loopback.h"

namespace hvtest {

using Bytes = std::vector<uint8_t>;

struct UdpDatagram {
    Bytes data;
    uint16_t sourcePort = 0;  // host order
};

class UdpPeer {
public:
    UdpPeer() : m_fd(loopbackSocket(SOCK_DGRAM, m_port)) {}

    bool ok() const { return m_fd.get() >= 0; }
    uint16_t port() const { return m_port; }
    // ::ffff:127.0.0.1 and the port: how the transport addresses this peer.
    sockaddr_in6 address() const { return mappedLoopback(m_port); }

    bool sendTo(uint16_t port, const Bytes& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(m_fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(data.size());
    }

    // The next datagram within the time, or nothing.
    std::optional<UdpDatagram> receive(int timeoutMs = 0) const {
        if (!waitFor(m_fd.get(), POLLIN, timeoutMs)) return std::nullopt;
        UdpDatagram out;
        out.data.resize(65536);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(m_fd.get(), out.data.data(), out.data.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return std::nullopt;
        out.data.resize(static_cast<size_t>(n));
        out.sourcePort = ntohs(from.sin_port);
        return out;
    }

    // Every datagram waiting now.
    std::vector<UdpDatagram> drain() const {
        std::vector<UdpDatagram> all;
        while (auto d = receive(0)) all.push_back(std::move(*d));
        return all;
    }

private:
    uint16_t m_port = 0;
    Fd m_fd;
};

}  // namespace hvtest
