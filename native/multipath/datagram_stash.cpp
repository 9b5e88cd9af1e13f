/*
 * Holds one received datagram and its sender in a fixed buffer: keep overwrites what was held,
 * deliver copies it out and empties the stash, and a datagram too large for the reader's buffer
 * stays held.
 */
#include "multipath/datagram_stash.h"

#include <cstring>

#include "base/log.h"

namespace hv {

bool DatagramStash::keep(std::span<const uint8_t> datagram, const DatagramSource& source) {
    if (datagram.empty() || datagram.size() > sizeof m_stash) return false;
    std::memcpy(m_stash, datagram.data(), datagram.size());
    m_stashLength = static_cast<int32_t>(datagram.size());
    m_source = source;
    return true;
}

IoResult DatagramStash::deliver(uint8_t* buffer, int32_t& size) {
    if (m_stashLength > size) {
        logMessage("Not enough space for MiMoBio::recv");
        size = 0;
        return IoResult::Error;
    }
    std::memcpy(buffer, m_stash, static_cast<size_t>(m_stashLength));
    size = m_stashLength;
    m_stashLength = 0;
    return IoResult::Ok;
}

}  // namespace hv
