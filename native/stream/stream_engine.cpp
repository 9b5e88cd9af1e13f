#include "stream/stream_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/byte_reader.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/serial_arithmetic.h"
#include "stream/vt_mailbox.h"

namespace hv {

namespace {

constexpr size_t kRetainedInputCapacity = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- outbound

void OutboundStream::appendInput(std::span<const uint8_t> input) {
    if (input.empty()) return;
    if (m_unsentHead > 0 && m_unsentHead >= m_unsent.size() / 2) {
        m_unsent.erase(m_unsent.begin(), m_unsent.begin() + static_cast<long>(m_unsentHead));
        m_unsentHead = 0;
    }
    m_unsent.insert(m_unsent.end(), input.begin(), input.end());
}

OutboundStream::SentSegment* OutboundStream::liveSegment(const Transmission& transmission) {
    if (m_sent.empty()) return nullptr;
    const uint16_t index = static_cast<uint16_t>(transmission.seq - m_sent.front().segment.seq);
    if (index >= m_sent.size()) return nullptr;
    SentSegment& sent = m_sent[index];
    if (sent.acknowledged || sent.sentAt != transmission.at) return nullptr;
    return &sent;
}

void OutboundStream::dropStaleTransmissions() {
    while (!m_transmissions.empty() && liveSegment(m_transmissions.front()) == nullptr)
        m_transmissions.pop_front();
}

void OutboundStream::noteSent(SentSegment& sent, Deadline now) {
    sent.sentAt = now;
    m_transmissions.push_back(Transmission{sent.segment.seq, now});
}

Asks OutboundStream::appendDue(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit,
                               uint32_t resendMs) {
    const bool batchEmpty = messageCount == 0;
    const Deadline now = steadyNowNs();
    if (backoff() > 0) {
        if (!deadlinePassed(m_backedOffRoundAt)) return Asks::No;
        return appendBackedOffRound(batch, messageCount, limit, resendMs, now);
    }
    const int32_t before = messageCount;
    bool more = false;
    const bool timedOut =
        appendLost(batch, messageCount, limit, static_cast<int64_t>(resendMs) * 1000000, now, more);
    const bool resent = messageCount > before;
    if (timedOut) {
        // The peer has answered nothing for a whole time-out: what was lost
        // before goes in this round, else the oldest segments do.
        if (!resent) return appendBackedOffRound(batch, messageCount, limit, resendMs, now);
        startNextRound(resendMs, now);
        return Asks::Yes;
    }
    // New segments only once no resend is left over for a later batch.
    if (!more) appendNew(batch, messageCount, limit, batchEmpty && !resent, now);
    return Asks::No;
}

bool OutboundStream::appendLost(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, int64_t timeoutNs,
                                Deadline now, bool& more) {
    const bool batchEmpty = messageCount == 0;
    bool timedOut = false;
    ResendMessage message;
    // Segments whose time-out has passed, oldest sending first. A segment
    // sent again goes to the back with the new time, where it is not due.
    while (!m_transmissions.empty()) {
        const Transmission transmission = m_transmissions.front();
        SentSegment* sent = liveSegment(transmission);
        if (sent == nullptr) {
            m_transmissions.pop_front();
            continue;
        }
        if (!deadlinePassed(transmission.at + timeoutNs)) break;
        // Sent when the peer had last taken something, or after: nothing
        // has been acknowledged for its whole time-out.
        if (transmission.at >= m_progressAt) {
            timedOut = true;
            break;
        }
        if (!resendInto(message, batch, limit, batchEmpty, *sent, now)) {
            more = true;
            break;
        }
        m_transmissions.pop_front();
    }
    closeResends(message, batch, messageCount);
    return timedOut;
}

Asks OutboundStream::appendBackedOffRound(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit,
                                          uint32_t resendMs, Deadline now) {
    const bool batchEmpty = messageCount == 0;
    ResendMessage message;
    for (SentSegment& sent : m_sent) {
        if (sent.acknowledged) continue;
        if (!resendInto(message, batch, limit, batchEmpty, sent, now)) break;
    }
    // A batch already full leaves the round due for the next one.
    if (!closeResends(message, batch, messageCount)) return Asks::No;
    startNextRound(resendMs, now);
    return Asks::Yes;
}

bool OutboundStream::resendInto(ResendMessage& message, std::vector<uint8_t>& batch, size_t limit, bool batchEmpty,
                                SentSegment& sent, Deadline now) {
    const bool first = message.segments == 0;
    const size_t need = (first ? kCommandHeaderSize : 0) + kSegmentHeaderSize + sent.segment.len;
    if (need > roomLeft(batch, limit) && !(batchEmpty && first)) return false;
    if (first) message.header = openMessage(batch, CommandType::SynStream);
    appendSegment(batch, sent.segment);
    ++message.segments;
    noteSent(sent, now);
    return true;
}

bool OutboundStream::closeResends(const ResendMessage& message, std::vector<uint8_t>& batch, int32_t& messageCount) {
    if (message.segments == 0) return false;
    closeMessage(batch, message.header);
    ++messageCount;
    m_resent = true;
    return true;
}

void OutboundStream::appendNew(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit, bool takeOne,
                               Deadline now) {
    size_t header = 0;
    int segments = 0;
    while (unsentBytes() > 0 && m_sent.size() < kMaxInFlight) {
        const size_t overhead = (segments == 0 ? kCommandHeaderSize : 0) + kSegmentHeaderSize;
        const size_t room = roomLeft(batch, limit);
        size_t len = std::min({kMaxSegmentSize, unsentBytes(), room > overhead ? room - overhead : 0});
        if (len == 0) {
            if (!(takeOne && segments == 0)) break;
            len = std::min(kMaxSegmentSize, unsentBytes());
        }
        if (segments == 0) header = openMessage(batch, CommandType::SynStream);
        // The first data in flight after none: the peer has had no chance
        // to answer it yet.
        if (m_unackedCount == 0) m_progressAt = now;
        SentSegment sent;
        sent.segment.seq = m_nextSeq++;
        sent.segment.len = static_cast<uint8_t>(len);
        std::memcpy(sent.segment.data, m_unsent.data() + m_unsentHead, len);
        m_unsentHead += len;
        appendSegment(batch, sent.segment);
        m_sent.push_back(sent);
        noteSent(m_sent.back(), now);
        ++m_unackedCount;
        ++segments;
    }
    if (unsentBytes() == 0) {
        // A large paste does not keep its memory once it is cut.
        if (m_unsent.capacity() > kRetainedInputCapacity)
            std::vector<uint8_t>().swap(m_unsent);
        else
            m_unsent.clear();
        m_unsentHead = 0;
    }
    if (segments > 0) {
        closeMessage(batch, header);
        ++messageCount;
    }
}

void OutboundStream::receiveAcks(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    uint16_t seq = 0;
    bool progress = false;
    while (m_unackedCount > 0 && reader.readU16le(seq)) {
        const uint16_t index = static_cast<uint16_t>(seq - m_sent.front().segment.seq);
        if (index >= m_sent.size()) continue;
        SentSegment& sent = m_sent[index];
        if (sent.acknowledged) continue;
        sent.acknowledged = true;
        --m_unackedCount;
        progress = true;
    }
    while (!m_sent.empty() && m_sent.front().acknowledged) {
        if (m_sent.size() == 1) m_newestAcknowledged = m_sent.front().segment;
        m_sent.pop_front();
    }
    dropStaleTransmissions();
    if (progress) {
        // The peer is there: whatever is due goes out again at the usual
        // pace, and the time-outs count from now.
        m_progressAt = steadyNowNs();
        m_rounds.reset();
    }
}

bool OutboundStream::unansweredFor(uint32_t ms) const {
    return m_unackedCount > 0 && deadlinePassed(m_progressAt + static_cast<int64_t>(ms) * 1000000);
}

std::optional<Deadline> OutboundStream::nextResendAt(uint32_t resendMs) {
    dropStaleTransmissions();
    if (m_unackedCount == 0) return std::nullopt;
    if (backoff() > 0) return passedAt(m_backedOffRoundAt);
    if (m_transmissions.empty()) return std::nullopt;
    return passedAt(m_transmissions.front().at + static_cast<int64_t>(resendMs) * 1000000);
}

void OutboundStream::reset() {
    m_nextSeq = 0;
    m_unsent.clear();
    m_unsentHead = 0;
    m_sent.clear();
    m_unackedCount = 0;
    m_transmissions.clear();
    m_resent = false;
    m_progressAt = 0;
    m_rounds.reset();
    m_backedOffRoundAt = 0;
    m_newestAcknowledged = placeholderSegment();
}

// ----------------------------------------------------------------- inbound

bool InboundStream::receiveSegments(std::span<const uint8_t> payload, size_t room) {
    // The whole payload is read before any segment is taken: one that runs
    // past the end makes the payload unusable, and nothing of it counts.
    m_arrived.clear();
    ByteReader reader(payload);
    bool whole = true;
    while (!reader.empty()) {
        ArrivedSegment arrived;
        std::span<const uint8_t> bytes;
        if (!reader.readU16le(arrived.seq) || !reader.readU8(arrived.len) || !reader.readBytes(arrived.len, bytes)) {
            whole = false;
            break;
        }
        arrived.offset = static_cast<uint32_t>(bytes.data() - payload.data());
        m_arrived.push_back(arrived);
    }
    if (whole)
        for (const ArrivedSegment& arrived : m_arrived) take(arrived, payload, room);
    if (m_arrived.capacity() > kRetainedArrivals) std::vector<ArrivedSegment>().swap(m_arrived);
    return whole;
}

void InboundStream::take(const ArrivedSegment& arrived, std::span<const uint8_t> payload, size_t room) {
    const uint16_t seq = arrived.seq;
    if (seq16Newer(seq, m_lastDelivered)) {
        // Distance past lastDelivered orders pending, whatever the wrap.
        auto distance = [this](uint16_t s) { return static_cast<uint16_t>(s - m_lastDelivered); };
        auto place = std::lower_bound(
            m_pending.begin(), m_pending.end(), distance(seq),
            [&](const StreamSegment& segment, uint16_t d) { return distance(segment.seq) < d; });
        if (place == m_pending.end() || place->seq != seq) {
            if (distance(seq) > room) return;
            StreamSegment segment;
            segment.seq = seq;
            segment.len = arrived.len;
            if (arrived.len > 0) std::memcpy(segment.data, payload.data() + arrived.offset, arrived.len);
            m_pending.insert(place, segment);
        }
    }
    // New, old or repeated: the peer learns that it arrived.
    if (!m_ackQueued[seq]) {
        m_ackQueued[seq] = true;
        m_acks.push_back(seq);
    }
}

void InboundStream::deliver(VtDataSink* output, int32_t idx) {
    while (!m_pending.empty() && m_pending.front().seq == static_cast<uint16_t>(m_lastDelivered + 1)) {
        const StreamSegment& segment = m_pending.front();
        if (output != nullptr && segment.len > 0) output->postVtData(idx, std::span<const uint8_t>(segment.data, segment.len));
        m_lastDelivered = segment.seq;
        m_pending.pop_front();
    }
}

void InboundStream::appendAcks(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit) {
    if (m_acks.empty()) return;
    const size_t room = roomLeft(batch, limit);
    size_t count = room > kCommandHeaderSize ? (room - kCommandHeaderSize) / 2 : 0;
    if (count == 0 && messageCount == 0) count = 1;
    count = std::min(count, m_acks.size());
    if (count == 0) return;
    const size_t header = openMessage(batch, CommandType::SynStreamAck);
    for (size_t i = 0; i < count; ++i) {
        appendLe16(batch, m_acks[i]);
        m_ackQueued[m_acks[i]] = false;
    }
    closeMessage(batch, header);
    m_acks.erase(m_acks.begin(), m_acks.begin() + static_cast<long>(count));
    ++messageCount;
}

void InboundStream::reset() {
    m_lastDelivered = 0xFFFF;
    m_acks.clear();
    m_ackQueued.reset();
    m_pending.clear();
}

// ------------------------------------------------------------------ engine

StreamEngine::StreamEngine(VtDataSink* output, VtMailbox* mailbox, int32_t idx,
                           int32_t relayedRateMbps, int32_t directRateMbps)
    : m_output(output),
      m_mailbox(mailbox),
      m_idx(idx),
      m_relayedRateMbps(relayedRateMbps),
      m_directRateMbps(directRateMbps),
      m_sender(1, directRateMbps, 1, 1024) {}

void StreamEngine::reset() {
    m_slots.resetReassembly();
    m_sender.reset();
    m_outbound.reset();
    m_inbound.reset();
    m_command.reset();
    m_keepAlive.reset();
    // The completed handshake came from the peer: its time to answer
    // counts from here at the earliest.
    m_lastRecordAt = steadyNowNs();
    m_waitingSince.reset();
}

bool StreamEngine::tick(DatagramConnection& connection) {
    m_resendMs = std::max<uint32_t>(OutboundStream::kMinResendMs,
                                    static_cast<uint32_t>(std::max(connection.rtoMs(), 0)));
    // Relayed paths (udp_proxy, tls_tunnel) get the relayed maximum. The
    // rate does not rise while the peer takes nothing of what waits.
    const int32_t maximum = connection.origin() < 2 ? m_relayedRateMbps : m_directRateMbps;
    m_sender.pacer().update(maximum, connection.mtu(), connection.rttMs(), m_outbound.unansweredFor(m_resendMs));

    // Everything that has arrived, so that the thread can wait afterwards.
    m_readsLeft = false;
    for (int reads = 0;; ++reads) {
        if (reads == kMaxReadsPerTick) {
            m_readsLeft = true;
            break;
        }
        int32_t length = static_cast<int32_t>(sizeof m_readBuffer);
        const IoResult readResult = connection.read(m_readBuffer, length);
        if (isFatal(readResult)) return failWith(readResult);
        if (readResult != IoResult::Ok) break;
        m_lastRecordAt = steadyNowNs();
        if (length > 0) {
            receive(std::span<const uint8_t>(m_readBuffer, std::min(static_cast<size_t>(length), sizeof m_readBuffer)));
            // At once, so that the sink's backlog counts it before the next
            // datagram's segments are taken or refused.
            m_inbound.deliver(m_output, m_idx);
        }
    }

    // The transport's paths vouched for have gone quiet: the peer is asked
    // at once, through whatever carries now.
    if (connection.peerProofWanted()) m_keepAlive.askNow();
    drainMailbox();

    // A message is built whenever none is in progress; its datagrams leave
    // as the pacer lets them, as many as it lets go now.
    for (int sends = 0; sends < kMaxSendsPerTick; ++sends) {
        if (!m_sender.inProgress()) {
            buildBatch(connection.payloadMtu());
            if (!m_sender.inProgress()) break;
        }
        if (!m_sender.attemptDue()) break;
        const IoResult sendResult = m_sender.send(connection);
        if (isFatal(sendResult)) return failWith(sendResult);
        if (sendResult != IoResult::Ok) break;
    }
    // The path under the session is asked to prove itself: data going
    // unanswered is often the first sign that it has failed.
    const bool resent = m_outbound.takeResent();
    if (m_keepAlive.takeResent() || resent) connection.dataUnanswered();
    if (peerTimedOut()) return failWith(IoResult::TimedOut);
    return true;
}

bool StreamEngine::peerTimedOut() {
    const bool data = m_outbound.unacknowledged() > 0 || m_command.pending();
    if (!data && !m_keepAlive.outstanding()) {
        m_waitingSince.reset();
        return false;
    }
    if (!m_waitingSince) m_waitingSince = steadyNowNs();
    const std::optional<Deadline> deadline = unansweredDeadline();
    if (!deadline || !deadlinePassed(*deadline)) return false;
    const auto silentMs =
        static_cast<unsigned>((steadyNowNs() - std::max(m_lastRecordAt, *m_waitingSince)) / 1000000);
    if (data) {
        logMessage("Peer timed out: no record for %u ms while data waited for acknowledgement (segments: %zu%s)",
                   silentMs, m_outbound.unacknowledged(), m_command.pending() ? ", the window size" : "");
    } else {
        logMessage("Peer timed out: no record for %u ms while the keep-alive waited for acknowledgement", silentMs);
    }
    return true;
}

std::optional<Deadline> StreamEngine::unansweredDeadline() const {
    if (!m_waitingSince) return std::nullopt;
    return std::max(m_lastRecordAt, *m_waitingSince) + static_cast<int64_t>(kUnansweredLimitMs) * 1000000;
}

std::optional<Deadline> StreamEngine::nextDeadline() {
    if (m_readsLeft) return steadyNowNs();
    // While a message is in progress nothing else can be built: only its
    // next datagram counts.
    if (m_sender.inProgress()) return m_sender.nextAttemptAt();
    // Acknowledgements or new input wait with no message under way (one
    // was given up when the path refused its datagram): the next tick
    // builds them. Nothing else would wake the thread for them.
    if (m_inbound.waitingAcks() > 0 || m_outbound.canSendNew()) return steadyNowNs();
    std::optional<Deadline> next = m_outbound.nextResendAt(m_resendMs);
    const std::optional<Deadline> unanswered = unansweredDeadline();
    const std::optional<Deadline> keepAlive =
        nothingWaits() ? std::optional<Deadline>(m_keepAlive.nextAt(m_lastRecordAt)) : std::nullopt;
    for (const std::optional<Deadline> other :
         {m_command.dueAt(), unanswered ? std::optional<Deadline>(passedAt(*unanswered)) : std::nullopt, keepAlive}) {
        if (other) next = next ? std::min(*next, *other) : *other;
    }
    return next;
}

void StreamEngine::receive(std::span<const uint8_t> datagram) {
    const std::optional<ReassembledMessage> message = m_slots.reassemble(datagram);
    if (!message) return;
    if (message->header.command == static_cast<uint8_t>(CommandType::Batch))
        walkBatch(message->payload);
    else
        handleMessage(message->header.command, message->payload);
    m_slots.releaseFinished();
}

void StreamEngine::walkBatch(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    while (!reader.empty()) {
        // A sub-message that would run past the batch ends the walk: nothing
        // behind it can be told apart any more.
        const std::optional<CommandHeader> sub = readCommandHeader(reader);
        std::span<const uint8_t> subPayload;
        if (!sub || !reader.readBytes(sub->payloadSize, subPayload)) {
            logMessage("Malformed Batch");
            return;
        }
        handleMessage(sub->command, subPayload);
    }
}

void StreamEngine::handleMessage(uint8_t type, std::span<const uint8_t> payload) {
    switch (static_cast<CommandType>(type)) {
    case CommandType::SynAck:
        if (payload.size() % 2 != 0) {
            logMessage("Malformed SynAck");
            return;
        }
        CommandChannel::receiveSynAck(&m_command, 1, payload);
        return;
    case CommandType::SynStream:
        // While the caller's backlog is full, new segments are left to the
        // peer's resending: taking them would only move the backlog here.
        if (!m_inbound.receiveSegments(payload, m_output == nullptr ? SIZE_MAX : m_output->vtDataRoom(m_idx)))
            logMessage("Malformed Syn Stream");
        return;
    case CommandType::SynStreamAck:
        if (payload.size() % 2 != 0) {
            logMessage("Malformed SynStreamAck");
            return;
        }
        m_outbound.receiveAcks(payload);
        m_keepAlive.receiveAcks(payload);
        return;
    default:
        // A Syn from the peer and a Batch inside a Batch included.
        logMessage("Malformed header");
        return;
    }
}

void StreamEngine::drainMailbox() {
    if (m_mailbox == nullptr) return;
    m_mailbox->take([this](const std::optional<WindowSize>& size, std::span<const uint8_t> input) {
        if (size) {
            uint8_t command[4];
            storeLe16(command, static_cast<uint16_t>(size->cols));
            storeLe16(command + 2, static_cast<uint16_t>(size->rows));
            m_command.queue(command);
        }
        m_outbound.appendInput(input);
    });
}

void StreamEngine::buildBatch(uint32_t payloadMtu) {
    // Everything built here fits one datagram: its header, then the batch
    // buffer with its reserved Batch header and the messages.
    const uint32_t mtu = std::min<uint32_t>(payloadMtu, kDatagramBufferSize);
    const size_t limit = mtu > kDatagramHeaderSize ? mtu - kDatagramHeaderSize : 0;

    m_sender.beginBatch();
    std::vector<uint8_t>& batch = m_sender.batch();
    int32_t count = 0;
    // A window size sent again has gone unanswered: it asks, as a round of
    // the stream's resends and the keep-alive do.
    bool asks = m_command.due() && m_command.unansweredSends() > 0;
    CommandChannel::send(&m_command, 1, batch, count);
    m_inbound.appendAcks(batch, count, limit);
    asks = m_outbound.appendDue(batch, count, limit, m_resendMs) == Asks::Yes || asks;
    asks = appendKeepAlive(batch, count, limit) == Asks::Yes || asks;
    m_sender.finishBatch(count, asks ? Asks::Yes : Asks::No);
}

Asks StreamEngine::appendKeepAlive(std::vector<uint8_t>& batch, int32_t& messageCount, size_t limit) {
    if (!nothingWaits()) {
        m_keepAlive.standDown();
        return Asks::No;
    }
    // Nothing else waits, so little else is in the batch; a batch that
    // still has no room leaves the probe to the next one.
    const StreamSegment& newest = m_outbound.newestAcknowledged();
    const size_t need = kCommandHeaderSize + kSegmentHeaderSize + newest.len;
    if (messageCount > 0 && need > roomLeft(batch, limit)) return Asks::No;
    const StreamSegment* probe = m_keepAlive.takeDue(newest, m_lastRecordAt, m_resendMs);
    if (probe == nullptr) return Asks::No;
    const size_t header = openMessage(batch, CommandType::SynStream);
    appendSegment(batch, *probe);
    closeMessage(batch, header);
    ++messageCount;
    return Asks::Yes;
}

}  // namespace hv
