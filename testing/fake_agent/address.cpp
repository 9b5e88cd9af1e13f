/*
 * Holds every address as 16 bytes, with IPv4 stored in IPv4-mapped IPv6 form, so that comparison,
 * socket conversion and range checks treat both families alike. AddressPolicy collects allowed
 * ranges. It permits loopback and any address whose leading prefix bits match a range's base.
 */
#include "address.h"

#include <arpa/inet.h>

#include <cstring>

namespace fake_agent {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address, as in ::ffff:a.b.c.d.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
bool isMapped(const Address16& a) { return std::memcmp(a.data(), kMappedPrefix, 12) == 0; }
}  // namespace

std::optional<Address16> parseAddress(const std::string& text) {
  Address16 out{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string addressText(const Address16& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Always formatted as IPv6, so an IPv4 address prints in its mapped form, e.g. ::ffff:10.0.0.1.
  inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

sockaddr_in6 toSockaddr(const Address16& address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, address.data(), 16);
  return sa;
}

Address16 addressOf(const sockaddr_in6& sa) {
  Address16 out;
  std::memcpy(out.data(), &sa.sin6_addr, 16);
  return out;
}

uint16_t portOf(const sockaddr_in6& sa) { return ntohs(sa.sin6_port); }

bool sameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b) {
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
}

std::string endpointText(const sockaddr_in6& sa) {
  return "[" + addressText(addressOf(sa)) + "]:" + std::to_string(portOf(sa));
}

bool isLoopback(const Address16& a) {
  static const Address16 v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == v6Loopback) return true;
  return isMapped(a) && a[12] == 127;
}

bool AddressPolicy::allow(const std::string& range) {
  const auto slash = range.find('/');
  if (slash == std::string::npos) return false;
  auto base = parseAddress(range.substr(0, slash));
  if (!base) return false;
  int prefix = 0;
  try {
    size_t used = 0;
    prefix = std::stoi(range.substr(slash + 1), &used);
    // Rejects text after the number, e.g. "24x".
    if (used != range.size() - slash - 1) return false;
  } catch (...) {
    return false;
  }
  // A base without a colon is IPv4. Its prefix is shifted by 96 to cover the mapped prefix, e.g.
  // /24 becomes 120.
  const bool v4 = range.substr(0, slash).find(':') == std::string::npos;
  if (v4) prefix += 96;
  // A negative IPv4 prefix falls below 96 and is refused. So is any prefix above 128, e.g. an IPv4
  // /33 becomes 129.
  if (prefix < (v4 ? 96 : 0) || prefix > 128) return false;
  ranges_.push_back(Range{*base, prefix});
  return true;
}

bool AddressPolicy::permits(const Address16& address) const {
  if (isLoopback(address)) return true;
  for (const auto& r : ranges_) {
    int bits = r.prefix;
    bool match = true;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // Whole bytes compare all 8 bits, and the last partial byte compares only its top bits; e.g.
      // 4 remaining bits give the mask 0xf0.
      const uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
      if ((address[i] & mask) != (r.base[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

}  // namespace fake_agent
