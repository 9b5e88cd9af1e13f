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

    // Where to receive a datagram that is then kept with keep.
    std::span<uint8_t> space() { return m_stash; }
    // The first length bytes of space() are the datagram; 0 keeps nothing.
    void keep(int32_t length) { m_stashLength = length; }

    // The kept datagram into buffer (size: capacity in, length out), which
    // empties the stash. Error, after "Not enough space for MiMoBio::recv",
    // when it does not fit: the datagram stays first in line.
    IoResult deliver(uint8_t* buffer, int32_t& size);

private:
    uint8_t m_stash[kMiMoMaxDatagram] = {};
    int32_t m_stashLength = 0;
};

}  // namespace hv
