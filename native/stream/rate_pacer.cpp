/*
 * Adapts a send rate and spaces datagrams by it. update runs once per tick: it consumes a loss
 * fraction left by setLoss, doubles the rate during start-up, then in the steady phase cuts it by
 * 15% on loss above 1% and holds it for a second, or else grows it by one datagram per second, and
 * clamps it before recomputing the interval. markSent, called after each write, carries unused
 * allowance forward, and gapUs, timeToNextUs and nextSendAt derive the wait from it.
 */
#include "stream/rate_pacer.h"

#include <algorithm>

namespace hv {

namespace {

constexpr uint64_t kBpsPerMbps = 125000;  // 1,000,000 / 8
constexpr int32_t kMinGapMs = 15;
constexpr uint32_t kHoldMs = 1000;

// A negative rate from the caller counts as 0.
uint64_t mbpsToBps(int32_t mbps) { return mbps > 0 ? static_cast<uint64_t>(mbps) * kBpsPerMbps : 0; }

// A zero divisor gives 0. A datagram size of 0 therefore yields an interval of 0, with no wait
// between datagrams.
uint64_t divideOrZero(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b; }

uint64_t positive(int32_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

int64_t elapsedNs(Deadline since) { return steadyNowNs() - since; }

}  // namespace

// Until the first update applies, the rate is 1024 bytes/s and the interval one second.
RatePacer::RatePacer(int32_t startCeilingMbps, int32_t maxRateMbps, int32_t minRateMbps,
                     int32_t datagramSize)
    : m_startCeilingBps(mbpsToBps(startCeilingMbps)),
      m_maxRateMbps(maxRateMbps),
      m_maxRateBps(mbpsToBps(maxRateMbps)),
      m_minRateBps(mbpsToBps(minRateMbps)),
      m_datagramSize(datagramSize),
      m_lastSendTime(steadyNowNs()),
      m_lastUpdateTime(m_lastSendTime) {}

void RatePacer::computeInterval() {
    // For 1,250,000 bytes/s and 1,250-byte datagrams, 1,000 datagrams per second give 1,000 µs.
    m_intervalUs = divideOrZero(1000000, divideOrZero(m_rateBps, positive(m_datagramSize)));
}

void RatePacer::update(int32_t maxRateMbps, int32_t datagramSize, int32_t rttMs, bool holdRate) {
    const int64_t gapMs = std::max(rttMs, kMinGapMs);
    const Deadline now = steadyNowNs();

    bool forced = false;
    // A new size or maximum forces the update, skipping the wait for traffic and for the gap.
    if (datagramSize != m_datagramSize || maxRateMbps != m_maxRateMbps) {
        m_datagramSize = datagramSize;
        m_maxRateMbps = maxRateMbps;
        m_maxRateBps = mbpsToBps(maxRateMbps);
        forced = true;
    }

    // A fixed rate is neither clamped nor adapted, and any pending loss input stays pending.
    if (m_fixedRateMbps != 0) {
        m_rateBps = mbpsToBps(m_fixedRateMbps);
        computeInterval();
        return;
    }

    if (m_lossInputPresent) {
        const float loss = m_lossInput;
        m_lossInputPresent = false;
        // During a hold, a loss below 1% ends it at once. A loss no higher than the one that
        // caused the cut extends it by a second, and a higher loss leaves it to run out.
        if (!deadlinePassed(m_holdDeadline)) {
            if (loss < 0.01f)
                m_holdDeadline = now;
            else if (loss <= m_lossAtDecrease)
                deadlineIn(m_holdDeadline, kHoldMs);
        }
        m_maxLoss = std::max(m_maxLoss, loss);
    }

    if (!forced) {
        // With an RTT of 40 ms, more than 40 ms must have passed, with a datagram sent since the
        // last update.
        if (!m_sentSinceUpdate || (now - m_lastUpdateTime) / 1000000 <= gapMs) return;
    }

    if (m_phase == PacerPhase::StartUp) {
        if (m_maxLoss > 0) {
            m_phase = PacerPhase::Steady;
        } else if (!holdRate) {
            m_rateBps *= 2;
            if (m_rateBps >= m_startCeilingBps) {
                m_rateBps = m_startCeilingBps;
                m_phase = PacerPhase::Steady;
            }
        }
    } else if (deadlinePassed(m_holdDeadline)) {
        if (m_maxLoss > 0.01f) {
            // 1,000,000 bytes/s become 850,000. The loss that caused this is kept, so the hold can
            // be judged against it.
            m_rateBps = static_cast<uint64_t>(static_cast<float>(m_rateBps) * 0.85f);
            deadlineIn(m_holdDeadline, kHoldMs);
            m_lossAtDecrease = m_maxLoss;
        } else if (!holdRate) {
            m_rateBps += positive(m_datagramSize);
        }
    }

    // When the floor exceeds the maximum, the floor wins.
    m_rateBps = std::max(m_minRateBps, std::min(m_maxRateBps, m_rateBps));
    computeInterval();
    m_maxLoss = 0;
    m_lastUpdateTime = now;
    m_sentSinceUpdate = false;
}

void RatePacer::setLoss(float fraction) {
    m_lossInput = fraction;
    m_lossInputPresent = true;
}

void RatePacer::setFixedRate(int32_t mbps) { m_fixedRateMbps = mbps; }

uint64_t RatePacer::lastSendSize() const {
    const uint64_t size = positive(m_datagramSize);
    return m_lastSendBytes == 0 || m_lastSendBytes >= size ? size : m_lastSendBytes;
}

uint64_t RatePacer::gapUs() const {
    const uint64_t size = positive(m_datagramSize);
    const uint64_t owed = lastSendSize() > m_creditBytes ? lastSendSize() - m_creditBytes : 0;
    // A size of 0 makes the interval the whole gap.
    if (size == 0) return m_intervalUs;
    // The interval, 1,000 µs, is scaled by the bytes not covered by the allowance. A 250-byte
    // datagram of a 1,250-byte path with no allowance waits 200 µs; with a full datagram of
    // allowance it waits 0.
    return m_intervalUs * owed / size;
}

uint64_t RatePacer::timeToNextUs() const {
    const uint64_t elapsedUs = static_cast<uint64_t>(std::max<int64_t>(elapsedNs(m_lastSendTime), 0)) / 1000;
    const uint64_t gap = gapUs();
    return elapsedUs >= gap ? 0 : gap - elapsedUs;
}

bool RatePacer::sendDue() const { return timeToNextUs() == 0; }

Deadline RatePacer::nextSendAt() const {
    return m_lastSendTime + static_cast<Deadline>(gapUs()) * 1000;
}

void RatePacer::markSent() { markSent(0); }

void RatePacer::markSent(uint32_t wireBytes) {
    // The allowance now: what was left when the last datagram was written,
    // less that datagram, plus what the rate has given since; never below
    // nothing and never above one full datagram.
    const uint64_t size = positive(m_datagramSize);
    const uint64_t elapsedUs = static_cast<uint64_t>(std::max<int64_t>(elapsedNs(m_lastSendTime), 0)) / 1000;
    const uint64_t given =
        m_intervalUs == 0 || elapsedUs >= 2 * m_intervalUs ? 2 * size : elapsedUs * size / m_intervalUs;
    const int64_t level = static_cast<int64_t>(m_creditBytes + given) - static_cast<int64_t>(lastSendSize());
    m_creditBytes = std::min<uint64_t>(size, static_cast<uint64_t>(std::max<int64_t>(level, 0)));
    m_lastSendTime = steadyNowNs();
    m_lastSendBytes = wireBytes;
    m_sentSinceUpdate = true;
}

}  // namespace hv
