// The DatagramSender frames the message in progress and writes it one
// datagram at a time, each when the RatePacer's gap has passed. A datagram
// the path cannot take is held and tried again in later rounds, for up to
// 100 ms; then the rest of its message is given up. It never waits itself:
// nextAttemptAt tells the network thread when to come back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "net/datagram_connection.h"
#include "net/io_result.h"
#include "stream/datagram_marshaller.h"
#include "stream/rate_pacer.h"

namespace hv {

class DatagramSender {
public:
    DatagramSender(int32_t startCeilingMbps, int32_t maxRateMbps, int32_t minRateMbps,
                   int32_t datagramSize);
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    RatePacer& pacer() { return m_pacer; }
    const MessageCounter& counter() const { return m_counter; }

    // A DTLS session became established: no message in progress, message
    // index and generation back to 0. The pacer is left alone.
    void reset();
    // Starts a batch; message producers then append whole messages to
    // batch() and count them.
    void beginBatch();
    std::vector<uint8_t>& batch() { return m_batch; }
    // Starts the message in progress: nothing when nothing was appended, the
    // message itself when one was, else a Batch of all of them. When the
    // batch asks the peer for an answer, its first datagram is written as
    // a record that asks.
    void finishBatch(int32_t messageCount, Asks asks = Asks::No);
    bool inProgress() const { return m_sourceCount > 0; }
    // A datagram that the path could not take waits to be tried again.
    bool blocked() const { return m_held.has_value(); }
    // A call of send would do something now: a held datagram to try again,
    // or the pacer's gap has passed.
    bool attemptDue() const;
    // When send has something to do next: the pacer's next slot, or, for a
    // held datagram, when it is given up (it is tried at every round
    // before that). Nothing without a message in progress.
    std::optional<Deadline> nextAttemptAt() const;
    // Writes the next datagram of the message in progress when the pacer's
    // gap has passed, or tries the held one again. Ok when it was written
    // or nothing was due; WouldBlock while a datagram is held or when its
    // message was given up; a fatal result only once a datagram has failed
    // that way for 100 ms.
    IoResult send(DatagramConnection& connection);

private:
    static constexpr uint32_t kWriteRetryMs = 100;

    struct HeldDatagram {
        Fragment fragment;
        uint32_t wireBytes = 0;
        Deadline giveUpAt = 0;
        Asks asks = Asks::No;
    };
    IoResult write(DatagramConnection& connection, HeldDatagram datagram);

    RatePacer m_pacer;
    std::vector<uint8_t> m_batch;  // [reserved Batch header][messages]
    MessageCounter m_counter;
    DatagramMarshaller m_marshaller;
    std::array<Source, 2> m_sources{};  // [Batch header][messages]
    int32_t m_sourceCount = 0;          // 0: no message in progress
    Asks m_asks = Asks::No;             // of the next datagram of the message
    std::optional<HeldDatagram> m_held;  // in the marshaller's datagram buffer
};

}  // namespace hv
