/*
 * An echo with no send time or one before the window opened is foreign; one sent no later than the
 * newest taken is stale; later is fresh, and take records it.
 */
#include "multipath/echo_window.h"

namespace hv {

EchoWindow::Echo EchoWindow::classify(std::optional<uint64_t> sentAtMs) const {
    if (!sentAtMs || *sentAtMs < m_openedMs) return Echo::Foreign;
    return m_anyTaken && *sentAtMs <= m_lastTakenMs ? Echo::Stale : Echo::Fresh;
}

EchoWindow::Echo EchoWindow::take(std::optional<uint64_t> sentAtMs) {
    const Echo echo = classify(sentAtMs);
    if (echo == Echo::Fresh) {
        m_lastTakenMs = *sentAtMs;
        m_anyTaken = true;
    }
    return echo;
}

}  // namespace hv
