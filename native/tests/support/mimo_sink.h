// Test support: the transport driven in memory. Datagrams go in through its
// receive step; everything it sends to UDP paths is caught by a Sink, by
// destination, and nothing reaches the network. Addresses are documentation
// addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mimo_wire.h"
#include "multipath/datagram_sink.h"
#include "net/address.h"
#include "net/io_result.h"

namespace hvtest {

// A documentation address (nothing real is ever sent: the sink takes it).
inline sockaddr_in6 at(uint8_t host, uint16_t port) {
    sockaddr_in6 address{};
    hv::toSockaddrIn6(hvtest::mappedIpv4(203, 0, 113, host).data(), htons(port), address);
    return address;
}

inline std::string key(const sockaddr_in6& address) {
    return std::string(hv::addressText(address).text) + ":" +
           std::to_string(ntohs(address.sin6_port));
}

// Everything the transport sends to UDP paths, by destination. The next
// sends can be made to fail with a result.
class Sink : public hv::DatagramSink {
public:
    hv::IoResult sendTo(const sockaddr_in6& to, std::span<const uint8_t> datagram) override {
        if (!failures.empty()) {
            const hv::IoResult result = failures.front();
            failures.erase(failures.begin());
            return result;
        }
        sent[key(to)].emplace_back(datagram.begin(), datagram.end());
        return hv::IoResult::Ok;
    }
    uint64_t bytesTo(const sockaddr_in6& to) const {
        uint64_t n = 0;
        const auto found = sent.find(key(to));
        if (found == sent.end()) return 0;
        for (const Bytes& d : found->second) n += d.size();
        return n;
    }
    std::vector<Bytes> to(const sockaddr_in6& address) const { return sentTo(address); }
    // The same without a copy.
    const std::vector<Bytes>& sentTo(const sockaddr_in6& address) const {
        static const std::vector<Bytes> none;
        const auto found = sent.find(key(address));
        return found == sent.end() ? none : found->second;
    }

    // The last ping sent to address, if any.
    std::optional<Bytes> lastPingTo(const sockaddr_in6& address) const {
        const std::vector<Bytes>& all = sentTo(address);
        for (auto d = all.rbegin(); d != all.rend(); ++d) {
            if (isProbe(*d) && probeType(*d) == kPing) return *d;
        }
        return std::nullopt;
    }

    std::map<std::string, std::vector<Bytes>> sent;
    std::vector<hv::IoResult> failures;
};

}  // namespace hvtest
