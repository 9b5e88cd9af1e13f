// A TLS-library BIO over one TCP Socket: the transport under a relay
// tunnel's TLS connection. Made, used and destroyed on one network thread.
//
// Ownership: the SocketBio owns its Socket, its BIO method and, until an
// SslConnection takes it over (BioPair::ownedBySsl), its BIO. The BIO finds
// the SocketBio through its data pointer, so a SocketBio never moves, and it
// must outlive the SslConnection made over its BioPair.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

#include "net/io_result.h"
#include "net/socket.h"
#include "tls/bio_pair.h"

namespace hv {

class SocketBio {
public:
    // The Socket, then the BIO; error 0 on success.
    SocketBio(const SocketConfig& config, SocketType type, uint32_t& error);
    ~SocketBio();
    SocketBio(const SocketBio&) = delete;
    SocketBio& operator=(const SocketBio&) = delete;

    BioPair& bioPair() { return m_bioPair; }
    Socket& socket() { return m_socket; }
    const Socket& socket() const { return m_socket; }

    // One receive and one send on the socket, bypassing the BIO. read:
    // length is the capacity in and the bytes read out.
    IoResult read(uint8_t* buffer, int32_t& length);
    IoResult write(const uint8_t* data, int32_t length);

    // The BIO's callbacks, called by the TLS library.
    static long ctrl(BIO* bio, int command, long argument, void* pointer);
    static int send(BIO* bio, const char* data, int length);
    static int recv(BIO* bio, char* buffer, int capacity);

private:
    Socket m_socket;
    BioPair m_bioPair;
    bssl::UniquePtr<BIO_METHOD> m_method;
    bssl::UniquePtr<BIO> m_bio;  // released, not freed, once ownedBySsl is set
};

}  // namespace hv
