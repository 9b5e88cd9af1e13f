// One socket descriptor and its owner: closed when the owner goes, a TCP
// connection shut down in both directions first. Moved, never copied, so a
// descriptor is closed exactly once.
#pragma once

#include "net/net_result.h"
#include "net/socket_type.h"

namespace hv {

class SocketDescriptor {
public:
    SocketDescriptor() = default;
    SocketDescriptor(int descriptor, SocketType type) : m_descriptor(descriptor), m_type(type) {}
    ~SocketDescriptor() { close(); }
    SocketDescriptor(SocketDescriptor&& other) noexcept;
    SocketDescriptor& operator=(SocketDescriptor&& other) noexcept;
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;

    // -1 when there is none (never made, moved away or closed).
    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor != -1; }
    SocketType type() const { return m_type; }

    // Ok when closed, or when there was nothing to close; Failed after the
    // line "Could not close socket, error: %i". The descriptor is released
    // either way: the system frees it even when close reports an error, and
    // a second close could hit a number that another thread has reused.
    NetResult close();

private:
    int m_descriptor = -1;
    SocketType m_type = SocketType::Udp;
};

}  // namespace hv
