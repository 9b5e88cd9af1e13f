// Test support: output records for the transport as the C interface would
// hand them over, and a hand-over that waits for the network thread's
// verdict the way the C interface's retry does.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "mimo.h"

namespace hvtest {

inline hv::MiMoOutput relayRecord(const sockaddr_in6& address, hv::MiMoOrigin origin,
                                  uint8_t keySeed = 1, int32_t position = 0) {
    hv::MiMoOutput record;
    record.type = hv::MiMoType::Relay;
    record.address = address;
    record.origin = origin;
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(keySeed + i);
    hv::initRelayState(record.relay, key, position);
    return record;
}

inline hv::MiMoOutput endpointRecord(const sockaddr_in6& address,
                                     hv::MiMoOrigin origin = hv::MiMoOrigin::P2pViaInternalPort,
                                     int32_t position = 0) {
    hv::MiMoOutput record;
    record.type = hv::MiMoType::Endpoint;
    record.address = address;
    record.origin = origin;
    hv::initEndpointState(record.endpoint, static_cast<uint32_t>(position) * 10);
    return record;
}

// Publishes the records and, when the answer is busy, lets the network
// thread's poll (here: poll, on this thread) take them and asks again.
inline int handOver(hv::MiMo& mimo, const std::vector<hv::MiMoOutput>& records) {
    const int32_t n = static_cast<int32_t>(records.size());
    int answer = mimo.queueOutputs(records.data(), n);
    for (int i = 0; i < 3 && answer == 2; ++i) {
        mimo.poll();
        answer = mimo.queueOutputs(records.data(), n);
    }
    return answer;
}

inline int convert(hv::MiMo& mimo, const std::vector<sockaddr_in6>& addresses,
                   const std::vector<int32_t>& priorities, const std::vector<uint8_t>& origins) {
    const int answer = mimo.queueConversions(addresses.data(), priorities.data(), origins.data(),
                                             static_cast<int32_t>(addresses.size()));
    if (answer == 0) mimo.poll();
    return answer;
}

}  // namespace hvtest
