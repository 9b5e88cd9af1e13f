#include "multipath/datagram_stash.h"

#include <cstring>

#include "base/log.h"

namespace hv {

IoResult DatagramStash::deliver(uint8_t* buffer, int32_t& size) {
    if (m_length > size) {
        logMessage("Not enough space for MiMoBio::recv");
        size = 0;
        return IoResult::Error;
    }
    std::memcpy(buffer, m_bytes, static_cast<size_t>(m_length));
    size = m_length;
    m_length = 0;
    return IoResult::Ok;
}

}  // namespace hv
