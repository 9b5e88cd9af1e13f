// Pacing of the outgoing datagrams. The RatePacer keeps a send rate between
// a floor of 1 Mbit/s and the maximum configured for the kind of path in use,
// raises it step by step while datagrams flow and the peer takes them, and
// turns it into a minimum gap between two datagrams.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace hv {

enum class PacerPhase : int32_t {
    StartUp = 0,  // the rate doubles
    Steady = 1,   // the rate grows by one datagram at a time
};

class RatePacer {
public:
    RatePacer(int32_t startCeilingMbps, int32_t maxRateMbps, int32_t minRateMbps,
              int32_t datagramSize);

    // Called once per tick with the configured maximum for the path's kind,
    // the path's datagram size and its round-trip time. holdRate: data of
    // this side has waited a whole retransmission time-out without the peer
    // acknowledging anything; the rate then does not rise, so a peer that
    // takes nothing never sees it grow. Acknowledgements alone (this side
    // only receives, and nothing answers what it sends) hold nothing.
    void update(int32_t maxRateMbps, int32_t datagramSize, int32_t rttMs, bool holdRate = false);
    void setLoss(float fraction);
    void setFixedRate(int32_t mbps);  // 0: adaptive
    uint64_t timeToNextUs() const;
    bool sendDue() const;
    // When the next datagram may leave.
    Deadline nextSendAt() const;
    // A datagram of the path's full size has just been written.
    void markSent();
    // A datagram of wireBytes bytes has just been written. The gap behind a
    // datagram is its share of the interval (the whole interval for one of
    // the path's full size), less the time the path had not used since the
    // datagram before it, up to one full datagram's worth. Back-to-back
    // full datagrams therefore leave one interval apart, as the rate says,
    // while small ones (a keystroke, an acknowledgement) after a pause do
    // not wait behind each other.
    void markSent(uint32_t wireBytes);

    PacerPhase phase() const { return m_phase; }
    uint64_t rateBps() const { return m_rateBps; }
    uint64_t maxRateBps() const { return m_maxRateBps; }
    uint64_t minRateBps() const { return m_minRateBps; }
    uint64_t intervalUs() const { return m_intervalUs; }
    int32_t datagramSize() const { return m_datagramSize; }
    int32_t maxRateMbps() const { return m_maxRateMbps; }

private:
    void computeInterval();
    // The gap behind the last datagram, in microseconds.
    uint64_t gapUs() const;
    // The size the last datagram counts for, at most the full size.
    uint64_t lastSendSize() const;

    float m_lossInput = 0;
    bool m_lossInputPresent = false;
    PacerPhase m_phase = PacerPhase::StartUp;
    float m_maxLoss = 0;
    uint64_t m_startCeilingBps;
    int32_t m_maxRateMbps;
    int32_t m_fixedRateMbps = 0;
    uint64_t m_maxRateBps;
    uint64_t m_minRateBps;
    uint64_t m_rateBps = 1024;
    int32_t m_datagramSize;
    uint64_t m_intervalUs = 1000000;
    Deadline m_lastSendTime;
    uint32_t m_lastSendBytes = 0;  // 0: a datagram of the full size
    uint64_t m_creditBytes = 0;    // unused allowance when it was written
    Deadline m_lastUpdateTime;
    bool m_sentSinceUpdate = false;
    Deadline m_holdDeadline = 0;  // already passed
    float m_lossAtDecrease = 0;
};

}  // namespace hv
