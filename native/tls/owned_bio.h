// A BIO of a custom method, the way the library's transports offer
// themselves to the TLS library: one BIO for both directions whose three
// callbacks find their transport through the BIO's data. The OwnedBio owns
// the method and, until a TLS connection takes the BIO over
// (BioPair::ownedBySsl), the BIO. The method must outlive the connection
// that took the BIO, so the OwnedBio outlives that connection.
#pragma once

#include <openssl/bio.h>

#include <optional>

#include "tls/bio_pair.h"

namespace hv {

class OwnedBio {
public:
    struct Callbacks {
        long (*ctrl)(BIO* bio, int command, long argument, void* pointer);
        int (*write)(BIO* bio, const char* data, int length);
        int (*read)(BIO* bio, char* buffer, int capacity);
    };

    // The method (of a new type index, a source/sink) and one BIO of it,
    // marked initialised. Nothing, after "Could not create Bio method", when
    // either cannot be made.
    static std::optional<OwnedBio> create(const Callbacks& callbacks);
    ~OwnedBio();
    OwnedBio(OwnedBio&& other) noexcept;
    OwnedBio& operator=(OwnedBio&&) = delete;
    OwnedBio(const OwnedBio&) = delete;
    OwnedBio& operator=(const OwnedBio&) = delete;

    // The transport the callbacks serve; it must not move while the BIO
    // lives.
    void attach(void* transport);
    BioPair& bioPair() { return m_bioPair; }

private:
    OwnedBio(bssl::UniquePtr<BIO_METHOD> method, BIO* bio);

    bssl::UniquePtr<BIO_METHOD> m_method;
    BioPair m_bioPair;
};

}  // namespace hv
