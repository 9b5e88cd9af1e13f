// How a sender backs off from a peer that acknowledges nothing. Each resend
// that brings no acknowledgement doubles the wait before the next one, up to
// a cap; an acknowledgement restores the first wait. A peer that is gone, or
// an address that merely answers pings, then costs a datagram every couple
// of seconds instead of a stream of them, while a peer that is only slow to
// answer is still asked often enough to be heard soon once it does.
#pragma once

#include <algorithm>
#include <cstdint>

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

}  // namespace hv
