// A TLS-library BIO over one TCP Socket: the transport under a relay
// tunnel's TLS connection. Made, used and destroyed on one network thread.
//
// Ownership: the SocketBio owns its Socket, its BIO method and, until an
// SslConnection takes it over (BioPair::ownedBySsl), its BIO. The BIO finds
// the SocketBio through its data pointer, so a SocketBio never moves (it is
// made on the heap), and it must outlive the SslConnection made over its
// BioPair.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <memory>

#include "net/io_result.h"
#include "net/socket.h"
#include "tls/bio_pair.h"
#include "tls/owned_bio.h"

namespace hv {

class SocketBio {
public:
    // The Socket, then the BIO. Nothing when either cannot be made, after
    // their lines ("Could not create SocketBio" when the socket failed).
    static std::unique_ptr<SocketBio> create(const SocketConfig& config, SocketType type);
    // The socket is closed before the BIO and its method are freed.
    ~SocketBio();
    SocketBio(const SocketBio&) = delete;
    SocketBio& operator=(const SocketBio&) = delete;

    BioPair& bioPair() { return m_bio.bioPair(); }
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
    SocketBio(Socket socket, OwnedBio bio);

    Socket m_socket;
    OwnedBio m_bio;
};

}  // namespace hv
