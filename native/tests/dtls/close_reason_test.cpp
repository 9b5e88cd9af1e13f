// What a fatal result of the DTLS connection ends a session with, during
// the handshake and once the session is established.
#include "dtls/close_reason.h"

#include <gtest/gtest.h>

namespace {

using hv::CloseReason;
using hv::IoResult;

TEST(CloseReason, OfAFatalResult) {
    struct Case {
        IoResult result;
        CloseReason handshake;
        CloseReason established;
    };
    const Case cases[] = {
        // The peer's close_notify ends an established session in order; before
        // that the peer gave the handshake up.
        {IoResult::Closed, CloseReason::HandshakeFailed, CloseReason::Orderly},
        {IoResult::TimedOut, CloseReason::DtlsTimedOut, CloseReason::DtlsTimedOut},
        {IoResult::Error, CloseReason::HandshakeFailed, CloseReason::ConnectionFailed},
        {IoResult::MessageTooLong, CloseReason::HandshakeFailed, CloseReason::ConnectionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        EXPECT_EQ(hv::handshakeCloseReason(c.result), c.handshake);
        EXPECT_EQ(hv::connectionCloseReason(c.result), c.established);
    }
}

}  // namespace
