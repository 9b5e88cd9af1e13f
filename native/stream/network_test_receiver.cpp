/*
 * Collects the datagrams of a network test and logs statistics for each run. receive parses each
 * message, starts a new run when the rate field changes, and records one transit time per
 * datagram. poll ends the active run once the expected count has arrived or the silence deadline
 * passes. report then derives reordering, jitter, throughput and loss from the samples and from
 * the first and last arrival times.
 */
#include "stream/network_test_receiver.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/byte_reader.h"
#include "base/log.h"

namespace hv {

void NetworkTestState::reset() {
    m_mbps = 0;
    m_expectedCount = 0;
    m_samples.clear();
    m_active = false;
}

void NetworkTestState::receive(std::span<const uint8_t> message, int32_t segmentSize) {
    ByteReader reader(message);
    uint16_t mbps = 0;
    uint16_t seq = 0;
    uint64_t sendTimeMs = 0;
    uint16_t expectedCount = 0;
    if (!reader.readU16le(mbps) || !reader.readU16le(seq) || !reader.readU64le(sendTimeMs) ||
        !reader.readU16le(expectedCount)) {
        logMessage("Malformed networkTest");
        return;
    }
    const uint64_t now = nowMs();

    // A run still active is reported before its samples are cleared. A message with the same rate
    // as the last run joins the existing samples even after that run has ended, and no new run
    // starts.
    if (mbps != m_mbps) {
        if (m_active) report();
        logMessage("Started receiving %i datagrams for %i mbps network test",
                   static_cast<int>(expectedCount), static_cast<int>(mbps));
        m_mbps = mbps;
        m_expectedCount = expectedCount;
        m_segmentSize = segmentSize;
        m_samples.clear();
        m_active = true;
        m_startMs = now;
    }

    NetworkTestSample sample;
    sample.sendTimeMs = sendTimeMs;
    // Transit mixes the sender's clock with this one, so only differences between samples, which
    // the jitter uses, cancel the offset. A sender clock ahead of this one gives 0.
    sample.transitMs = sendTimeMs > now ? 0 : now - sendTimeMs;
    sample.seq = seq;
    m_samples.push_back(sample);

    m_lastMs = now;
    m_endDeadlineMs = now + kEndAfterMs;
}

void NetworkTestState::poll() {
    if (!m_active) return;
    if (m_samples.size() >= m_expectedCount || nowMs() >= m_endDeadlineMs) report();
}

void NetworkTestState::report() {
    // Cleared first, so a later poll does not report the same run again, even when too few samples
    // are logged.
    m_active = false;
    const size_t samples = m_samples.size();
    if (samples <= 2) {
        logMessage("Not enough data points");
        return;
    }

    int outOfOrder = 0;
    uint32_t expectedSeq = 0;
    for (const NetworkTestSample& sample : m_samples) {
        // Each sample whose seq is not one past the previous sample's counts, and the first must
        // be 0. For seqs 0, 2, 1, the 2 (expected 1) and the 1 (expected 3) count, giving 2.
        if (sample.seq != expectedSeq) ++outOfOrder;
        expectedSeq = static_cast<uint32_t>(sample.seq) + 1;
    }

    double jitterSum = 0;
    for (size_t i = 1; i < samples; ++i) {
        const int64_t a = static_cast<int64_t>(m_samples[i - 1].transitMs);
        const int64_t b = static_cast<int64_t>(m_samples[i].transitMs);
        jitterSum += static_cast<double>(std::llabs(b - a));
    }
    const double jitter = jitterSum / static_cast<double>(samples - 1);

    const int64_t size = static_cast<int64_t>(m_segmentSize) + 19;
    const int64_t bytes = static_cast<int64_t>(samples) * size;
    const double seconds = static_cast<double>(m_lastMs - m_startMs) / 1000.0;
    // The integer division truncates to whole megabits. For 1,200 datagrams of 1,219 bytes,
    // 1,462,800 bytes give 11,702,400 bits, so 11.
    const double megabits = static_cast<double>(bytes * 8 / 1000000);
    const double throughput = seconds > 0 ? megabits / seconds : 0.0;

    const int expected = m_expectedCount;
    // More samples than expected, such as repeats, make this negative.
    const int lost = expected - static_cast<int>(samples);
    const float loss = expected > 0 ? static_cast<float>(lost) * 100.0f / static_cast<float>(expected) : 0.0f;
    const float outOfOrderShare =
        expected > 0 ? static_cast<float>(outOfOrder) * 100.0f / static_cast<float>(expected) : 0.0f;

    logMessage(
        "\n== Network statistics for %i mbps ==\nNum datagrams received: %i\nDatagram segment size: "
        "%i\nNum datagram segment bytes received: %i\nDatagram segment throughput: %.2lf mbps\nNum "
        "datagrams lost: %i\nPacket loss: %.2f%%\nAverage jitter: %.2lf ms\nNum out of order: "
        "%i\nOut of order: %.2f%%",
        static_cast<int>(m_mbps), static_cast<int>(samples), static_cast<int>(size),
        static_cast<int>(bytes), throughput, lost, static_cast<double>(loss), jitter, outOfOrder,
        static_cast<double>(outOfOrderShare));
}

}  // namespace hv
