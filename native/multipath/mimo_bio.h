// MiMoBio: the datagram BIO through which the session's DTLS connection
// reads and writes: the MiMo transport acts as one datagram connection,
// whatever paths lie beneath. It also answers the DTLS layer's MTU queries
// and two controls of the library's own about the path that carries the
// session. The callbacks run on the network thread, inside the TLS
// library's calls.
#pragma once

#include <openssl/bio.h>

namespace hv {

class MiMo;

class MiMoBio {
public:
    // Private controls: the round-trip time (ms) and the MiMo origin of the
    // path that carries the session.
    static constexpr int BIO_CTRL_MIMO_RTT = 1337;
    static constexpr int BIO_CTRL_MIMO_ORIGIN = 1338;

    // Makes the method and one BIO of it whose data is mimo. 0, or 1 when
    // either cannot be made.
    static int create(MiMo& mimo, bssl::UniquePtr<BIO_METHOD>& method, bssl::UniquePtr<BIO>& bio);

    static long ctrl(BIO* bio, int command, long argument, void* pointer);
    // One DTLS record as one datagram: the length, or -1 (retry-write when
    // there is no usable path now).
    static int send(BIO* bio, const char* data, int length);
    // One datagram: the stashed one first, else from the network. -1 with
    // retry-read when there is none.
    static int recv(BIO* bio, char* buffer, int capacity);
};

}  // namespace hv
