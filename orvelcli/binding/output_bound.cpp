/*
 * Keeps each session's queued output byte count and its claim, and decides when a waiting poster
 * may resume.
 */
#include "binding/output_bound.h"

namespace orvelcli::native {

std::size_t SessionOutputBound::queued(std::int32_t idx) const {
    const auto it = m_queued.find(idx);
    return it == m_queued.end() ? 0 : it->second;
}

// Returns true only for a claimed session whose queued bytes crossed from above kResumeBytes to at
// or below it. For example 3 MiB minus 1.5 MiB gives true; a later 1 MiB to 0.5 MiB gives false.
bool SessionOutputBound::take(std::int32_t idx, std::size_t bytes) {
    const auto it = m_queued.find(idx);
    if (it == m_queued.end()) return false;
    const std::size_t before = it->second;
    const std::size_t after = before > bytes ? before - bytes : 0;
    // Reaching zero erases the entry, and the subtraction clamps at zero. An absent entry reads as
    // zero in queued().
    if (after == 0) {
        m_queued.erase(it);
    } else {
        it->second = after;
    }
    return claimed(idx) && before > kResumeBytes && after <= kResumeBytes;
}

}  // namespace orvelcli::native
