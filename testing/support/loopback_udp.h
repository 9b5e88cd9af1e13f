// Test support: a non-blocking UDP socket bound to 127.0.0.1 (or another
// address of the loopback range), on a port the system chose or a given one,
// for the peers that tests run in their own process (the forwarder, the
// stranger flood, strays, the echo).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "test_socket.h"

namespace hvtest {

struct LoopbackUdp {
    OwnedFd fd;
    uint16_t port = 0;
};

// Throws std::runtime_error when the socket cannot be made (or the port is
// taken). bufferBytes, when not zero, asks for receive and send buffers of
// that size (the system caps them), so that a burst on loopback is not lost
// in the peer itself. hostOrder is the address, in host order.
inline LoopbackUdp openLoopbackUdp(int bufferBytes = 0, uint16_t port = 0, uint32_t hostOrder = INADDR_LOOPBACK) {
    LoopbackUdp s;
    s.fd = OwnedFd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!s.fd) throw std::runtime_error("socket failed");
    // Child processes that a test starts must not keep the port bound.
    fcntl(s.fd.get(), F_SETFD, FD_CLOEXEC);
    if (bufferBytes > 0) {
        setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        setsockopt(s.fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in address = loopbackAddress(port);
    address.sin_addr.s_addr = htonl(hostOrder);
    if (bind(s.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a UDP socket on loopback");
    socklen_t length = sizeof address;
    if (getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    s.port = ntohs(address.sin_port);
    const int flags = fcntl(s.fd.get(), F_GETFL);
    if (flags < 0 || fcntl(s.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot make a UDP socket non-blocking");
    return s;
}

// Sends datagram on fd to target without waiting. It is counted before it
// goes, so that a target that has seen it finds it counted, and taken back
// when the system refuses it.
inline bool sendCounted(int fd, std::span<const uint8_t> datagram, const sockaddr_in& target,
                        std::atomic<uint64_t>& count) {
    count.fetch_add(1);
    if (sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) == static_cast<ssize_t>(datagram.size()))
        return true;
    count.fetch_sub(1);
    return false;
}

}  // namespace hvtest
