// The result code of every socket, TLS, DTLS and tunnel operation.
#pragma once

namespace hv {

enum class IoResult : int {
    Ok = 0,
    Error = 1,
    WouldBlock = 2,
    TimedOut = 3,
    Closed = 4,
    MessageTooLong = 5,
};

inline bool isFatal(IoResult result) {
    return result != IoResult::Ok && result != IoResult::WouldBlock;
}

// Defined with the sockets: maps an operating-system error number.
IoResult ioResultFromErrno(int error);
// The same for a datagram that could not be sent: a route that is missing
// for now, a firewall's refusal or full buffers are "not now" rather than a
// path that can never work, since routes, rules and buffers change while a
// session lasts.
IoResult datagramSendResult(int error);

}  // namespace hv
