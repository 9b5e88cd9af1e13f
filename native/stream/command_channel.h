// Small commands that must arrive but need no ordering with the byte stream:
// each travels in a Syn message on a numbered channel with an 8-bit sequence
// number and is sent again until the peer answers with a SynAck for that
// number: 250 ms after its first sending, and each further wait twice the
// one before (resend_backoff.h), up to the cap. A channel holds one command;
// a newer one replaces an unacknowledged older one, goes out at once and
// starts its waits afresh: the sizes of a window being dragged each go out
// once, and the last one, if lost, goes out again 250 ms later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "stream/resend_backoff.h"

namespace hv {

class CommandChannel {
public:
    static constexpr uint32_t kResendIntervalMs = 250;
    // [Command 4][u32 payloadSize][channel][seq]
    static constexpr size_t kSynHeadSize = 7;

    explicit CommandChannel(uint8_t channel);

    // Replaces the command with these bytes under the next seq; due at once
    // when there is at least one byte.
    void queue(std::span<const uint8_t> bytes);
    // The caller's command carries its own [channel][seq] head in its first
    // two bytes, which are filled in here; first sent 250 ms later. A
    // command shorter than its head is ignored.
    void queueWithHead(std::span<uint8_t> command);
    // A held command becomes due at once.
    void sendNow();
    bool empty() const;
    bool acknowledged() const;
    bool pending() const { return m_resendDeadline.has_value(); }
    // Sendings of the current command so far without its acknowledgement.
    uint32_t unansweredSends() const { return m_unansweredSends; }
    bool due() const;
    // When the command becomes due; nothing while none is pending.
    std::optional<Deadline> dueAt() const { return m_resendDeadline; }
    bool dueAndRearm();
    void reset();

    uint8_t channel() const { return m_message[5]; }
    uint8_t seq() const { return m_message[6]; }
    const std::vector<uint8_t>& message() const { return m_message; }

    // Appends the Syn message of every due channel to batch; each is due
    // again after its channel's backed-off wait.
    static void send(CommandChannel* channels, int32_t count, std::vector<uint8_t>& batch,
                     int32_t& messageCount);
    // A SynAck payload of [channel][seq] pairs, already checked for an even
    // length.
    static void receiveSynAck(CommandChannel* channels, int32_t count,
                              std::span<const uint8_t> payload);

private:
    std::vector<uint8_t> m_message;
    std::optional<Deadline> m_resendDeadline;  // present while pending
    uint32_t m_unansweredSends = 0;
};

// Receiving side of a command channel: what a Syn from the peer needs to be
// acknowledged.
struct CommandAckEntry {
    uint8_t channel = 0;
    uint8_t seq = 0;
    bool ackPending = false;
    uint8_t lastSeq = 0;
    bool lastSeqValid = false;

    // Records a received Syn's pair for acknowledgement; true when its seq
    // repeats or precedes the last one seen.
    bool note(uint8_t channel, uint8_t seq);
    // Appends one SynAck with every pending pair to batch.
    static void build(CommandAckEntry* entries, int32_t count, std::vector<uint8_t>& batch,
                      int32_t& messageCount);
    static void clear(CommandAckEntry* entries, int32_t count);
};

}  // namespace hv
