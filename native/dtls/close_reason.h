// Why a session ended, as hv_free reports it to the caller: an orderly end,
// or the first failure that ended the session's network thread. The values
// are those of the C interface's HV_CLOSE_... constants.
#pragma once

#include <cstdint>

#include "net/io_result.h"

namespace hv {

enum class CloseReason : int32_t {
    // The peer's close_notify, or the caller stopped the session.
    Orderly = 0,
    // Every output of the transport was gone until it gave up.
    PathsTimedOut = 1,
    // The DTLS session could not be set up: its context or connection could
    // not be made, or the handshake failed (a certificate refused, an alert).
    HandshakeFailed = 2,
    // The peer stopped answering DTLS: the retransmission timer ran past
    // its limit, or the stream's data waited its bound with no record from
    // the peer (the stream engine's tick failed as timed out).
    DtlsTimedOut = 3,
    // The established DTLS connection failed: a fatal read or write.
    ConnectionFailed = 4,
    // This side could not go on: the transport could not be built, or the
    // network thread ran out of memory.
    LocalError = 5,
};

// What a fatal result of a handshake step ends the session with.
CloseReason handshakeCloseReason(IoResult result);
// What a fatal read or write of the established connection ends the
// session with; the peer's close_notify is an orderly end.
CloseReason connectionCloseReason(IoResult result);

}  // namespace hv
