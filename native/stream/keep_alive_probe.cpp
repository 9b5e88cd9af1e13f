/*
 * Keeps one keep-alive probe: takeDue starts it once the idle time has passed or when asked, then
 * hands out the same segment again at each backed-off round until receiveAcks sees its seq.
 */
#include "stream/keep_alive_probe.h"

#include "base/byte_reader.h"

namespace hv {

void KeepAliveProbe::standDown() {
    m_outstanding = false;
    m_askedNow = false;
    m_rounds.reset();
}

const StreamSegment* KeepAliveProbe::takeDue(const StreamSegment& newest, Deadline lastRecordAt, uint32_t resendMs) {
    const Deadline now = steadyNowNs();
    if (m_outstanding) {
        // A probe under way goes again only at its next round or when asked; each such sending is
        // a repeat, reported once through takeResent.
        if (!m_askedNow && !deadlinePassed(m_nextAt)) return nullptr;
        m_resent = true;
    } else {
        // kIdleMs converted to nanoseconds: 10000 ms after the last record is 10^10 ns.
        if (!m_askedNow && !deadlinePassed(lastRecordAt + static_cast<int64_t>(kIdleMs) * 1000000)) return nullptr;
        m_outstanding = true;
        // The segment is copied, so later changes to newest do not alter what the probe carries.
        m_segment = newest;
        m_sentAt = now;
        m_rounds.reset();
    }
    m_askedNow = false;
    ++m_sendings;
    // Rounds are measured from the probe's first sending, not from this one.
    m_nextAt = m_rounds.next(resendMs, m_sentAt, now);
    return &m_segment;
}

void KeepAliveProbe::receiveAcks(std::span<const uint8_t> payload) {
    if (!m_outstanding) return;
    ByteReader reader(payload);
    uint16_t seq = 0;
    while (reader.readU16le(seq)) {
        // Pairs for any other seq are skipped; the first match answers the probe.
        if (seq != m_segment.seq) continue;
        m_outstanding = false;
        m_rounds.reset();
        return;
    }
}

Deadline KeepAliveProbe::nextAt(Deadline lastRecordAt) const {
    if (m_askedNow) return steadyNowNs();
    if (m_outstanding) return passedAt(m_nextAt);
    return passedAt(lastRecordAt + static_cast<int64_t>(kIdleMs) * 1000000);
}

void KeepAliveProbe::reset() {
    m_outstanding = false;
    m_askedNow = false;
    m_resent = false;
    m_sentAt = 0;
    m_nextAt = 0;
    m_rounds.reset();
}

}  // namespace hv
