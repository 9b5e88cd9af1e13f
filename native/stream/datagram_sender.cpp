#include "stream/datagram_sender.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"

namespace hv {

DatagramSender::DatagramSender(int32_t startCeilingMbps, int32_t maxRateMbps, int32_t minRateMbps,
                               int32_t datagramSize)
    : m_pacer(startCeilingMbps, maxRateMbps, minRateMbps, datagramSize) {}

void DatagramSender::reset() {
    m_batch.clear();
    m_sourceCount = 0;
    m_asks = Asks::No;
    m_held.reset();
    m_marshaller.clear();
    m_counter = MessageCounter{};
}

void DatagramSender::beginBatch() {
    m_batch.assign(kCommandHeaderSize, 0);
    m_sources[0] = Source{nullptr, static_cast<uint32_t>(kCommandHeaderSize)};
    m_sourceCount = 1;
}

void DatagramSender::finishBatch(int32_t messageCount, Asks asks) {
    if (m_sourceCount < 1) return;
    m_asks = asks;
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
    if (m_held) return write(connection, *m_held);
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
    // Only the first datagram of a message asks: one per round.
    m_held = HeldDatagram{fragment, wireBytes, giveUpAt, std::exchange(m_asks, Asks::No)};
    return write(connection, *m_held);
}

IoResult DatagramSender::write(DatagramConnection& connection, HeldDatagram datagram) {
    const IoResult result = connection.write(m_marshaller.datagram(), datagram.fragment.length, datagram.asks);
    if (result == IoResult::Ok) {
        m_held.reset();
        if (datagram.fragment.last) m_sourceCount = 0;
        m_pacer.markSent(datagram.wireBytes);
        return result;
    }
    if (!deadlinePassed(datagram.giveUpAt)) return IoResult::WouldBlock;
    m_held.reset();
    m_sourceCount = 0;
    m_pacer.markSent();
    return result;
}

}  // namespace hv
