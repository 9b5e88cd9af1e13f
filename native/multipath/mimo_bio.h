// MiMoBio: the datagram BIO through which the session's DTLS connection
// reads and writes: the MiMo transport acts as one datagram connection,
// whatever paths lie beneath. It also answers the DTLS layer's MTU queries
// and the controls of the library's own (mimo_controls.h). The callbacks run on the network thread, inside the TLS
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
