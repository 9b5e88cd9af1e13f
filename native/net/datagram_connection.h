// What the stream engine needs from the session's established DTLS
// connection: one record in, one datagram out, and what is known about the
// path that currently carries the session. The DTLS connection implements it;
// unit tests drive the engine over an in-memory link.
#pragma once

#include <cstdint>

#include "net/io_result.h"

namespace hv {

// Whether a record asks the peer for an answer that only the peer can give
// (the keep-alive, the first datagram of a round of resends): such a record
// may go to every address the peer may be on, not only to the path that
// carries the session, since whatever the peer answers from vouches for it.
enum class Asks : bool {
    No = false,
    Yes = true,
};

class DatagramConnection {
public:
    virtual ~DatagramConnection() = default;

    // One record into buffer. length holds the buffer's capacity on entry and
    // the record's size on Ok.
    virtual IoResult read(uint8_t* buffer, int32_t& length) = 0;
    // One datagram as one record; Ok when all bytes were accepted.
    virtual IoResult write(const uint8_t* data, int32_t length, Asks asks) = 0;
    // MiMoOrigin of the path: 0 udp_proxy, 1 tls_tunnel, 2 unestablished,
    // 3 and above direct paths.
    virtual uint8_t origin() = 0;
    // Datagram size of the path in bytes.
    virtual int32_t mtu() = 0;
    // Largest plaintext that fits one datagram on the path.
    virtual uint32_t payloadMtu() = 0;
    // Round-trip time of the path in milliseconds.
    virtual int32_t rttMs() = 0;
    // Retransmission time-out of the path in milliseconds, from its
    // measured round trips; 0 while nothing has been measured.
    virtual int32_t rtoMs() { return 0; }
    // Data the peer acknowledges went unanswered for a retransmission
    // time-out and was sent again: the path that carries it may have
    // failed.
    virtual void dataUnanswered() {}
    // True once when the transport wants the peer asked for a record at
    // once: no path vouched for has shown a sign of life for a while, and
    // the peer may have moved where only its record can vouch for it.
    virtual bool peerProofWanted() { return false; }
};

}  // namespace hv
