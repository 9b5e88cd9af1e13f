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

}  // namespace hv
