// The two kinds of socket the library opens: the session's UDP socket and
// the TCP connections of relay tunnels.
#pragma once

#include <cstdint>

namespace hv {

enum class SocketType : int32_t {
    Udp = 0,
    Tcp = 1,
};

// "UDP" or "TCP"; nullptr for a value outside the enumeration.
inline const char* socketTypeName(SocketType type) {
    switch (type) {
        case SocketType::Udp: return "UDP";
        case SocketType::Tcp: return "TCP";
    }
    return nullptr;
}

}  // namespace hv
