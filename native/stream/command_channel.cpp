/*
 * Keeps one outstanding command per channel, framed as a Syn message: type, little-endian length,
 * channel, sequence and payload. The message is resent on a backed-off timer until a SynAck
 * carrying its channel and current sequence clears its deadline. send gathers every due channel's
 * message into a shared batch. CommandAckEntry is the receiving side: note records each Syn's
 * channel and sequence and reports whether it is old, and build packs all pending acknowledgements
 * into one SynAck.
 */
#include "stream/command_channel.h"

#include "base/byte_reader.h"
#include "base/little_endian.h"
#include "base/serial_arithmetic.h"
#include "stream/datagram_marshaller.h"

namespace hv {

namespace {

Deadline inMs(uint32_t ms) {
    Deadline deadline = 0;
    deadlineIn(deadline, ms);
    return deadline;
}

}  // namespace

CommandChannel::CommandChannel(uint8_t channel) {
    // The sequence byte starts at 255, and each later queue writes one more than the current
    // sequence into it.
    m_message = {static_cast<uint8_t>(CommandType::Syn), 0, 0, 0, 0, channel, 255};
}

void CommandChannel::queue(std::span<const uint8_t> bytes) {
    const uint8_t nextSeq = static_cast<uint8_t>(seq() + 1);
    m_message.resize(kSynHeadSize);
    // Cutting back to the head drops the previous payload, so only the newest command is
    // outstanding. The length counts the channel and sequence bytes as well, hence the + 2.
    storeLe32(m_message.data() + 1, static_cast<uint32_t>(bytes.size() + 2));
    m_message[6] = nextSeq;
    m_message.insert(m_message.end(), bytes.begin(), bytes.end());
    m_unansweredSends = 0;
    // An empty command leaves nothing pending; any other command is due at once.
    if (!bytes.empty())
        m_resendDeadline = steadyNowNs();
    else
        m_resendDeadline.reset();
}

// The caller's first two bytes are overwritten with channel and sequence, and spans shorter than
// that are ignored. Unlike queue, the command is not due at once but after kResendIntervalMs,
// unless sendNow is called.
void CommandChannel::queueWithHead(std::span<uint8_t> command) {
    if (command.size() < 2) return;
    const uint8_t ch = channel();
    const uint8_t nextSeq = static_cast<uint8_t>(seq() + 1);
    command[0] = ch;
    command[1] = nextSeq;
    m_message.resize(kCommandHeaderSize);
    m_message[0] = static_cast<uint8_t>(CommandType::Syn);
    storeLe32(m_message.data() + 1, static_cast<uint32_t>(command.size()));
    m_message.insert(m_message.end(), command.begin(), command.end());
    m_unansweredSends = 0;
    m_resendDeadline = inMs(kResendIntervalMs);
}

void CommandChannel::sendNow() {
    if (!empty()) m_resendDeadline = steadyNowNs();
}

bool CommandChannel::empty() const { return m_message.size() <= kSynHeadSize; }

bool CommandChannel::acknowledged() const { return !empty() && !pending(); }

// A command queued "due at once" carries the time of queueing as its
// deadline, so it is due from that very moment.
bool CommandChannel::due() const { return pending() && *m_resendDeadline <= steadyNowNs(); }

bool CommandChannel::dueAndRearm() {
    if (!due()) return false;
    m_resendDeadline = inMs(kResendIntervalMs);
    return true;
}

void CommandChannel::reset() {
    const uint8_t ch = channel();
    m_message = {static_cast<uint8_t>(CommandType::Syn), 0, 0, 0, 0, ch, 255};
    m_resendDeadline.reset();
    m_unansweredSends = 0;
}

void CommandChannel::send(CommandChannel* channels, int32_t count, std::vector<uint8_t>& batch,
                          int32_t& messageCount) {
    for (int32_t i = 0; i < count; ++i) {
        CommandChannel& channel = channels[i];
        if (!channel.due()) continue;
        // The wait grows with the unanswered sends counted before this one. The counter stops at
        // UINT32_MAX rather than wrapping.
        channel.m_resendDeadline = inMs(backedOffWaitMs(kResendIntervalMs, channel.m_unansweredSends));
        if (channel.m_unansweredSends < UINT32_MAX) ++channel.m_unansweredSends;
        batch.insert(batch.end(), channel.m_message.begin(), channel.m_message.end());
        ++messageCount;
    }
}

void CommandChannel::receiveSynAck(CommandChannel* channels, int32_t count,
                                   std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    uint8_t channelNumber = 0;
    uint8_t seq = 0;
    // Reads pairs of channel and sequence; a trailing odd byte is ignored. An acknowledgement for
    // any sequence but the current one leaves the channel pending.
    while (reader.readU8(channelNumber) && reader.readU8(seq)) {
        for (int32_t i = 0; i < count; ++i) {
            CommandChannel& channel = channels[i];
            if (channel.channel() != channelNumber) continue;
            if (channel.pending() && channel.seq() == seq) {
                channel.m_resendDeadline.reset();
                channel.m_unansweredSends = 0;
            }
        }
    }
}

// Every Syn is acknowledged, old or not, so a resend whose ack was lost is answered again. Only a
// number that seq8Newer ranks above lastSeq advances it, and the first number always counts as
// new.
bool CommandAckEntry::note(uint8_t receivedChannel, uint8_t receivedSeq) {
    channel = receivedChannel;
    seq = receivedSeq;
    ackPending = true;
    const bool old = lastSeqValid && !seq8Newer(receivedSeq, lastSeq);
    if (!old) {
        lastSeq = receivedSeq;
        lastSeqValid = true;
    }
    return old;
}

void CommandAckEntry::build(CommandAckEntry* entries, int32_t count, std::vector<uint8_t>& batch,
                            int32_t& messageCount) {
    uint32_t pairs = 0;
    for (int32_t i = 0; i < count; ++i) pairs += entries[i].ackPending ? 1 : 0;
    if (pairs == 0) return;
    batch.push_back(static_cast<uint8_t>(CommandType::SynAck));
    // The length counts only the pair bytes. For example, three pending entries give a length of
    // 6, and 11 bytes in all with the type and length.
    appendLe32(batch, pairs * 2);
    for (int32_t i = 0; i < count; ++i) {
        if (!entries[i].ackPending) continue;
        batch.push_back(entries[i].channel);
        batch.push_back(entries[i].seq);
        entries[i].ackPending = false;
    }
    ++messageCount;
}

void CommandAckEntry::clear(CommandAckEntry* entries, int32_t count) {
    for (int32_t i = 0; i < count; ++i) entries[i] = CommandAckEntry{};
}

}  // namespace hv
