// Receiving side of a network throughput test: counts the test datagrams a
// peer sends at a given rate and, when the test ends, logs throughput, loss,
// jitter and reordering. Nothing in a session feeds it; it stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hv {

struct NetworkTestSample {
    uint64_t sendTimeMs = 0;
    uint64_t transitMs = 0;
    uint16_t seq = 0;
};

class NetworkTestState {
public:
    // message: [u16 mbps][u16 seq][u64 send time ms][u16 expected count],
    // little-endian; any bytes after them are not read.
    void receive(std::span<const uint8_t> message, int32_t segmentSize);
    // Ends a running test once every expected datagram has arrived or 2 s
    // have passed since the latest one.
    void poll();
    void report();
    void reset();

    bool active() const { return m_active; }
    const std::vector<NetworkTestSample>& samples() const { return m_samples; }

private:
    static constexpr uint64_t kEndAfterMs = 2000;

    uint16_t m_mbps = 0;
    uint16_t m_expectedCount = 0;
    int32_t m_segmentSize = 0;
    uint64_t m_startMs = 0;
    uint64_t m_lastMs = 0;
    bool m_active = false;
    std::vector<NetworkTestSample> m_samples;
    uint64_t m_endDeadlineMs = 0;
};

}  // namespace hv
