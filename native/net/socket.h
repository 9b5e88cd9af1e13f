// Non-blocking dual-stack IPv6 sockets: the session's UDP socket and the TCP
// connection of each relay tunnel. IPv4 peers are reached and seen as
// IPv4-mapped addresses. Made, used and destroyed on one network thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "net/io_result.h"
#include "net/net_result.h"
#include "net/socket_descriptor.h"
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

// Failed after a log line.
NetResult setNonBlocking(int descriptor);

class Socket {
public:
    // Creates, configures, binds and optionally connects (without waiting).
    // Nothing, after the line of the step that failed and "Could not create
    // Socket"; whatever was opened is closed again.
    static std::optional<Socket> create(const SocketConfig& config, SocketType type);
    // Closes the descriptor as close does.
    ~Socket();
    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) noexcept = default;

    // Ok when closed (or there was nothing to close); Failed when the
    // system's close failed. Either way the descriptor is released: it is
    // never closed twice.
    NetResult close();

    IoResult localPort(uint16_t& port) const;
    // The datagram size the tunnel layer plans with: always 1500.
    NetResult mtu(uint32_t& mtu) const;

    // One receive or one send on a connected socket. buffer/data must be
    // present and the length above 0.
    IoResult recv(uint8_t* buffer, int32_t capacity, int32_t& length);
    IoResult send(const uint8_t* data, int32_t length);

    // One datagram to `to` on an unconnected datagram socket: Ok when all
    // of it left, else the datagram mapping of the error (see
    // datagramSendResult); a short send is Error after a log line.
    IoResult sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram);
    // The last sendTo found the socket's send buffer full: of the answers
    // that mean "not now", only this one ends when the socket turns
    // writable, so only this one is worth waiting for.
    bool sendBufferFull() const { return m_sendBufferFull; }

    // The system's send and receive, once, as the socket layer makes them
    // (a reset peer never raises SIGPIPE); -1 with errno set on failure.
    ssize_t sendOnce(const uint8_t* data, size_t length);
    ssize_t recvOnce(uint8_t* buffer, size_t capacity);

    int descriptor() const { return m_descriptor.get(); }
    SocketType type() const { return m_descriptor.type(); }

private:
    explicit Socket(SocketDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}

    SocketDescriptor m_descriptor;
    bool m_sendBufferFull = false;
};

}  // namespace hv
