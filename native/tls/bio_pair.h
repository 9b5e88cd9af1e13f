// The BIO that a datagram or socket BIO owner hands to a TLS connection.
#pragma once

#include <openssl/base.h>

namespace hv {

// readBio and writeBio are the same BIO in every use. Until ownedBySsl is
// set the pair's owner frees the BIO; the SslConnection that takes it sets
// ownedBySsl, and from then on the TLS library frees it with the connection.
// The BIO's method belongs to the pair's owner, so that owner must outlive
// the connection.
struct BioPair {
    BIO* readBio = nullptr;
    BIO* writeBio = nullptr;
    bool ownedBySsl = false;
};

}  // namespace hv
