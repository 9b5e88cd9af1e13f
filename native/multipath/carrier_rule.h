// Which path carries the session's datagrams, where a record that asks the
// peer for an answer goes besides, and what the transport keeps of the
// paths that carried: the carrier of the last poll, which goes on carrying
// while nothing answers, and the last validated carrier, whose figures the
// statistics give. Network thread only.
//
// The lead is the first live validated path in the list's order; it carries
// unless a ping on it has gone unanswered for its bound. Then the first
// other validated path in order that is not overdue and showed a sign of
// life since that ping carries, until the lead answers again; while nothing
// answers, the carrier of the last poll goes on carrying. A stranger (a
// source from which no record was accepted) has shown at most that its
// address receives, not that the peer is there: it never carries. The peer
// may be behind it all the same (its NAT moved it, and so far it is known
// only by its pings), so while the lead is not answering, each record that
// asks the peer for an answer also goes to the lead and to every stranger
// that answers pings: only the peer can read it, and wherever it answers
// from is vouched for by its record. After kAskAfterQuietMs without a sign
// of life on the validated paths the transport asks the stream above for
// such a record.
#pragma once

#include <cstdint>
#include <optional>

#include "multipath/mimo_types.h"
#include "multipath/output_table.h"

namespace hv {

class CarrierRule {
public:
    // Keep-alives go out every 2.5 s: the answer to one of them lost, the
    // next sign of life of an idle healthy path comes 5 s after the one
    // before, plus its round trip. A little more than that, so that one lost
    // answer never makes the peer be asked, and well under the 10 s after
    // which a silent path is dropped.
    static constexpr uint64_t kAskAfterQuietMs = 6000;

    // The path that carries now: a validated one; -1 for none.
    int32_t choose(const OutputTable& outputs, uint64_t nowMs) const;
    // Where a record that asks the peer for an answer goes besides the
    // carrier: nothing while the lead answers; else the lead and every
    // stranger that answers pings. Flags them in targets; how many.
    int32_t askTargets(const OutputTable& outputs, uint64_t nowMs, int32_t carrier,
                       bool (&targets)[kMiMoMaxOutputs]) const;
    // The carrier as of a poll, logged when it changed since the last one.
    void note(const OutputTable& outputs, int32_t carrier);

    // A validated path showed a sign of life.
    void noteValidatedLife(uint64_t nowMs) { m_validatedLifeMs = nowMs; }

    // True once per silence: the session is established and the validated
    // paths have shown no sign of life for kAskAfterQuietMs, so the peer is
    // to be asked for a record, which goes where askTargets says.
    bool takeProofWanted(bool established, uint64_t nowMs);
    // When takeProofWanted is next to answer true; nothing while it is not
    // to (not established, or asked already in this silence).
    std::optional<uint64_t> proofWantedAtMs(bool established) const;

    // The outputs flagged are about to go; carrier is the one that carries
    // now. The figures of the last validated carrier are kept when it goes.
    void noteRemoval(const OutputTable& outputs, const bool (&flags)[kMiMoMaxOutputs], int32_t carrier);
    // Whose figures the statistics give: the carrier when it is validated,
    // else the last validated path that carried (gone or not), else the
    // head of the list when it is a validated endpoint; nullptr for none.
    const MiMoOutput* statsPath(const OutputTable& outputs, int32_t carrier) const;

private:
    // The first live validated path in order; -1 for none.
    static int32_t lead(const OutputTable& outputs);
    // The carrier of the last poll while it is a live validated path; -1
    // otherwise.
    int32_t lastCarrierIfLive(const OutputTable& outputs) const;
    // The validated path that carried last, when it is still an endpoint.
    int32_t validatedCarrierIndex(const OutputTable& outputs) const;

    std::optional<DatagramSource> m_carrierPath;
    std::optional<DatagramSource> m_validatedCarrierPath;
    // The figures of the last validated carrier, once it is gone.
    std::optional<MiMoOutput> m_goneValidatedCarrier;
    uint64_t m_validatedLifeMs = 0;
    // The validated paths' last sign of life when the peer was last asked
    // for a record.
    std::optional<uint64_t> m_proofAskedAfterMs;
};

}  // namespace hv
