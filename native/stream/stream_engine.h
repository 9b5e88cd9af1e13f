// The stream engine carries one virtual terminal over the session's
// established DTLS connection: a reliable, ordered byte stream in each
// direction (terminal input out, terminal output in), the window size over a
// reliable command channel, and everything due in one pass sent together as
// one Batch message; an idle session asks its peer for a record now and then
// (keep_alive_probe.h). The session's network thread owns the engine and
// calls tick once per pass of its loop.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/datagram_connection.h"
#include "net/io_result.h"
#include "stream/command_channel.h"
#include "stream/datagram_marshaller.h"
#include "stream/datagram_sender.h"
#include "stream/keep_alive_probe.h"
#include "stream/resend_backoff.h"
#include "stream/stream_messages.h"
#include "stream/vt_data_sink.h"

namespace hv {

class VtMailbox;

// The library's sending side of the byte stream.
//
// Every message it builds fits one datagram, so a lost datagram costs only
// the segments it carried. Each segment waits for its acknowledgement on a
// timer of its own: it is due again once the path's retransmission time-out
// has passed since it last went out, whatever was sent after it. Due
// segments go first, in the order they last went out, one batch after
// another as the pacer allows; new segments follow once none is left due.
//
// A segment whose time-out passes with nothing acknowledged since it went
// out tells more than a loss: the peer has answered nothing for a whole
// time-out. The stream then backs off, as TCP does on its retransmission
// timer: it stops sending new segments and resends, once per round, only
// what one datagram holds of the oldest unacknowledged ones, in the rounds
// of resend_backoff.h. An acknowledgement of anything not acknowledged
// before ends it, and everything due goes out at once.
class OutboundStream {
public:
    // A segment is never sent again sooner than this after its last sending.
    static constexpr uint32_t kMinResendMs = 100;
    // At most this many sequence numbers lie between the oldest
    // unacknowledged segment and the next new one: well inside the half of
    // the sequence space that the peer counts as ahead of what it has.
    static constexpr size_t kMaxInFlight = 16384;

    void appendInput(std::span<const uint8_t> input);
    // Appends the SynStream messages that are due, resent segments first,
    // while batch stays within limit bytes; a segment is due again resendMs
    // after its last sending, and while backed off the oldest ones are due
    // once the backed-off wait has passed. When messageCount is 0 on entry
    // at least one segment is taken, so a tiny limit cannot stall the
    // stream. Asks::Yes when a round of resends to a silent peer went into
    // the batch: its answer is wanted from wherever the peer is.
    Asks appendDue(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, uint32_t resendMs);
    // A SynStreamAck payload, already checked for an even length.
    void receiveAcks(std::span<const uint8_t> payload);
    void reset();
    // True once after appendDue sent a segment again: the peer left it
    // unacknowledged for a retransmission time-out.
    bool takeResent() { return std::exchange(m_resent, false); }
    // When the next resend falls due with that time-out; nothing while no
    // segment waits.
    std::optional<Deadline> nextResendAt(uint32_t resendMs);

    uint16_t nextSeq() const { return m_nextSeq; }
    size_t unacknowledged() const { return m_unackedCount; }
    size_t unsentBytes() const { return m_unsent.size() - m_unsentHead; }
    // Resend rounds in a row that brought no acknowledgement; 0 while the
    // stream is not backed off.
    uint32_t backoff() const { return m_rounds.count(); }
    // The newest segment the peer has, once nothing waits for its
    // acknowledgement: the one numbered just before the next new segment.
    // Before any, a one-byte segment numbered 0xFFFF, which the peer's
    // receiver counts as delivered already.
    const StreamSegment& newestAcknowledged() const { return m_newestAcknowledged; }
    // Segments wait, and the peer has acknowledged none of them for longer
    // than ms since it last acknowledged anything (or since the first of
    // them went out, when that was later).
    bool unansweredFor(uint32_t ms) const;
    // New input waits and the window has room for it, and the stream is not
    // backed off.
    bool canSendNew() const { return backoff() == 0 && unsentBytes() > 0 && m_sent.size() < kMaxInFlight; }

private:
    struct SentSegment {
        StreamSegment segment;
        bool acknowledged = false;
        Deadline sentAt = 0;  // its last sending
    };
    // One sending of a segment. The list is in sending order, so the
    // earliest due segment is always at its front; an entry whose segment
    // was acknowledged or sent again since is stale and skipped.
    struct Transmission {
        uint16_t seq = 0;
        Deadline at = 0;
    };

    SentSegment* liveSegment(const Transmission& transmission);
    void dropStaleTransmissions();
    void noteSent(SentSegment& sent, Deadline now);
    // Appends segments whose time-out has passed, sent before the peer last
    // acknowledged anything; more tells that such segments are left for a
    // later batch. True when one sent since is due, which is a time-out of
    // the whole stream.
    bool appendLost(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, int64_t timeoutNs,
                    Deadline now, bool& more);
    // One round while backed off: the oldest unacknowledged segments that
    // fit one message; then the next round is due after the backed-off
    // wait. Nothing when the batch has no room left for them. Asks::Yes
    // when the round went into the batch.
    Asks appendBackedOffRound(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, uint32_t resendMs,
                              Deadline now);
    // Counts one more round without an acknowledgement and sets when the
    // next is due.
    void startNextRound(uint32_t resendMs, Deadline now) {
        m_backedOffRoundAt = m_rounds.next(resendMs, m_progressAt, now);
    }
    // A SynStream message of segments sent again, under way in a batch.
    struct ResendMessage {
        size_t header = 0;  // where its header is in the batch
        int segments = 0;
    };
    // Sends sent again in message, opening it with its first segment; false,
    // with nothing appended, when the batch has no room for it (the first
    // segment of a batch that was empty always goes).
    bool resendInto(ResendMessage& message, std::vector<uint8_t>& batch, size_t limit, bool batchEmpty,
                    SentSegment& sent, Deadline now);
    // Closes message when it holds a segment, which counts as a resend;
    // true then.
    bool closeResends(const ResendMessage& message, std::vector<uint8_t>& batch, int32_t& messageCount);
    void appendNew(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, bool takeOne, Deadline now);

    uint16_t m_nextSeq = 0;
    // Input not yet cut into segments.
    std::vector<uint8_t> m_unsent;
    size_t m_unsentHead = 0;
    // Segments sent at least once, in sequence order; their sequence numbers
    // run on without a gap from the front's. Acknowledged ones stay in place
    // until everything before them is acknowledged too.
    std::deque<SentSegment> m_sent;
    size_t m_unackedCount = 0;
    std::deque<Transmission> m_transmissions;
    bool m_resent = false;
    // The peer's last sign of taking data: an acknowledgement of a segment
    // not acknowledged before, or the first sending after nothing waited.
    Deadline m_progressAt = 0;
    ResendRounds m_rounds;  // while backed off
    Deadline m_backedOffRoundAt = 0;  // while backed off: when the next round is due
    StreamSegment m_newestAcknowledged = placeholderSegment();

    static StreamSegment placeholderSegment() {
        StreamSegment segment;
        segment.seq = 0xFFFF;
        segment.len = 1;
        return segment;
    }
};

// The library's receiving side of the byte stream.
class InboundStream {
public:
    // Takes the segments of a SynStream payload. False, with nothing taken,
    // when a segment's header or bytes would run past the payload. A segment
    // that is not held yet is kept only when it lies within room after
    // lastDelivered, room being the number of segments the output takes
    // now: it reaches the output together with every segment before it, so
    // one beyond would take it past its bound. Such a segment is neither
    // kept nor acknowledged: the peer sends it again later. What was
    // delivered or is held already is acknowledged again either way.
    bool receiveSegments(std::span<const uint8_t> payload, size_t room);
    // Posts the segments that follow lastDelivered without a gap.
    void deliver(VtDataSink* output, int32_t idx);
    // Appends one SynStreamAck with as many of the waiting sequence numbers
    // as fit within limit (at least one when messageCount is 0 on entry).
    void appendAcks(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit);
    void reset();

    uint16_t lastDelivered() const { return m_lastDelivered; }
    size_t pendingCount() const { return m_pending.size(); }
    size_t waitingAcks() const { return m_acks.size(); }

private:
    // A segment read from the payload being received: 8 bytes for at least
    // 3 bytes of payload.
    struct ArrivedSegment {
        uint32_t offset = 0;  // of its bytes in the payload
        uint16_t seq = 0;
        uint8_t len = 0;
    };
    // Arrivals kept between payloads for their memory; a larger list is let
    // go once its payload has been taken.
    static constexpr size_t kRetainedArrivals = 1024;

    void take(const ArrivedSegment& arrived, std::span<const uint8_t> payload, size_t room);

    uint16_t m_lastDelivered = 0xFFFF;
    std::vector<uint16_t> m_acks;          // in order of arrival, each once
    std::bitset<65536> m_ackQueued;        // membership of m_acks
    std::deque<StreamSegment> m_pending;   // newer than lastDelivered, in serial order
    std::vector<ArrivedSegment> m_arrived;  // of the payload being received
};

class StreamEngine {
public:
    StreamEngine(VtDataSink* output, VtMailbox* mailbox, int32_t idx,
                 int32_t relayedRateMbps, int32_t directRateMbps);
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // A DTLS session became established: both streams, the command channel,
    // the framing and the reassembly start afresh. The pacer's rate and the
    // mailbox are left alone.
    void reset();
    // One pass: receive every record waiting (up to a bound) and act on
    // each, take the mailbox, deliver terminal output, and send what the
    // pacer lets go now. Never waits. False when the connection has failed.
    bool tick(DatagramConnection& connection);
    // After a tick: when the engine needs its next tick without anything
    // arriving (the pacer's next slot, a held datagram's end of grace, a
    // segment's, the window size's or the keep-alive's resend, the end of
    // the peer's time to answer, the next keep-alive of an idle session, at
    // once when records were left unread or acknowledgements or new input
    // wait with no message under way).
    std::optional<Deadline> nextDeadline();
    // The connection's fatal result that made a tick answer false, or
    // TimedOut when the peer let its time to answer pass; Ok before that.
    IoResult failure() const { return m_failure; }
    // Since when what this side sent has waited for the peer's
    // acknowledgement (stream segments, the window size or the keep-alive);
    // nothing while none waits.
    std::optional<Deadline> waitingSince() const { return m_waitingSince; }

    const OutboundStream& outbound() const { return m_outbound; }
    const InboundStream& inbound() const { return m_inbound; }
    const CommandChannel& command() const { return m_command; }
    const KeepAliveProbe& keepAlive() const { return m_keepAlive; }
    DatagramSender& sender() { return m_sender; }

    // How long the peer may go without a single record while data this
    // side sent, or the keep-alive, waits for its acknowledgement; then the
    // tick fails as timed out. Any record restarts it (output, an
    // acknowledgement, even of nothing new), so a peer whose program reads
    // slowly keeps its session by whatever it sends; an address that merely
    // answers pings cannot.
    // It is the limit the DTLS layer gives a peer that stops answering its
    // retransmissions, and one and a half times the time in which a
    // session whose paths all fell silent ends.
    static constexpr uint32_t kUnansweredLimitMs = 30000;

private:
    static constexpr uint8_t kWindowSizeChannel = 0;
    // Records read, and datagrams sent, in one tick at most, so that a flood
    // in one direction cannot hold up the other.
    static constexpr int kMaxReadsPerTick = 64;
    static constexpr int kMaxSendsPerTick = 64;

    bool failWith(IoResult result) {
        m_failure = result;
        return false;
    }
    void receive(std::span<const uint8_t> datagram);
    void handleMessage(uint8_t type, std::span<const uint8_t> payload);
    void walkBatch(std::span<const uint8_t> payload);
    void drainMailbox();
    void buildBatch(uint32_t payloadMtu);
    // Nothing of this side's waits to be sent or acknowledged: the
    // keep-alive asks the peer when it is due.
    bool nothingWaits() const {
        return m_outbound.unacknowledged() == 0 && m_outbound.unsentBytes() == 0 && !m_command.pending();
    }
    // Appends the keep-alive when it is due and nothing else waits;
    // Asks::Yes when it went into the batch.
    Asks appendKeepAlive(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit);
    // Notes whether data waits for the peer's acknowledgement; true once
    // the peer has let its time to answer pass.
    bool peerTimedOut();
    // When the peer's time to answer ends; nothing while no data waits.
    std::optional<Deadline> unansweredDeadline() const;

    VtDataSink* m_output;
    VtMailbox* m_mailbox;
    int32_t m_idx;
    IoResult m_failure = IoResult::Ok;
    ReassemblySlots m_slots;
    int32_t m_relayedRateMbps;
    int32_t m_directRateMbps;
    DatagramSender m_sender;
    OutboundStream m_outbound;
    InboundStream m_inbound;
    CommandChannel m_command{kWindowSizeChannel};
    KeepAliveProbe m_keepAlive;
    uint32_t m_resendMs = OutboundStream::kMinResendMs;
    bool m_readsLeft = false;  // the last tick stopped reading at its bound
    Deadline m_lastRecordAt = 0;  // or when the session was established
    std::optional<Deadline> m_waitingSince;
    uint8_t m_readBuffer[kDatagramBufferSize] = {};
};

}  // namespace hv
