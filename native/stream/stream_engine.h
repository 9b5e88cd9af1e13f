// The stream engine carries one virtual terminal over the session's
// established DTLS connection: a reliable, ordered byte stream in each
// direction (terminal input out, terminal output in), the window size over a
// reliable command channel, and everything due in one pass sent together as
// one Batch message. The session's network thread owns the engine and calls
// tick once per pass of its loop.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/clock.h"
#include "net/datagram_connection.h"
#include "stream/command_channel.h"
#include "stream/datagram_marshaller.h"
#include "stream/datagram_sender.h"
#include "stream/vt_data_sink.h"

namespace hv {

class VtMailbox;

constexpr size_t kMaxSegmentSize = 255;
// [u16 seq][u8 length] in front of every segment's bytes.
constexpr size_t kSegmentHeaderSize = 3;

struct StreamSegment {
    uint16_t seq = 0;
    uint8_t len = 0;
    uint8_t data[kMaxSegmentSize] = {};
};

// The library's sending side of the byte stream.
//
// Every message it builds fits one datagram, so a lost datagram costs only
// the segments it carried. Segments that wait for their acknowledgement are
// sent again, all of them, once 100 ms have passed since the stream last
// sent anything; such a resend pass may take several datagrams, one per
// batch as the pacer allows, and new segments follow once it is through.
class OutboundStream {
public:
    static constexpr uint32_t kResendIntervalMs = 100;
    // At most this many sequence numbers lie between the oldest
    // unacknowledged segment and the next new one: well inside the half of
    // the sequence space that the peer counts as ahead of what it has.
    static constexpr size_t kMaxInFlight = 16384;

    OutboundStream();

    void appendInput(std::span<const uint8_t> input);
    // Appends the SynStream messages that are due, resent segments first,
    // while batch stays within limit bytes. When messageCount is 0 on entry
    // at least one segment is taken, so a tiny limit cannot stall the stream.
    void appendDue(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit);
    // A SynStreamAck payload, already checked for an even length.
    void receiveAcks(std::span<const uint8_t> payload);
    void reset();

    uint16_t nextSeq() const { return m_nextSeq; }
    size_t unacknowledged() const { return m_unackedCount; }
    size_t unsentBytes() const { return m_unsent.size() - m_unsentHead; }

private:
    struct SentSegment {
        StreamSegment segment;
        bool acknowledged = false;
    };

    uint16_t m_nextSeq = 0;
    // Input not yet cut into segments.
    std::vector<uint8_t> m_unsent;
    size_t m_unsentHead = 0;
    // Segments sent at least once, in sending order; their sequence numbers
    // run on without a gap from the front's. Acknowledged ones stay in place
    // until everything before them is acknowledged too.
    std::deque<SentSegment> m_sent;
    size_t m_unackedCount = 0;
    Deadline m_resendDeadline;
    // A resend pass covers the sequence numbers [m_passNext, m_passEnd).
    bool m_passActive = false;
    uint16_t m_passNext = 0;
    uint16_t m_passEnd = 0;
};

// The library's receiving side of the byte stream.
class InboundStream {
public:
    // Takes the segments of a SynStream payload. False, with nothing taken,
    // when a segment's header or bytes would run past the payload.
    bool receiveSegments(std::span<const uint8_t> payload);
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

    void take(const ArrivedSegment& arrived, std::span<const uint8_t> payload);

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
    // the framing and the reassembly start afresh. The pacer's rate, the
    // resend timer and the mailbox are left alone.
    void reset();
    // One pass: receive at most one record, act on it, take the mailbox,
    // deliver terminal output, and send at most one datagram. False when the
    // connection has failed.
    bool tick(DatagramConnection& connection);
    int32_t closeReason() const { return m_closeReason; }

    const OutboundStream& outbound() const { return m_outbound; }
    const InboundStream& inbound() const { return m_inbound; }
    const CommandChannel& command() const { return m_command; }
    DatagramSender& sender() { return m_sender; }

private:
    static constexpr uint8_t kWindowSizeChannel = 0;

    void receive(std::span<const uint8_t> datagram);
    void handleMessage(uint8_t type, std::span<const uint8_t> payload);
    void walkBatch(std::span<const uint8_t> payload);
    void drainMailbox();
    void buildBatch(uint32_t payloadMtu);

    VtDataSink* m_output;
    VtMailbox* m_mailbox;
    int32_t m_idx;
    int32_t m_closeReason = 0;
    ReassemblySlots m_slots;
    int32_t m_relayedRateMbps;
    int32_t m_directRateMbps;
    DatagramSender m_sender;
    OutboundStream m_outbound;
    InboundStream m_inbound;
    CommandChannel m_command{kWindowSizeChannel};
    uint8_t m_readBuffer[kDatagramBufferSize] = {};
};

// Unit tests replace the 1 ms sleep of an idle tick; nullptr restores it.
using IdleSleep = void (*)();
void setIdleSleepForTesting(IdleSleep sleep);

}  // namespace hv
