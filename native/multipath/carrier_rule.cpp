#include "multipath/carrier_rule.h"

#include "net/address.h"

namespace hv {

namespace {

bool samePath(const std::optional<DatagramSource>& a, const std::optional<DatagramSource>& b) {
    if (!a || !b) return !a && !b;
    return a->tunnel == b->tunnel && sameEndpoint(a->address, b->address);
}

}  // namespace

bool CarrierRule::strangerMayCarry(bool established, uint64_t nowMs) const {
    if (!established) return false;
    if (nowMs >= m_validatedLifeMs + kLastResortMs) return true;
    return m_dataUnansweredMs && *m_dataUnansweredMs > m_validatedLifeMs;
}

bool CarrierRule::takeProofWanted(bool established, uint64_t nowMs) {
    const std::optional<uint64_t> at = proofWantedAtMs(established);
    if (!at || nowMs < *at) return false;
    m_proofAskedAfterMs = m_validatedLifeMs;
    return true;
}

std::optional<uint64_t> CarrierRule::proofWantedAtMs(bool established) const {
    if (!established || m_proofAskedAfterMs == m_validatedLifeMs) return std::nullopt;
    return m_validatedLifeMs + kLastResortMs;
}

int32_t CarrierRule::choose(const OutputTable& table, bool established, uint64_t now) const {
    const std::span<const MiMoOutput> outputs = table.outputs();
    const auto count = static_cast<int32_t>(outputs.size());
    const bool strangerMay = strangerMayCarry(established, now);
    int32_t lead = 0;
    while (lead < count && !(isLiveEndpoint(outputs[lead]) && outputs[lead].validated)) ++lead;
    if (lead == count) {
        // No validated path lives: a stranger that answers may carry within
        // its allowance once that is the last resort (the peer's new address
        // behind a NAT may be known only from its pongs so far).
        if (!strangerMay) return -1;
        for (int32_t i = 0; i < count; ++i) {
            if (isLiveEndpoint(outputs[i]) && !answerOverdue(outputs[i].endpoint, now)) return i;
        }
        return lastCarrierIfLive(table, strangerMay);
    }
    const EndpointState& first = outputs[lead].endpoint;
    if (!answerOverdue(first, now)) return lead;
    // The lead leaves a ping unanswered: the first path in order that still
    // answers and showed a sign of life since carries until the lead answers
    // again, a validated one before a stranger.
    auto answersSince = [&](const MiMoOutput& o) {
        return isLiveEndpoint(o) && !answerOverdue(o.endpoint, now) &&
               o.endpoint.lastReceiveMs >= first.unansweredSinceMs;
    };
    for (int32_t i = 0; i < count; ++i) {
        if (i != lead && outputs[i].validated && answersSince(outputs[i])) return i;
    }
    if (strangerMay) {
        for (int32_t i = 0; i < count; ++i) {
            if (!outputs[i].validated && answersSince(outputs[i])) return i;
        }
    }
    // Nothing answers: the path that carried last goes on carrying, rather
    // than one given up earlier.
    const int32_t last = lastCarrierIfLive(table, strangerMay);
    return last >= 0 ? last : lead;
}

int32_t CarrierRule::lastCarrierIfLive(const OutputTable& outputs, bool strangerMay) const {
    if (!m_carrierPath) return -1;
    const int32_t last = outputs.find(*m_carrierPath);
    if (last < 0 || !isLiveEndpoint(outputs[last])) return -1;
    return outputs[last].validated || strangerMay ? last : -1;
}

void CarrierRule::note(const OutputTable& outputs, int32_t carrier) {
    std::optional<DatagramSource> path;
    if (carrier >= 0) {
        path = pathOf(outputs[carrier]);
        if (outputs[carrier].validated) m_validatedCarrierPath = path;
    }
    if (samePath(path, m_carrierPath)) return;
    m_carrierPath = path;
    if (carrier >= 0) describeOutput("Carrier", outputs[carrier]);
}

int32_t CarrierRule::validatedCarrierIndex(const OutputTable& outputs) const {
    if (!m_validatedCarrierPath) return -1;
    const int32_t i = outputs.find(*m_validatedCarrierPath);
    if (i < 0 || !outputs[i].validated || outputs[i].type != MiMoType::Endpoint) return -1;
    return i;
}

void CarrierRule::noteRemoval(const OutputTable& outputs, const bool (&flags)[kMiMoMaxOutputs],
                              int32_t carrier) {
    // The one that carries now when it is validated (it may have taken over
    // since the last poll), else the one noted.
    int32_t kept = carrier >= 0 && outputs[carrier].validated ? carrier : validatedCarrierIndex(outputs);
    if (kept < 0 || !flags[kept]) return;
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
