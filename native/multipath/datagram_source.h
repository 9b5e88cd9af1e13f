// Where a datagram came from, which is also the path an answer takes back.
#pragma once

#include <netinet/in.h>

namespace hv {

// The address and port of a datagram's sender, and whether it came through
// a TLS tunnel (a tunnel and the UDP socket are different paths even at the
// same address).
struct DatagramSource {
    sockaddr_in6 address{};
    bool tunnel = false;
};

}  // namespace hv
