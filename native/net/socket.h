// Non-blocking dual-stack IPv6 sockets: the session's UDP socket and the TCP
// connection of each relay tunnel. IPv4 peers are reached and seen as
// IPv4-mapped addresses. Made, used and destroyed on one network thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/io_result.h"
#include "net/socket_type.h"

namespace hv {

// The calling thread's last error number; read it right after the failing
// call.
int socketError();

struct SocketConfig {
    std::string srcHost;                      // empty: any local address
    uint16_t srcPort = 0;                     // host order; 0: the system chooses
    std::optional<sockaddr_in6> destination;  // connected to after binding
};

// 0, or 1 after a log line.
int setNonBlocking(int descriptor);

class Socket {
public:
    // Creates, configures, binds and optionally connects (without waiting).
    // error is 0 on success; a failed Socket still owns whatever descriptor
    // it has and is destroyed normally.
    Socket(const SocketConfig& config, SocketType type, uint32_t& error);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // 0 when closed (or there was nothing to close); 1 when the system's
    // close failed. Either way the descriptor is released: it is never
    // closed twice.
    int close();

    IoResult localPort(uint16_t& port) const;
    // The datagram size the tunnel layer plans with: always 1500.
    int mtu(uint32_t& mtu) const;

    // One receive or one send on a connected socket. buffer/data must be
    // present and the length above 0.
    IoResult recv(uint8_t* buffer, int32_t capacity, int32_t& length);
    IoResult send(const uint8_t* data, int32_t length);

    // The system's send and receive, once, as the socket layer makes them
    // (a reset peer never raises SIGPIPE); -1 with errno set on failure.
    ssize_t sendOnce(const uint8_t* data, size_t length);
    ssize_t recvOnce(uint8_t* buffer, size_t capacity);

    int descriptor() const { return m_descriptor; }
    SocketType type() const { return m_type; }

private:
    int closeDescriptor();

    int m_descriptor = -1;
    SocketType m_type;
};

}  // namespace hv
