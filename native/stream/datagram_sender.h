// The DatagramSender frames the message in progress and writes it one
// datagram at a time, each when the RatePacer's gap has passed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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
    // message itself when one was, else a Batch of all of them.
    void finishBatch(int32_t messageCount);
    bool inProgress() const { return m_sourceCount > 0; }
    // Writes the next datagram of the message in progress when the pacer's
    // gap has passed.
    IoResult send(DatagramConnection& connection);

private:
    static constexpr uint32_t kWriteRetryMs = 100;

    RatePacer m_pacer;
    std::vector<uint8_t> m_batch;  // [reserved Batch header][messages]
    MessageCounter m_counter;
    DatagramMarshaller m_marshaller;
    std::array<Source, 2> m_sources{};  // [Batch header][messages]
    int32_t m_sourceCount = 0;          // 0: no message in progress
};

}  // namespace hv
