// IPv6 addresses as the library stores them: 16 bytes in network order, an
// IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d). Every socket address
// the library builds is a sockaddr_in6, which a dual-stack socket uses for
// IPv4 and IPv6 peers alike. Plain functions without state, safe on any
// thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "net/net_result.h"
#include "net/socket_type.h"

namespace hv {

inline constexpr int kAddressLength = 16;

// Failed after a log line when the text conversion fails.
NetResult ipv4ToIpv6(const uint8_t ipv4[4], uint8_t ipv6[16]);

// The address of an IPv6 or IPv4 socket address (IPv4 in mapped form) and
// its port exactly as stored (network order). Failed for any other family.
NetResult sockaddrToAddress(const sockaddr* address, uint8_t ipv6[16], uint16_t& portNetworkOrder);

// All fields zero except family, port (already in network order) and address.
void toSockaddrIn6(const uint8_t ipv6[16], uint16_t portNetworkOrder, sockaddr_in6& out);

// An IPv6 socket address is copied whole; an IPv4 one becomes its mapped
// form with the same port. Failed for any other family, out untouched. The
// caller clears out first.
NetResult sockaddrToSockaddrIn6(const sockaddr* address, sockaddr_in6& out);

// host nullptr means any local address (::). Otherwise the first IPv4 or IPv6
// answer of the system resolver. The caller clears out first. Failed after a
// log line.
NetResult resolveHost(const char* host, uint16_t portHostOrder, SocketType type, sockaddr_in6& out);

// Equal ports and equal 16 address bytes; family, flow information and scope
// id are not compared.
bool sameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b);

// Not publicly routable: ::1, private, loopback and link-local IPv4 ranges in
// mapped form, IPv6 link-local (fe80::/10) and unique-local (fc00::/7).
bool isLocalAddress(const uint8_t ipv6[16]);
// True unless the address is IPv4-mapped.
bool isIPv6Address(const uint8_t ipv6[16]);
bool isPrivateIpv4(const uint8_t ipv4[4]);
bool isLoopbackAddress(const uint8_t ipv6[16]);

// The standard text form of an address ("::ffff:" and the dotted quad for
// IPv4), held in a fixed buffer so that log lines allocate nothing.
struct AddressText {
    char text[INET6_ADDRSTRLEN] = {};
    const char* c_str() const { return text; }
};
AddressText addressText(const uint8_t ipv6[16]);
AddressText addressText(const sockaddr_in6& address);

namespace addr {

// The addresses of the host's interfaces that are up, running and not
// loopback, in the system's order (IPv4 in mapped form, IPv6 unchanged).
// count is the capacity in and the number written out; what does not fit is
// left out. Failed when the system list cannot be read.
NetResult enumerate(uint8_t (*addresses)[16], int32_t& count);

}  // namespace addr

}  // namespace hv
