// MiMoBio: the datagram BIO through which the session's DTLS connection
// reads and writes: the MiMo transport acts as one datagram connection,
// whatever paths lie beneath. It also answers the DTLS layer's MTU queries
// and two controls of the library's own about the path that carries the
// session. The callbacks run on the network thread, inside the TLS
// library's calls.
//
// The MiMoBio owns the BIO's method and, until the DTLS connection takes
// it over, the BIO; the BIO finds its MiMo through its data.
#pragma once

#include <openssl/bio.h>

#include <optional>
#include <utility>

#include "tls/bio_pair.h"
#include "tls/owned_bio.h"

namespace hv {

class MiMo;

class MiMoBio {
public:
    // Private controls: the round-trip time (ms), the MiMo origin and the
    // retransmission time-out (ms, 0 while unmeasured) of the path that
    // carries the session.
    static constexpr int BIO_CTRL_MIMO_RTT = 1337;
    static constexpr int BIO_CTRL_MIMO_ORIGIN = 1338;
    // From the DTLS layer about the datagram it read last: a record of it
    // was accepted, or it completed the handshake. Its sender is the peer.
    static constexpr int BIO_CTRL_MIMO_RECORD_ACCEPTED = 1339;
    static constexpr int BIO_CTRL_MIMO_HANDSHAKE_DONE = 1340;
    static constexpr int BIO_CTRL_MIMO_RTO = 1341;

    // The method and one BIO of it. Nothing, after "Could not create Bio
    // method", when either cannot be made.
    static std::optional<MiMoBio> create();
    // The transport the BIO serves; it must not move while the BIO lives.
    void attach(MiMo& mimo) { m_bio.attach(&mimo); }
    BioPair& bioPair() { return m_bio.bioPair(); }

    static long ctrl(BIO* bio, int command, long argument, void* pointer);
    // One DTLS record as one datagram: the length, or -1 (retry-write when
    // there is no usable path now).
    static int send(BIO* bio, const char* data, int length);
    // One datagram: the stashed one first, else from the network. -1 with
    // retry-read when there is none.
    static int recv(BIO* bio, char* buffer, int capacity);

private:
    explicit MiMoBio(OwnedBio bio) : m_bio(std::move(bio)) {}

    OwnedBio m_bio;
};

}  // namespace hv
