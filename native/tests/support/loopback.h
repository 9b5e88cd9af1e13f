// Small loopback helpers for socket tests: a plain listening or datagram
// socket on 127.0.0.1 owned by the test, and the IPv4-mapped socket address
// the library uses to reach it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace hvtest {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A blocking socket of the given kind bound to 127.0.0.1 on a port the
// system chose; listening when it is a stream socket.
inline Fd loopbackSocket(int kind, uint16_t& port) {
    Fd fd(::socket(AF_INET, kind, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.get() < 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Fd();
    }
    if (kind == SOCK_STREAM && listen(fd.get(), 8) != 0) return Fd();
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A UDP socket bound to every address, IPv4 and IPv6, on a port the system
// chose: nothing else can bind that port while it lives.
inline Fd wildcardUdpSocket(uint16_t& port) {
    Fd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (fd.get() < 0) return Fd();
    int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return Fd();
    socklen_t length = sizeof any;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &length);
    port = ntohs(any.sin6_port);
    return fd;
}

// ::ffff:127.0.0.1 and the port, as the library addresses an IPv4 peer.
inline sockaddr_in6 mappedLoopback(uint16_t port) {
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    out.sin6_addr.s6_addr[10] = 0xff;
    out.sin6_addr.s6_addr[11] = 0xff;
    out.sin6_addr.s6_addr[12] = 127;
    out.sin6_addr.s6_addr[15] = 1;
    return out;
}

// A port on 127.0.0.1 where, a moment ago, nothing listened.
inline uint16_t closedLoopbackPort() {
    uint16_t port = 0;
    Fd fd = loopbackSocket(SOCK_STREAM, port);
    return port;
}

inline bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

// Accepts one connection within the time, or an invalid Fd.
inline Fd acceptWithin(int listener, int timeoutMs) {
    if (!waitFor(listener, POLLIN, timeoutMs)) return Fd();
    return Fd(::accept(listener, nullptr, nullptr));
}

// The number the system gives the next descriptor it opens. Unchanged
// across a creation that failed, it shows that nothing was left open.
inline int nextFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) ::close(fd);
    return fd;
}

// Closes with a reset instead of an orderly end of stream.
inline void resetConnection(Fd& fd) {
    linger abort{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

}  // namespace hvtest
