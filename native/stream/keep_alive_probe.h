// How an idle session proves its peer. A ping that is answered shows only
// that an address receives: anything that speaks the probe format can answer
// it. While neither side has anything to say, only a record that the peer
// must answer with its keys shows the peer itself, as TCP's keep-alive and
// QUIC's PING do. So once no record has come for kIdleMs and nothing of this
// side's waits for an acknowledgement, the stream sends again the newest
// segment the peer has, numbered one before the next new segment and with
// that segment's own bytes; before any input, a one-byte segment numbered
// 0xFFFF, which the peer's receiver takes as old. The peer acknowledges a
// repeated segment, or one at or before the last it delivered, and delivers
// nothing of it: the terminal sees nothing, and no new byte ever goes out.
//
// The probe waits for its acknowledgement as data does: it goes out again in
// the rounds of resend_backoff.h, and a peer that answers none ends the
// session at the stream's bound whatever answers its pings. It goes at once
// when asked (the paths vouched for have gone quiet, and the peer may have
// moved: its answer from a new address vouches for that address). While
// data waits for an acknowledgement there is no probe: the data asks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/clock.h"
#include "stream/resend_backoff.h"
#include "stream/stream_messages.h"

namespace hv {

class KeepAliveProbe {
public:
    // No record from the peer for this long, with nothing waiting: the
    // peer is asked. Well within the time a session whose peer is gone
    // should take to end (this and the stream's bound), and a probe and its
    // answer each ten seconds cost an idle session next to nothing.
    static constexpr uint32_t kIdleMs = 10000;

    // The probe goes with the next batch, or its next round at once.
    void askNow() { m_askedNow = true; }
    // Data of this side's waits for an acknowledgement: it asks the peer
    // in the probe's place, and a probe under way is forgotten.
    void standDown();
    // With nothing of this side's waiting: the segment to send in this
    // batch when the probe is due (idle since lastRecordAt, asked, or a
    // round of the probe under way), else nullptr. newest is the newest
    // segment the peer has; a probe under way keeps the one it began with.
    const StreamSegment* takeDue(const StreamSegment& newest, Deadline lastRecordAt, uint32_t resendMs);
    // A SynStreamAck payload, already checked for an even length: an
    // acknowledgement of the probe's segment answers it.
    void receiveAcks(std::span<const uint8_t> payload);
    // Sent and not yet acknowledged.
    bool outstanding() const { return m_outstanding; }
    // Keep-alives sent since the engine began, rounds included.
    uint64_t sendings() const { return m_sendings; }
    // True once after a round of the probe went out again: the peer left it
    // unanswered for a retransmission time-out.
    bool takeResent() { return std::exchange(m_resent, false); }
    // With nothing of this side's waiting: when the probe is next due.
    Deadline nextAt(Deadline lastRecordAt) const;
    void reset();

private:
    bool m_outstanding = false;
    bool m_askedNow = false;
    bool m_resent = false;
    uint64_t m_sendings = 0;
    StreamSegment m_segment;  // what the probe under way carries
    Deadline m_sentAt = 0;    // its first sending
    Deadline m_nextAt = 0;    // its next round
    ResendRounds m_rounds;
};

}  // namespace hv
