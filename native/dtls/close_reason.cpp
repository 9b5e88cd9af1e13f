#include "dtls/close_reason.h"

namespace hv {

CloseReason handshakeCloseReason(IoResult result) {
    // A close_notify before the session existed ends nothing orderly: the
    // peer gave the handshake up.
    return result == IoResult::TimedOut ? CloseReason::DtlsTimedOut : CloseReason::HandshakeFailed;
}

CloseReason connectionCloseReason(IoResult result) {
    switch (result) {
        case IoResult::Closed: return CloseReason::Orderly;
        case IoResult::TimedOut: return CloseReason::DtlsTimedOut;
        default: return CloseReason::ConnectionFailed;
    }
}

}  // namespace hv
