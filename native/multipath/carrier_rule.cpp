/*
 * Picks the path that carries the session's datagrams from an OutputTable, flags extra targets for
 * records that ask the peer to answer, and remembers carriers by their DatagramSource rather than
 * by index, so a carrier is found again wherever it sits in the table. choose and askTargets are
 * const and depend only on the table and the time; note and noteRemoval record what a poll chose,
 * and statsPath reads that record back. takeProofWanted and proofWantedAtMs share one due time, so
 * the peer is asked for a record at most once per silence of the validated paths.
 */
#include "multipath/carrier_rule.h"

#include "net/address.h"

namespace hv {

namespace {

// Two paths are the same when both are absent, or both present with the same tunnel flag and
// endpoint.
bool samePath(const std::optional<DatagramSource>& a, const std::optional<DatagramSource>& b) {
    if (!a || !b) return !a && !b;
    return a->tunnel == b->tunnel && sameEndpoint(a->address, b->address);
}

}  // namespace

// Marks the current silence as asked: with m_proofAskedAfterMs equal to m_validatedLifeMs,
// proofWantedAtMs gives nothing until noteValidatedLife moves it. Life at 10000 ms: a call at
// 16000 returns true once, later calls false.
bool CarrierRule::takeProofWanted(bool established, uint64_t nowMs) {
    const std::optional<uint64_t> at = proofWantedAtMs(established);
    if (!at || nowMs < *at) return false;
    m_proofAskedAfterMs = m_validatedLifeMs;
    return true;
}

std::optional<uint64_t> CarrierRule::proofWantedAtMs(bool established) const {
    // A never-asked state (empty optional) never equals the time, so it is due; with no life noted
    // yet it is due at 6000 ms.
    if (!established || m_proofAskedAfterMs == m_validatedLifeMs) return std::nullopt;
    return m_validatedLifeMs + kAskAfterQuietMs;
}

int32_t CarrierRule::lead(const OutputTable& table) {
    const std::span<const MiMoOutput> outputs = table.outputs();
    for (size_t i = 0; i < outputs.size(); ++i) {
        // The lowest index that is both live and validated.
        if (isLiveEndpoint(outputs[i]) && outputs[i].validated) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CarrierRule::choose(const OutputTable& table, uint64_t now) const {
    const std::span<const MiMoOutput> outputs = table.outputs();
    const auto count = static_cast<int32_t>(outputs.size());
    const int32_t first = lead(table);
    if (first < 0) return -1;
    const EndpointState& state = outputs[first].endpoint;
    // The lead carries while its ping is not overdue.
    if (!answerOverdue(state, now)) return first;
    // The lead leaves a ping unanswered: the first other validated path in
    // order that still answers and showed a sign of life since carries
    // until the lead answers again.
    for (int32_t i = 0; i < count; ++i) {
        const MiMoOutput& o = outputs[i];
        if (i != first && o.validated && isLiveEndpoint(o) && !answerOverdue(o.endpoint, now) &&
            o.endpoint.lastReceiveMs >= state.unansweredSinceMs) {
            return i;
        }
    }
    // Nothing answers: the path that carried last goes on carrying, rather
    // than one given up earlier.
    const int32_t last = lastCarrierIfLive(table);
    // Falls back to the lead when the last carrier is gone, not live or not validated.
    return last >= 0 ? last : first;
}

int32_t CarrierRule::askTargets(const OutputTable& table, uint64_t now, int32_t carrier,
                                bool (&targets)[kMiMoMaxOutputs]) const {
    const std::span<const MiMoOutput> outputs = table.outputs();
    const int32_t first = lead(table);
    // A lead that answers its pings is where the peer is.
    if (first >= 0 && !outputs[first].endpoint.awaitingAnswer) return 0;
    int32_t n = 0;
    auto target = [&](int32_t i) {
        // The carrier gets the record anyway, and entries already flagged are skipped, so n counts
        // only the flags set by this call.
        if (i == carrier || targets[i]) return;
        targets[i] = true;
        ++n;
    };
    if (first >= 0) target(first);
    for (int32_t i = 0; i < static_cast<int32_t>(outputs.size()); ++i) {
        const MiMoOutput& o = outputs[i];
        // A stranger qualifies when live and answering pings in time.
        if (!o.validated && isLiveEndpoint(o) && !answerOverdue(o.endpoint, now)) target(i);
    }
    return n;
}

int32_t CarrierRule::lastCarrierIfLive(const OutputTable& outputs) const {
    if (!m_carrierPath) return -1;
    // Found by its path, so a shift of indices in the table does not lose it.
    const int32_t last = outputs.find(*m_carrierPath);
    if (last < 0 || !isLiveEndpoint(outputs[last]) || !outputs[last].validated) return -1;
    return last;
}

void CarrierRule::note(const OutputTable& outputs, int32_t carrier) {
    std::optional<DatagramSource> path;
    if (carrier >= 0) {
        // With no carrier the path stays empty and is recorded as none.
        path = pathOf(outputs[carrier]);
        // An unvalidated carrier leaves the last validated path in place.
        if (outputs[carrier].validated) m_validatedCarrierPath = path;
    }
    // Logged only when the carrier's path changed since the last poll.
    if (samePath(path, m_carrierPath)) return;
    m_carrierPath = path;
    if (carrier >= 0) describeOutput("Carrier", outputs[carrier]);
}

int32_t CarrierRule::validatedCarrierIndex(const OutputTable& outputs) const {
    if (!m_validatedCarrierPath) return -1;
    const int32_t i = outputs.find(*m_validatedCarrierPath);
    // Besides being validated, it must still be an endpoint.
    if (i < 0 || !outputs[i].validated || outputs[i].type != MiMoType::Endpoint) return -1;
    return i;
}

void CarrierRule::noteRemoval(const OutputTable& outputs, const bool (&flags)[kMiMoMaxOutputs],
                              int32_t carrier) {
    // The one that carries now when it is validated (it may have taken over
    // since the last poll), else the one noted.
    int32_t kept = carrier >= 0 && outputs[carrier].validated ? carrier : validatedCarrierIndex(outputs);
    // Nothing is kept unless that path is among those flagged to go.
    if (kept < 0 || !flags[kept]) return;
    // A copy, so statsPath can still give its figures once the table has dropped it.
    m_goneValidatedCarrier = outputs[kept];
    m_validatedCarrierPath = pathOf(outputs[kept]);
}

const MiMoOutput* CarrierRule::statsPath(const OutputTable& outputs, int32_t carrier) const {
    if (carrier >= 0 && outputs[carrier].validated) return &outputs[carrier];
    if (const int32_t i = validatedCarrierIndex(outputs); i >= 0) return &outputs[i];
    if (m_goneValidatedCarrier) return &*m_goneValidatedCarrier;
    if (outputs.count() >= 1 && outputs[0].type == MiMoType::Endpoint && outputs[0].validated) {
        return &outputs[0];
    }
    return nullptr;
}

}  // namespace hv
