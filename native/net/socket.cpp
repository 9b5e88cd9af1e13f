/*
 * Opens the non-blocking dual-stack IPv6 sockets of the library and turns the system's send and
 * receive answers into IoResult values. Socket::create runs the creation steps in a fixed order
 * through openBoundDescriptor: open, configure, resolve the source, bind, optionally connect, then
 * log. Any failed step returns an empty SocketDescriptor, and the descriptor opened so far closes
 * itself when its owner goes out of scope. Error numbers go through ioResultFromErrno, or through
 * datagramSendResult for datagrams, which counts more of them as "not now".
 */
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
// With MSG_NOSIGNAL, a send to a peer that has reset the connection fails with EPIPE instead of
// raising SIGPIPE, and ioResultFromErrno maps EPIPE to Error.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

// These count as "try again later": an interrupted call, an empty or full buffer, the codes a
// non-blocking connect reports while still under way, and EPROTO. EMSGSIZE and ECONNRESET get
// their own answers, and any other number is Error.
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

// These are checked before the generic mapping, so EHOSTUNREACH gives WouldBlock rather than
// Error. Numbers not listed fall through, so EMSGSIZE still gives MessageTooLong.
IoResult datagramSendResult(int error) {
    switch (error) {
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EPERM:
        case EACCES:
        case ENOBUFS:
        case EADDRNOTAVAIL: return IoResult::WouldBlock;
        default: return ioResultFromErrno(error);
    }
}

int socketError() { return errno; }

// The current flags are read and written back with O_NONBLOCK added, so flags set earlier are
// kept. A failed read leaves the flags untouched.
NetResult setNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags == -1) {
        logMessage("Could not get socket flags, error: %i", socketError());
        return NetResult::Failed;
    }
    if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
        logMessage("Could not set socket to nonblocking, error: %i", socketError());
        return NetResult::Failed;
    }
    return NetResult::Ok;
}

namespace {

// The steps of a socket's creation. Each logs its own line when it fails;
// the descriptor made first closes itself when a later step fails.

SocketDescriptor openDescriptor(SocketType type) {
    int socketKind = 0;
    int protocol = 0;
    // Only the two enumerated types get a socket. Any other value logs and returns an invalid
    // descriptor without calling the system.
    switch (type) {
        case SocketType::Udp:
            socketKind = SOCK_DGRAM;
            protocol = IPPROTO_UDP;
            break;
        case SocketType::Tcp:
            socketKind = SOCK_STREAM;
            protocol = IPPROTO_TCP;
            break;
        default: logMessage("Unhandled socket type"); return {};
    }
    // A failed socket call still gives SocketDescriptor(-1, type), which valid() reports as false.
    const int descriptor = ::socket(AF_INET6, socketKind, protocol);
    if (descriptor == -1) logMessage("Could not create socket");
    return SocketDescriptor(descriptor, type);
}

// Non-blocking, dual-stack and, for TCP, without delay.
bool configure(const SocketDescriptor& descriptor) {
    const int fd = descriptor.get();
    // Non-blocking is set before anything else, so the later connect returns at once instead of
    // waiting for the handshake.
    if (setNonBlocking(fd) != NetResult::Ok) return false;
    const int off = 0;
    // IPV6_V6ONLY must be cleared before bind, and openBoundDescriptor binds only after configure
    // has returned.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        logMessage("Could not set dual stack ipv4/ipv6 option, error: %i", socketError());
        return false;
    }
    const int on = 1;
    if (descriptor.type() == SocketType::Tcp &&
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        logMessage("Could not set TCP_NODELAY bit on socket, error: %i", socketError());
        return false;
    }
#if defined(SO_NOSIGPIPE) && !defined(MSG_NOSIGNAL)
    // A send to a reset peer must fail with an error, not stop the process.
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return true;
}

// The address to bind to, or nothing. sourceText receives its text form
// ("::" when it could not be resolved).
std::optional<sockaddr_in6> resolveSource(const SocketConfig& config, SocketType type,
                                          AddressText& sourceText) {
    // The address starts zeroed because resolveHost expects cleared output. When resolution fails,
    // addressText prints this zero address as "::".
    sockaddr_in6 source{};
    const bool anyHost = config.srcHost.empty();
    const NetResult resolved =
        resolveHost(anyHost ? nullptr : config.srcHost.c_str(), config.srcPort, type, source);
    sourceText = addressText(source);
    logMessage("Resolved %s to %s", anyHost ? "any" : config.srcHost.c_str(), sourceText.c_str());
    if (resolved != NetResult::Ok) {
        logMessage("Could not create sockaddr_storage for src");
        return std::nullopt;
    }
    return source;
}

bool bindTo(int descriptor, const sockaddr_in6& source) {
    if (bind(descriptor, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0) {
        return true;
    }
    logMessage("Could not bind src, error: %i", socketError());
    return false;
}

// A non-blocking connect that is still under way counts as made.
bool connectTo(int descriptor, const sockaddr_in6& destination) {
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) ==
        0) {
        return true;
    }
    const int connectError = socketError();
    // EINPROGRESS maps to WouldBlock, so a handshake that is still under way returns true.
    if (ioResultFromErrno(connectError) == IoResult::WouldBlock) return true;
    logMessage("Could not connect dst, error: %i", connectError);
    return false;
}

// The port a descriptor is bound to, host order (0 unless Ok).
IoResult localPortOf(int descriptor, uint16_t& port) {
    port = 0;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return ioResultFromErrno(socketError());
    }
    // Only the port is wanted, and the converted address is thrown away. A bound family other than
    // IPv6 or IPv4 gives Error with port 0.
    uint8_t ignored[kAddressLength];
    uint16_t portNetworkOrder = 0;
    if (sockaddrToAddress(reinterpret_cast<const sockaddr*>(&bound), ignored, portNetworkOrder) !=
        NetResult::Ok) {
        return IoResult::Error;
    }
    port = ntohs(portNetworkOrder);
    return IoResult::Ok;
}

void logCreated(const SocketConfig& config, SocketType type, const AddressText& sourceText,
                uint16_t port) {
    // A destination whose port is 0 is logged as if there were none.
    if (config.destination && config.destination->sin6_port != 0) {
        const AddressText destinationText = addressText(*config.destination);
        logMessage("Created a %s socket from [%s]:%i to [%s]:%i", socketTypeName(type),
                   sourceText.c_str(), port, destinationText.c_str(),
                   ntohs(config.destination->sin6_port));
    } else {
        logMessage("Created a %s socket from [%s]:%i", socketTypeName(type), sourceText.c_str(),
                   port);
    }
}

// Configure runs before bind because of the dual-stack option, and before connect because of
// non-blocking. Any early return drops descriptor, whose destructor closes what was opened.
SocketDescriptor openBoundDescriptor(const SocketConfig& config, SocketType type) {
    SocketDescriptor descriptor = openDescriptor(type);
    if (!descriptor.valid() || !configure(descriptor)) return {};
    AddressText sourceText;
    const std::optional<sockaddr_in6> source = resolveSource(config, type, sourceText);
    if (!source || !bindTo(descriptor.get(), *source)) return {};
    if (config.destination && !connectTo(descriptor.get(), *config.destination)) return {};
    uint16_t port = 0;
    localPortOf(descriptor.get(), port);  // 0 when the system does not tell
    logCreated(config, type, sourceText, port);
    return descriptor;
}

}  // namespace

std::optional<Socket> Socket::create(const SocketConfig& config, SocketType type) {
    SocketDescriptor descriptor = openBoundDescriptor(config, type);
    if (!descriptor.valid()) {
        logMessage("Could not create Socket");
        return std::nullopt;
    }
    return Socket(std::move(descriptor));
}

Socket::~Socket() { close(); }

NetResult Socket::close() {
    if (m_descriptor.close() != NetResult::Ok) {
        logMessage("Could not fully destroy Socket");
        return NetResult::Failed;
    }
    return NetResult::Ok;
}

IoResult Socket::localPort(uint16_t& port) const { return localPortOf(m_descriptor.get(), port); }

// The value never depends on the socket or its path, and the call never fails.
NetResult Socket::mtu(uint32_t& mtu) const {
    mtu = 1500;
    return NetResult::Ok;
}

ssize_t Socket::sendOnce(const uint8_t* data, size_t length) {
    return ::send(m_descriptor.get(), data, length, kSendFlags);
}

ssize_t Socket::recvOnce(uint8_t* buffer, size_t capacity) {
    return ::recv(m_descriptor.get(), buffer, capacity, 0);
}

IoResult Socket::sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) {
    // The flag is cleared before any early return, so sendBufferFull describes this call alone.
    m_sendBufferFull = false;
    if (!m_descriptor.valid()) return IoResult::Error;
    const ssize_t sent = ::sendto(m_descriptor.get(), datagram.data(), datagram.size(), kSendFlags,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        const int error = socketError();
        // Only EAGAIN and EWOULDBLOCK set the flag. ENOBUFS and EHOSTUNREACH also come back as
        // WouldBlock, but they leave the flag false.
        m_sendBufferFull = error == EAGAIN || error == EWOULDBLOCK;
        return datagramSendResult(error);
    }
    // For example, a 1400-byte datagram of which the system reports 1000 sent is Error after the
    // log line.
    if (static_cast<size_t>(sent) != datagram.size()) {
        logMessage("Could not send %i bytes, only sent %i", static_cast<int>(datagram.size()),
                   static_cast<int>(sent));
        return IoResult::Error;
    }
    return IoResult::Ok;
}

IoResult Socket::recv(uint8_t* buffer, int32_t capacity, int32_t& length) {
    // A missing buffer, or a capacity of 0 or below, goes to programmingError before any system
    // call is made.
    if (buffer == nullptr || capacity <= 0) programmingError("Socket::recv without a buffer");
    length = 0;
    if (!m_descriptor.valid()) return IoResult::Error;
    const ssize_t received = recvOnce(buffer, static_cast<size_t>(capacity));
    if (received > 0) {
        length = static_cast<int32_t>(received);
        return IoResult::Ok;
    }
    if (received == 0) {
        // A stream that ended is a closed connection; an empty datagram
        // carries nothing to deliver.
        return type() == SocketType::Tcp ? IoResult::Closed : IoResult::WouldBlock;
    }
    return ioResultFromErrno(socketError());
}

IoResult Socket::send(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) programmingError("Socket::send without data");
    if (!m_descriptor.valid()) return IoResult::Error;
    const ssize_t sent = sendOnce(data, static_cast<size_t>(length));
    if (sent < 0) return ioResultFromErrno(socketError());
    // A partial send is Error even though some bytes have left: with length 1200 and 800 sent, the
    // caller gets Error and no count of what went.
    return sent == length ? IoResult::Ok : IoResult::Error;
}

}  // namespace hv
