// How a sender backs off from a peer that acknowledges nothing. Each resend
// that brings no acknowledgement doubles the wait before the next one, up to
// a cap; an acknowledgement restores the first wait. A peer that is gone, or
// an address that merely answers pings, then costs a datagram every couple
// of seconds instead of a stream of them, while a peer that is only slow to
// answer is still asked often enough to be heard soon once it does.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/clock.h"

namespace hv {

// The longest wait between two resends of unacknowledged data. Two seconds
// is the longest a path under the session may go unanswered before the
// transport moves to another one, so a peer that comes back, or answers on
// a new path, is asked again within about that time; a dead peer costs one
// datagram each two seconds.
inline constexpr uint32_t kMaxResendWaitMs = 2000;

// The wait before the next resend once `unanswered` resends in a row have
// brought no acknowledgement, from a first wait of firstMs. A first wait
// above the cap is kept as it is.
constexpr uint32_t backedOffWaitMs(uint32_t firstMs, uint32_t unanswered) {
    if (firstMs >= kMaxResendWaitMs) return firstMs;
    uint64_t wait = firstMs;
    for (uint32_t i = 0; i < unanswered && wait < kMaxResendWaitMs; ++i) wait *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(wait, kMaxResendWaitMs));
}

// The rounds of resends to a peer that has answered nothing since it was
// last heard. Rounds keep the retransmission time-out's pace while the peer
// has been silent for less than the paths' keep-alive period (a peer that
// moved may take that long to show its new address, and a path that failed
// about as long to be replaced); after that each round doubles the wait
// before the next, up to the cap.
class ResendRounds {
public:
    // The keep-alive period of the paths.
    static constexpr uint32_t kSteadyMs = 2500;

    // A round went out at now, the peer silent since silentSince: counts it
    // and answers when the next round is due.
    Deadline next(uint32_t resendMs, Deadline silentSince, Deadline now) {
        if (m_rounds < UINT32_MAX) ++m_rounds;
        uint32_t waitMs = resendMs;
        if (now - silentSince >= static_cast<int64_t>(kSteadyMs) * 1000000) {
            if (m_doublings < UINT32_MAX) ++m_doublings;
            waitMs = backedOffWaitMs(resendMs, m_doublings);
        }
        return now + static_cast<int64_t>(waitMs) * 1000000;
    }
    // Rounds since the peer was last heard; 0 while it answers.
    uint32_t count() const { return m_rounds; }
    // The peer answered.
    void reset() {
        m_rounds = 0;
        m_doublings = 0;
    }

private:
    uint32_t m_rounds = 0;
    uint32_t m_doublings = 0;  // of the wait between rounds
};

}  // namespace hv
