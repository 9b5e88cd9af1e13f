// Test support: strays, the datagrams that may still come from a peer's
// address once the peer is gone (from whoever has the address now), none of
// which only the peer could have sent:
//   - junk: random bytes of a random length;
//   - a ping-shaped datagram (1,024 bytes or more, [u32 0][u8 0: ping]
//     [u64 initiator][u64 responder], little-endian) with a random stamp;
//   - pongs ([u8 1]) whose initiator field, the echo of a ping, is a bare
//     clock value (this machine's monotonic milliseconds, a little in the
//     past) or random;
//   - pong acknowledgements ([u8 2]) whose responder field, the echo of a
//     pong, is the same;
//   - a DTLS 1.2 application-data record of epoch 1 with a random body,
//     shaped like the peer's records but sealed with no key.
// Replays of what the peer really sent are the caller's to add.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace hvtest {

class StrayDatagrams {
public:
    explicit StrayDatagrams(uint32_t seed = 1) : m_random(seed) {}

    // One of each kind above, in that order.
    std::vector<std::vector<uint8_t>> nextRound();

private:
    std::vector<uint8_t> junk();
    std::vector<uint8_t> probe(uint8_t type, uint64_t initiator, uint64_t responder);
    std::vector<uint8_t> dtlsRecord();
    // A bare clock value: what the monotonic clock read up to 50 ms ago.
    uint64_t clockMs();

    std::mt19937_64 m_random;
};

}  // namespace hvtest
