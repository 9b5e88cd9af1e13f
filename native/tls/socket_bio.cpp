#include "tls/socket_bio.h"

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace hv {

namespace {

SocketBio* owner(BIO* bio) { return static_cast<SocketBio*>(BIO_get_data(bio)); }

}  // namespace

std::unique_ptr<SocketBio> SocketBio::create(const SocketConfig& config, SocketType type) {
    std::optional<Socket> socket = Socket::create(config, type);
    if (!socket) {
        logMessage("Could not create SocketBio");
        return nullptr;
    }
    std::optional<OwnedBio> bio =
        OwnedBio::create({&SocketBio::ctrl, &SocketBio::send, &SocketBio::recv});
    if (!bio) return nullptr;
    return std::unique_ptr<SocketBio>(new SocketBio(std::move(*socket), std::move(*bio)));
}

SocketBio::SocketBio(Socket socket, OwnedBio bio)
    : m_socket(std::move(socket)), m_bio(std::move(bio)) {
    m_bio.attach(this);
}

SocketBio::~SocketBio() { m_socket.close(); }

IoResult SocketBio::read(uint8_t* buffer, int32_t& length) {
    const int32_t capacity = length;
    length = 0;
    if (buffer == nullptr || capacity <= 0) return IoResult::Error;
    const ssize_t received = m_socket.recvOnce(buffer, static_cast<size_t>(capacity));
    if (received > 0) {
        length = static_cast<int32_t>(received);
        return IoResult::Ok;
    }
    // The end of the stream is the peer closing the connection, not a reason
    // to try again.
    if (received == 0) return IoResult::Closed;
    const IoResult result = ioResultFromErrno(socketError());
    return result == IoResult::Closed || result == IoResult::Error ? result : IoResult::WouldBlock;
}

IoResult SocketBio::write(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return IoResult::Error;
    const ssize_t sent = m_socket.sendOnce(data, static_cast<size_t>(length));
    if (sent < 0) return ioResultFromErrno(socketError());
    if (sent != length) {
        logMessage("Could not send %i bytes, only sent %i", length, static_cast<int>(sent));
        return IoResult::Error;
    }
    return IoResult::Ok;
}

long SocketBio::ctrl(BIO*, int command, long, void*) {
    // Handshake flights stall unless a flush succeeds; nothing is buffered.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketBio::send(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = owner(bio)->m_socket.sendOnce(reinterpret_cast<const uint8_t*>(data),
                                                       static_cast<size_t>(length));
    if (sent == length) return length;
    if (sent < 0) {
        if (ioResultFromErrno(socketError()) == IoResult::WouldBlock) BIO_set_retry_write(bio);
        return -1;
    }
    // Part of a record on the wire and the rest dropped would corrupt the
    // stream: the write fails instead.
    logMessage("Could not send %i bytes, only sent %i", length, static_cast<int>(sent));
    return -1;
}

int SocketBio::recv(BIO* bio, char* buffer, int capacity) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = owner(bio)->m_socket.recvOnce(reinterpret_cast<uint8_t*>(buffer),
                                                           static_cast<size_t>(capacity));
    if (received > 0) return static_cast<int>(received);
    if (received == 0) {
        // The relay ended the stream. The TLS layer learns the cause of a
        // transport failure from the error number; a closed stream reads as
        // a reset, so the tunnel fails instead of waiting for more.
        errno = ECONNRESET;
        return 0;
    }
    if (ioResultFromErrno(socketError()) == IoResult::WouldBlock) BIO_set_retry_read(bio);
    return -1;
}

}  // namespace hv
