/*
 * Keeps the transport's output list in a fixed array of up to kMiMoMaxOutputs records, ordered by
 * sortOutputs so that outputs[0] is the path that carries the session once it is a live endpoint.
 * Removals compact the array in place and reorder only when the first output went, so indexes held
 * by callers survive most changes. A 10 s time-out is armed when the last validated output is
 * removed and disarmed by adding or validating one. Every reorder raises the changed flag that
 * takeChanged later clears.
 */
#include "multipath/output_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/address.h"

namespace hv {

namespace {

// Time the list may go without any validated output before allOutputsGoneExpired reports it once.
constexpr uint32_t kAllOutputsGoneMs = 10000;

// The unstable two-way partition: a front cursor moves over the elements
// that belong in front, a back cursor over those that do not, and the two
// elements where both stopped are swapped. Returns the end of the front
// group.
template <typename Predicate>
MiMoOutput* partitionOutputs(MiMoOutput* first, MiMoOutput* last, Predicate inFront) {
    // Both cursors move toward each other, so each element is inspected once; elements keep no
    // relative order, which is why the later groups are ordered again.
    while (true) {
        while (true) {
            if (first == last) return first;
            if (!inFront(*first)) break;
            ++first;
        }
        --last;
        while (true) {
            if (first == last) return first;
            if (inFront(*last)) break;
            --last;
        }
        std::swap(*first, *last);
        ++first;
    }
}

}  // namespace

bool OutputTable::sortOutputs(std::span<MiMoOutput> outputs) {
    if (outputs.empty()) return false;
    MiMoOutput* begin = outputs.data();
    MiMoOutput* end = begin + outputs.size();
    MiMoOutput* endpointsEnd = partitionOutputs(
        begin, end, [](const MiMoOutput& o) { return o.type == MiMoType::Endpoint; });
    MiMoOutput* liveEnd = partitionOutputs(begin, endpointsEnd, isLiveEndpoint);
    // No live endpoint at all, so outputs[0] cannot carry the session; the groups after the live
    // ones keep their partition order.
    if (liveEnd == begin) return false;
    // A stranger never leads a path that the caller or the session vouched
    // for, whatever its address or priority; nor does a path vouched for by
    // a record whose address has not yet shown that it receives.
    MiMoOutput* validatedEnd =
        partitionOutputs(begin, liveEnd, [](const MiMoOutput& o) { return o.validated; });
    MiMoOutput* routeEnd =
        partitionOutputs(begin, validatedEnd, [](const MiMoOutput& o) { return !o.awaitingRoute; });
    // Within each of the two vouched-for groups, local addresses come first and only the public
    // rest is sorted by descending prio; equal priorities may swap. Example: prios 1, 3, 2 at
    // public addresses become 3, 2, 1. The live strangers after validatedEnd are not sorted
    // further.
    for (const auto& [first, last] : {std::pair{begin, routeEnd}, std::pair{routeEnd, validatedEnd}}) {
        MiMoOutput* localEnd = partitionOutputs(first, last, [](const MiMoOutput& o) {
            return isLocalAddress(o.address.sin6_addr.s6_addr);
        });
        std::sort(localEnd, last, [](const MiMoOutput& a, const MiMoOutput& b) {
            return a.endpoint.prio > b.endpoint.prio;
        });
    }
    return true;
}

void OutputTable::add(const MiMoOutput& output) {
    // No bounds check: the caller must have checked full() first.
    m_outputs[m_outputCount++] = output;
    if (output.validated) m_allOutputsGone.reset();
}

void OutputTable::validate(int32_t i) {
    m_outputs[i].validated = true;
    m_allOutputsGone.reset();
}

bool OutputTable::validatedLive() const {
    for (const MiMoOutput& output : outputs()) {
        if (output.validated && isLiveEndpoint(output)) return true;
    }
    return false;
}

int32_t OutputTable::unvalidatedCount() const {
    int32_t n = 0;
    for (const MiMoOutput& output : outputs()) n += output.validated ? 0 : 1;
    return n;
}

int32_t OutputTable::longestAskedInVain(uint64_t nowMs) const {
    int32_t longest = -1;
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (!askedInVain(m_outputs[i], nowMs)) continue;
        // The strict comparison keeps the lowest index among equal askedAtMs values.
        if (longest < 0 || m_outputs[i].endpoint.askedAtMs < m_outputs[longest].endpoint.askedAtMs) longest = i;
    }
    return longest;
}

int32_t OutputTable::oldestUnvalidated() const {
    int32_t oldest = -1;
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (m_outputs[i].validated) continue;
        if (oldest < 0 || m_outputs[i].endpoint.createdMs < m_outputs[oldest].endpoint.createdMs) {
            oldest = i;
        }
    }
    return oldest;
}

void OutputTable::remove(int32_t i) {
    // Only index i is flagged, so the order of every other output is kept.
    bool flags[kMiMoMaxOutputs] = {};
    flags[i] = true;
    remove(flags);
}

void OutputTable::remove(const bool (&flags)[kMiMoMaxOutputs]) {
    int32_t kept = 0;
    bool firstRemoved = false;
    bool validatedRemoved = false;
    bool validatedKept = false;
    for (int32_t i = 0; i < m_outputCount; ++i) {
        if (flags[i]) {
            describeOutput("Removed", m_outputs[i]);
            firstRemoved = firstRemoved || i == 0;
            validatedRemoved = validatedRemoved || m_outputs[i].validated;
            continue;
        }
        validatedKept = validatedKept || m_outputs[i].validated;
        // Survivors slide down in their existing order, so relative order holds.
        if (kept != i) m_outputs[kept] = m_outputs[i];
        ++kept;
    }
    // Nothing was flagged: neither the time-out nor the order changes.
    if (kept == m_outputCount) return;
    m_outputCount = kept;
    // Armed even when strangers remain, since only validated outputs can keep the session alive;
    // strangers leaving never arm it.
    if (validatedRemoved && !validatedKept) {
        Deadline gone = 0;
        deadlineIn(gone, kAllOutputsGoneMs);
        m_allOutputsGone = gone;
    }
    // Ordered once all are gone, so that no index collected before points
    // at a path the ordering moved.
    if (firstRemoved) reorder();
}

void OutputTable::reorder() {
    // m_active follows the fresh order, and the changed flag is raised even if the order ends up
    // the same.
    m_active = sortOutputs(outputs());
    markChanged();
}

int32_t OutputTable::findByPath(const sockaddr_in6& address, bool tunnel) const {
    for (int32_t i = 0; i < m_outputCount; ++i) {
        // A tunnel output and a UDP output at the same address are told apart by the origin alone.
        if ((m_outputs[i].origin == MiMoOrigin::TlsTunnel) == tunnel &&
            sameEndpoint(m_outputs[i].address, address)) {
            return i;
        }
    }
    return -1;
}

int32_t OutputTable::find(MiMoType type, uint16_t portNetworkOrder, const uint8_t (&address)[16],
                          std::optional<MiMoOrigin> origin) const {
    for (int32_t i = 0; i < m_outputCount; ++i) {
        const MiMoOutput& output = m_outputs[i];
        if (output.type == type && output.address.sin6_port == portNetworkOrder &&
            std::memcmp(output.address.sin6_addr.s6_addr, address, sizeof address) == 0 &&
            (!origin || output.origin == *origin)) {
            return i;
        }
    }
    return -1;
}

bool OutputTable::allOutputsGoneExpired() {
    // Reports expiry once, then disarms, so a caller polling it acts only once per arming.
    if (!m_allOutputsGone || !deadlinePassed(*m_allOutputsGone)) return false;
    m_allOutputsGone.reset();
    return true;
}

}  // namespace hv
