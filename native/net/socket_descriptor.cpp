/*
 * Closes and moves the socket descriptor that SocketDescriptor owns, with -1 marking an owner that
 * has nothing to close.
 */
#include "net/socket_descriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace hv {

SocketDescriptor::SocketDescriptor(SocketDescriptor&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)), m_type(other.m_type) {}

SocketDescriptor& SocketDescriptor::operator=(SocketDescriptor&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other one is taken, so it is not leaked.
        close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_type = other.m_type;
    }
    return *this;
}

NetResult SocketDescriptor::close() {
    if (m_descriptor == -1) return NetResult::Ok;
    // For TCP only, shutdown ends both directions before the close.
    if (m_type == SocketType::Tcp) shutdown(m_descriptor, SHUT_RDWR);
    const int result = ::close(std::exchange(m_descriptor, -1));
    if (result != 0) {
        logMessage("Could not close socket, error: %i", errno);
        return NetResult::Failed;
    }
    return NetResult::Ok;
}

}  // namespace hv
