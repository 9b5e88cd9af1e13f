// Addresses as the agent handles them: 16 bytes (IPv4 in mapped form), their
// socket form, their text, and the policy that keeps the agent's traffic on
// loopback (plus ranges that a test allows explicitly).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_agent {

using Address16 = std::array<uint8_t, 16>;

std::optional<Address16> parseAddress(const std::string& text);  // "127.0.0.1", "::1", ...
std::string addressText(const Address16& address);
sockaddr_in6 toSockaddr(const Address16& address, uint16_t port);
Address16 addressOf(const sockaddr_in6& sa);
uint16_t portOf(const sockaddr_in6& sa);
bool sameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b);
std::string endpointText(const sockaddr_in6& sa);

bool isLoopback(const Address16& address);

// Which addresses the agent may send to: loopback always, other ranges only
// when allowed (for addresses inside network namespaces that a test made).
class AddressPolicy {
 public:
  // "a.b.c.d/n" or "ipv6/n"; false when the text is not a range.
  bool allow(const std::string& range);
  bool permits(const Address16& address) const;

 private:
  struct Range {
    Address16 base;
    int prefix;
  };
  std::vector<Range> ranges_;
};

}  // namespace fake_agent
