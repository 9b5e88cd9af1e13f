// The way a transport's datagrams leave over UDP. The session's socket in
// the library; a test or a fuzz target puts an in-memory network in its
// place to drive the transport deterministically.
#pragma once

#include <netinet/in.h>

#include <span>

#include "net/io_result.h"

namespace hv {

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // One datagram to `to`: Ok when all of it left; WouldBlock when it could
    // not leave now; MessageTooLong when it is larger than the path takes;
    // Error when it never will.
    virtual IoResult sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) = 0;
};

}  // namespace hv
