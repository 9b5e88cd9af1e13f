// Test support: output records for the transport as the C interface would
// hand them over, a hand-over that waits for the network thread's verdict
// the way the C interface's retry does, the inputs it answers, and a loop
// that polls transports until a condition holds.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "multipath/mimo.h"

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
inline hv::HandOver handOver(hv::MiMo& mimo, const std::vector<hv::MiMoOutput>& records) {
    const int32_t n = static_cast<int32_t>(records.size());
    hv::HandOver answer = mimo.queueOutputs(records.data(), n);
    for (int i = 0; i < 3 && answer == hv::HandOver::Busy; ++i) {
        mimo.poll();
        answer = mimo.queueOutputs(records.data(), n);
    }
    return answer;
}

inline hv::HandOver convert(hv::MiMo& mimo, const std::vector<sockaddr_in6>& addresses,
                            const std::vector<int32_t>& priorities,
                            const std::vector<uint8_t>& origins) {
    const hv::HandOver answer =
        mimo.queueConversions(addresses.data(), priorities.data(), origins.data(),
                              static_cast<int32_t>(addresses.size()));
    if (answer == hv::HandOver::Taken) mimo.poll();
    return answer;
}

// Polls the transports on this thread, each poll expected to go on,
// until the condition holds; each runs after every round. False when a
// minute has passed.
inline bool pollUntil(const std::vector<hv::MiMo*>& transports, const std::function<bool()>& condition,
                      const std::function<void()>& each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (hv::MiMo* transport : transports) EXPECT_EQ(transport->poll(), hv::MiMoPoll::GoOn);
        if (each) each();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The answers of queryInputs with room for everything.
struct TransportInputs {
    hv::InputsQuery answer = hv::InputsQuery::Failed;
    uint16_t internalPort = 0;
    uint8_t internal[64][16] = {};
    int32_t internalCount = 64;
    uint8_t relays[32][16] = {};
    uint16_t relayPorts[32] = {};
    uint8_t reflexive[32][16] = {};
    uint16_t reflexivePorts[32] = {};
    uint16_t rtts[32] = {};
    uint8_t origins[32] = {};
    int32_t relayCount = 32;
};

inline TransportInputs queryInputs(hv::MiMo& mimo, int32_t relayCapacity = 32) {
    TransportInputs in;
    in.relayCount = relayCapacity;
    in.answer =
        mimo.queryInputs(in.internalPort, in.internal, in.internalCount, in.relays, in.relayPorts,
                         in.reflexive, in.reflexivePorts, in.rtts, in.origins, in.relayCount);
    return in;
}

}  // namespace hvtest
