#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/programming_error.h"
#include "net/address.h"

namespace hv {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

IoResult ioResultFromErrno(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EALREADY:
        case ENOTCONN:
        case EPROTO: return IoResult::WouldBlock;
        case EMSGSIZE: return IoResult::MessageTooLong;
        case ECONNRESET: return IoResult::Closed;
        default: return IoResult::Error;
    }
}

int socketError() { return errno; }

int setNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags == -1) {
        logMessage("Could not get socket flags, error: %i", socketError());
        return 1;
    }
    if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
        logMessage("Could not set socket to nonblocking, error: %i", socketError());
        return 1;
    }
    return 0;
}

Socket::Socket(const SocketConfig& config, SocketType type, uint32_t& error) : m_type(type) {
    error = 1;
    // Every failure below ends with the same closing line.
    auto fail = [&](bool close) {
        if (close) closeDescriptor();
        logMessage("Could not create Socket");
    };

    int socketKind = 0;
    int protocol = 0;
    switch (type) {
        case SocketType::Udp:
            socketKind = SOCK_DGRAM;
            protocol = IPPROTO_UDP;
            break;
        case SocketType::Tcp:
            socketKind = SOCK_STREAM;
            protocol = IPPROTO_TCP;
            break;
        default:
            logMessage("Unhandled socket type");
            fail(false);
            return;
    }

    m_descriptor = ::socket(AF_INET6, socketKind, protocol);
    if (m_descriptor == -1) {
        logMessage("Could not create socket");
        fail(false);
        return;
    }
    if (setNonBlocking(m_descriptor) != 0) {
        fail(true);
        return;
    }
    const int off = 0;
    if (setsockopt(m_descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        logMessage("Could not set dual stack ipv4/ipv6 option, error: %i", socketError());
        fail(true);
        return;
    }
    const int on = 1;
    if (type == SocketType::Tcp &&
        setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        logMessage("Could not set TCP_NODELAY bit on socket, error: %i", socketError());
        fail(true);
        return;
    }
#if defined(SO_NOSIGPIPE) && !defined(MSG_NOSIGNAL)
    // A send to a reset peer must fail with an error, not stop the process.
    setsockopt(m_descriptor, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

    sockaddr_in6 source{};
    const bool anyHost = config.srcHost.empty();
    const int resolved =
        resolveHost(anyHost ? nullptr : config.srcHost.c_str(), config.srcPort, type, source);
    const AddressText sourceText = addressText(source);
    logMessage("Resolved %s to %s", anyHost ? "any" : config.srcHost.c_str(), sourceText.c_str());
    if (resolved != 0) {
        logMessage("Could not create sockaddr_storage for src");
        fail(false);
        return;
    }

    if (bind(m_descriptor, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        logMessage("Could not bind src, error: %i", socketError());
        fail(true);
        return;
    }

    if (config.destination) {
        const sockaddr_in6& destination = *config.destination;
        if (connect(m_descriptor, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof destination) != 0) {
            const int connectError = socketError();
            // A non-blocking connect is still under way; that is success here.
            if (ioResultFromErrno(connectError) != IoResult::WouldBlock) {
                logMessage("Could not connect dst, error: %i", connectError);
                fail(true);
                return;
            }
        }
    }

    uint16_t boundPort = 0;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        uint8_t ignored[kAddressLength];
        uint16_t portNetworkOrder = 0;
        if (sockaddrToAddress(reinterpret_cast<const sockaddr*>(&bound), ignored,
                              portNetworkOrder) == 0) {
            boundPort = ntohs(portNetworkOrder);
        }
    }

    if (config.destination && config.destination->sin6_port != 0) {
        const AddressText destinationText = addressText(*config.destination);
        logMessage("Created a %s socket from [%s]:%i to [%s]:%i", socketTypeName(type),
                   sourceText.c_str(), boundPort, destinationText.c_str(),
                   ntohs(config.destination->sin6_port));
    } else {
        logMessage("Created a %s socket from [%s]:%i", socketTypeName(type), sourceText.c_str(),
                   boundPort);
    }
    error = 0;
}

Socket::~Socket() { close(); }

int Socket::closeDescriptor() {
    if (m_descriptor == -1) return 0;
    if (m_type == SocketType::Tcp) shutdown(m_descriptor, SHUT_RDWR);
    const int result = ::close(m_descriptor);
    const int closeError = socketError();
    // The system releases the descriptor even when close reports an error; a
    // second close could hit a descriptor that another thread has reused.
    m_descriptor = -1;
    if (result != 0) {
        logMessage("Could not close socket, error: %i", closeError);
        return 1;
    }
    return 0;
}

int Socket::close() {
    if (closeDescriptor() != 0) {
        logMessage("Could not fully destroy Socket");
        return 1;
    }
    return 0;
}

IoResult Socket::localPort(uint16_t& port) const {
    port = 0;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return ioResultFromErrno(socketError());
    }
    uint8_t ignored[kAddressLength];
    uint16_t portNetworkOrder = 0;
    if (sockaddrToAddress(reinterpret_cast<const sockaddr*>(&bound), ignored, portNetworkOrder) !=
        0) {
        return IoResult::Error;
    }
    port = ntohs(portNetworkOrder);
    return IoResult::Ok;
}

int Socket::mtu(uint32_t& mtu) const {
    mtu = 1500;
    return 0;
}

ssize_t Socket::sendOnce(const uint8_t* data, size_t length) {
    return ::send(m_descriptor, data, length, kSendFlags);
}

ssize_t Socket::recvOnce(uint8_t* buffer, size_t capacity) {
    return ::recv(m_descriptor, buffer, capacity, 0);
}

IoResult Socket::recv(uint8_t* buffer, int32_t capacity, int32_t& length) {
    if (buffer == nullptr || capacity <= 0) programmingError("Socket::recv without a buffer");
    length = 0;
    if (m_descriptor == -1) return IoResult::Error;
    const ssize_t received = recvOnce(buffer, static_cast<size_t>(capacity));
    if (received > 0) {
        length = static_cast<int32_t>(received);
        return IoResult::Ok;
    }
    if (received == 0) {
        // A stream that ended is a closed connection; an empty datagram
        // carries nothing to deliver.
        return m_type == SocketType::Tcp ? IoResult::Closed : IoResult::WouldBlock;
    }
    return ioResultFromErrno(socketError());
}

IoResult Socket::send(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) programmingError("Socket::send without data");
    if (m_descriptor == -1) return IoResult::Error;
    const ssize_t sent = sendOnce(data, static_cast<size_t>(length));
    if (sent < 0) return ioResultFromErrno(socketError());
    return sent == length ? IoResult::Ok : IoResult::Error;
}

}  // namespace hv
