/*
 * Converts between IPv4, IPv6 and socket addresses, always keeping an address as 16 bytes with
 * IPv4 in mapped form (::ffff:a.b.c.d). It also resolves host names, classifies addresses as
 * local, private or IPv6, formats them as text and lists the addresses of the interfaces that are
 * up. Ports are passed in network order except where a parameter says host order.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace hv {

namespace {

// Bytes 0..9 zero and bytes 10..11 0xff: the prefix of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const uint8_t ipv6[16]) { return std::memcmp(ipv6, kMappedPrefix, 12) == 0; }

void setFamily(sockaddr_in6& out) {
    out.sin6_family = AF_INET6;
#ifdef SIN6_LEN
    // Platforms whose socket addresses carry their own length need it set as well.
    out.sin6_len = sizeof(sockaddr_in6);
#endif
}

}  // namespace

NetResult ipv4ToIpv6(const uint8_t ipv4[4], uint8_t ipv6[16]) {
    char quad[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, ipv4, quad, sizeof quad) == nullptr) {
        logMessage("Could not convert ipv4 to ipv6");
        return NetResult::Failed;
    }
    // Seven characters for "::ffff:" plus room for the longest dotted quad and its terminator.
    char text[7 + INET_ADDRSTRLEN] = {};
    std::snprintf(text, sizeof text, "::ffff:%s", quad);
    if (inet_pton(AF_INET6, text, ipv6) != 1) {
        logMessage("Could not convert ipv4 to ipv6 with input: %s", text);
        return NetResult::Failed;
    }
    return NetResult::Ok;
}

// The address must point to at least as many bytes as the structure of its family; other families
// fail and leave the outputs unchanged.
NetResult sockaddrToAddress(const sockaddr* address, uint8_t ipv6[16], uint16_t& portNetworkOrder) {
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        std::memcpy(ipv6, &in6.sin6_addr, kAddressLength);
        portNetworkOrder = in6.sin6_port;
        return NetResult::Ok;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, address, sizeof in4);
        if (ipv4ToIpv6(reinterpret_cast<const uint8_t*>(&in4.sin_addr), ipv6) != NetResult::Ok) {
            return NetResult::Failed;
        }
        portNetworkOrder = in4.sin_port;
        return NetResult::Ok;
    }
    return NetResult::Failed;
}

void toSockaddrIn6(const uint8_t ipv6[16], uint16_t portNetworkOrder, sockaddr_in6& out) {
    // Zeroing first leaves flowinfo and the scope id at zero.
    std::memset(&out, 0, sizeof out);
    setFamily(out);
    out.sin6_port = portNetworkOrder;
    std::memcpy(&out.sin6_addr, ipv6, kAddressLength);
}

NetResult sockaddrToSockaddrIn6(const sockaddr* address, sockaddr_in6& out) {
    if (address->sa_family == AF_INET6) {
        std::memcpy(&out, address, sizeof out);
        return NetResult::Ok;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, address, sizeof in4);
        uint8_t mapped[kAddressLength] = {};
        ipv4ToIpv6(reinterpret_cast<const uint8_t*>(&in4.sin_addr), mapped);
        setFamily(out);
        out.sin6_port = in4.sin_port;
        std::memcpy(&out.sin6_addr, mapped, kAddressLength);
        return NetResult::Ok;
    }
    return NetResult::Failed;
}

// A null host gives the wildcard address with the port, as used for binding; the port arrives in
// host order and is stored in network order.
NetResult resolveHost(const char* host, uint16_t portHostOrder, SocketType type,
                      sockaddr_in6& out) {
    if (host == nullptr) {
        out.sin6_addr = in6addr_any;
        out.sin6_port = htons(portHostOrder);
        setFamily(out);
        return NetResult::Ok;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    switch (type) {
        case SocketType::Udp:
            hints.ai_socktype = SOCK_DGRAM;
            hints.ai_protocol = IPPROTO_UDP;
            break;
        case SocketType::Tcp:
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            break;
        default: logMessage("Unhandled socket type"); return NetResult::Failed;
    }

    addrinfo* answer = nullptr;
    // The service string is empty, so the port comes only from portHostOrder, set after the copy.
    if (getaddrinfo(host, "", &hints, &answer) != 0 || answer == nullptr) {
        if (answer != nullptr) freeaddrinfo(answer);
        logMessage("Could not resolve host name");
        return NetResult::Failed;
    }

    const addrinfo* chosen = nullptr;
    // The first IPv6 or IPv4 entry in the resolver's order is taken; neither family is preferred.
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 || entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    if (chosen == nullptr) {
        freeaddrinfo(answer);
        logMessage("Could not resolve host name");
        return NetResult::Failed;
    }

    if (chosen->ai_family == AF_INET6) {
        std::memcpy(&out, chosen->ai_addr, sizeof out);
    } else {
        sockaddr_in in4;
        std::memcpy(&in4, chosen->ai_addr, sizeof in4);
        // For IPv4 only the sixteen address bytes are written; the port and family are set below.
        ipv4ToIpv6(reinterpret_cast<const uint8_t*>(&in4.sin_addr), out.sin6_addr.s6_addr);
    }
    freeaddrinfo(answer);
    out.sin6_port = htons(portHostOrder);
    setFamily(out);
    return NetResult::Ok;
}

// Only the port and the 16 address bytes count; the family, flowinfo and scope id are ignored.
bool sameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b) {
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, kAddressLength) == 0;
}

// Covers 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16; for 172.31 the masked byte 0x1f & 0xf0
// is 0x10 and matches, for 172.32 it is 0x20 and does not.
bool isPrivateIpv4(const uint8_t ipv4[4]) {
    const uint8_t a = ipv4[0];
    const uint8_t b = ipv4[1];
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
           (a == 192 && b == 168);
}

bool isLoopbackAddress(const uint8_t ipv6[16]) {
    return std::memcmp(ipv6, &in6addr_loopback, kAddressLength) == 0;
}

// A mapped address is judged by its IPv4 part; an IPv6 address is local when it is in fe80::/10
// (link-local) or fc00::/7 (unique local).
bool isLocalAddress(const uint8_t ipv6[16]) {
    if (isLoopbackAddress(ipv6)) return true;
    if (isMapped(ipv6)) return isPrivateIpv4(ipv6 + 12);
    const bool linkLocal = ipv6[0] == 0xfe && (ipv6[1] & 0xc0) == 0x80;
    const bool uniqueLocal = (ipv6[0] & 0xfe) == 0xfc;
    return linkLocal || uniqueLocal;
}

// Every address not in mapped form counts as IPv6, the loopback and unspecified addresses
// included.
bool isIPv6Address(const uint8_t ipv6[16]) { return !isMapped(ipv6); }

AddressText addressText(const uint8_t ipv6[16]) {
    AddressText out;
    // A failed conversion gives an empty string.
    if (inet_ntop(AF_INET6, ipv6, out.text, sizeof out.text) == nullptr) out.text[0] = '\0';
    return out;
}

AddressText addressText(const sockaddr_in6& address) {
    return addressText(address.sin6_addr.s6_addr);
}

namespace addr {

// count is the capacity on entry and the number of addresses written on return; an IPv4 address
// that cannot be converted is skipped without using a slot.
NetResult enumerate(uint8_t (*addresses)[16], int32_t& count) {
    const int32_t capacity = count;
    count = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return NetResult::Failed;

    // Once capacity addresses are written, the remaining interfaces are ignored and the result is
    // still Ok.
    for (const ifaddrs* entry = list; entry != nullptr && count < capacity;
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const unsigned flags = entry->ifa_flags;
        // Interfaces that are down, not running or loopback contribute nothing.
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        // Linux also lists one packet-family entry per interface; only the
        // IP families are addresses.
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in4;
            std::memcpy(&in4, entry->ifa_addr, sizeof in4);
            if (ipv4ToIpv6(reinterpret_cast<const uint8_t*>(&in4.sin_addr), addresses[count]) ==
                NetResult::Ok) {
                ++count;
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6;
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            std::memcpy(addresses[count], &in6.sin6_addr, kAddressLength);
            ++count;
        }
    }
    freeifaddrs(list);
    return NetResult::Ok;
}

}  // namespace addr

}  // namespace hv
