// What every per-session export does first, with apiMutex held: an index
// outside the table fails quietly, an entry not in use fails with the
// export's own line. And the retry rule of the hand-overs to a session's
// network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/clock.h"
#include "exports/library_state.h"
#include "multipath/hand_over_slot.h"
#include "session/session_table.h"

namespace hv {

// The entry of idx when it is in use, else nullptr (after the line
// "<exportName> called on unused session idx: <idx>" for an unused entry).
NetSession* sessionInUse(LibraryState& lib, const char* exportName, int32_t idx);

// A hand-over that answers Busy while the network thread has not taken the
// previous one: tried at once, then every 20 ms while busy, until it answers
// otherwise or more than 999 ms have passed. The hand-over's own answer, or
// Busy when time ran out.
template <typename TryOnce>
HandOver handOverWithRetry(TryOnce&& tryOnce) {
    const uint64_t startMs = nowMs();
    while (true) {
        if (nowMs() - startMs > 999) return HandOver::Busy;
        const HandOver answer = tryOnce();
        if (answer != HandOver::Busy) return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace hv
