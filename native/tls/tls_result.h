// The verdict of a step of the TLS layer that is not I/O or whose I/O result
// is worked out afterwards from the TLS library's raw answer: a read, write
// or handshake step of a connection object, loading a key, making
// credentials.
#pragma once

namespace hv {

enum class TlsResult : int {
    Ok = 0,
    Failed = 1,
};

}  // namespace hv
