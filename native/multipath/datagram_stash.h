// One DTLS datagram that the transport's poll received while the TLS
// library was not reading. MiMoBio::recv hands it out before reading the
// network again, so datagrams keep their order of arrival. Network thread
// only.
#pragma once

#include <cstdint>
#include <span>

#include "multipath/mimo_types.h"
#include "net/io_result.h"

namespace hv {

class DatagramStash {
public:
    bool empty() const { return m_stashLength == 0; }
    int32_t length() const { return m_stashLength; }
    // The sender of the kept datagram.
    const DatagramSource& source() const { return m_source; }

    // Keeps a copy of datagram from source in place of what was kept; false
    // (the stash unchanged) when it is empty or too long to keep.
    bool keep(std::span<const uint8_t> datagram, const DatagramSource& source);
    void clear() { m_stashLength = 0; }

    // The kept datagram into buffer (size: capacity in, length out), which
    // empties the stash. Error, after "Not enough space for MiMoBio::recv",
    // when it does not fit: the datagram stays first in line.
    IoResult deliver(uint8_t* buffer, int32_t& size);

private:
    uint8_t m_stash[kMiMoMaxDatagram] = {};
    int32_t m_stashLength = 0;
    DatagramSource m_source;
};

}  // namespace hv
