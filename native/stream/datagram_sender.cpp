#include "stream/datagram_sender.h"

#include <algorithm>

#include "base/clock.h"

namespace hv {

DatagramSender::DatagramSender(int32_t startCeilingMbps, int32_t maxRateMbps, int32_t minRateMbps,
                               int32_t datagramSize)
    : m_pacer(startCeilingMbps, maxRateMbps, minRateMbps, datagramSize) {}

void DatagramSender::reset() {
    m_batch.clear();
    m_sourceCount = 0;
    m_held.reset();
    m_marshaller.clear();
    m_counter = MessageCounter{};
}

void DatagramSender::beginBatch() {
    m_batch.assign(kCommandHeaderSize, 0);
    m_sources[0] = Source{nullptr, static_cast<uint32_t>(kCommandHeaderSize)};
    m_sourceCount = 1;
}

void DatagramSender::finishBatch(int32_t messageCount) {
    if (m_sourceCount < 1) return;
    const size_t content = m_batch.size() - kCommandHeaderSize;
    if (content > 0) {
        m_sources[1] = Source{m_batch.data() + kCommandHeaderSize, static_cast<uint32_t>(content)};
        m_sourceCount = 2;
    }
    if (m_sourceCount < 2) {
        m_sourceCount = 0;
        return;
    }
    if (messageCount < 2) {
        // One message goes out as it is, without a Batch around it.
        m_marshaller.init(m_counter, &m_sources[1], 1);
        return;
    }
    writeCommandHeader(m_batch.data(), CommandHeader{static_cast<uint8_t>(CommandType::Batch),
                                                     static_cast<uint32_t>(content)});
    m_sources[0] = Source{m_batch.data(), static_cast<uint32_t>(kCommandHeaderSize)};
    m_marshaller.init(m_counter, m_sources.data(), m_sourceCount);
}

bool DatagramSender::attemptDue() const {
    return inProgress() && (m_held.has_value() || m_pacer.sendDue());
}

std::optional<Deadline> DatagramSender::nextAttemptAt() const {
    if (!inProgress()) return std::nullopt;
    if (m_held) return passedAt(m_held->giveUpAt);
    return m_pacer.nextSendAt();
}

IoResult DatagramSender::send(DatagramConnection& connection) {
    if (m_held) {
        const HeldDatagram held = *m_held;
        return write(connection, held.fragment, held.wireBytes);
    }
    if (!inProgress() || !m_pacer.sendDue()) return IoResult::Ok;

    const uint32_t payloadMtu = std::min<uint32_t>(connection.payloadMtu(), kDatagramBufferSize);
    const Fragment fragment = m_marshaller.next(static_cast<int32_t>(payloadMtu));
    // What the datagram takes of the path: the record's overhead on top.
    const int64_t overhead = static_cast<int64_t>(connection.mtu()) - connection.payloadMtu();
    const uint32_t wireBytes = static_cast<uint32_t>(fragment.length + std::max<int64_t>(overhead, 0));
    // A path that cannot take the datagram right now gets a short grace;
    // after it the rest of the message is given up and the protocols above
    // send what it carried again.
    Deadline giveUpAt = 0;
    deadlineIn(giveUpAt, kWriteRetryMs);
    m_held = HeldDatagram{fragment, wireBytes, giveUpAt};
    return write(connection, fragment, wireBytes);
}

IoResult DatagramSender::write(DatagramConnection& connection, const Fragment& fragment, uint32_t wireBytes) {
    const IoResult result = connection.write(m_marshaller.datagram(), fragment.length);
    if (result == IoResult::Ok) {
        m_held.reset();
        if (fragment.last) m_sourceCount = 0;
        m_pacer.markSent(wireBytes);
        return result;
    }
    if (!deadlinePassed(m_held->giveUpAt)) return IoResult::WouldBlock;
    m_held.reset();
    m_sourceCount = 0;
    m_pacer.markSent();
    return result;
}

}  // namespace hv
