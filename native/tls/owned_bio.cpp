/*
 * Builds a custom BIO method from three callbacks, with one BIO of it serving both directions. It
 * also manages their lifetimes: the BIO is freed here unless a TLS connection took it, and the
 * method is freed after the BIO. A move hands over both and leaves the source holding neither.
 */
#include "tls/owned_bio.h"

#include <utility>

#include "base/log.h"

namespace hv {

std::optional<OwnedBio> OwnedBio::create(const Callbacks& callbacks) {
    // A new type index combined with the source/sink flag gives each OwnedBio its own method type.
    bssl::UniquePtr<BIO_METHOD> method(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, ""));
    if (!method || !BIO_meth_set_ctrl(method.get(), callbacks.ctrl) ||
        !BIO_meth_set_write(method.get(), callbacks.write) ||
        !BIO_meth_set_read(method.get(), callbacks.read)) {
        logMessage("Could not create Bio method");
        return std::nullopt;
    }
    BIO* bio = BIO_new(method.get());
    if (bio == nullptr) {
        logMessage("Could not create Bio method");
        return std::nullopt;
    }
    // The BIO is marked initialised so the library will call its callbacks; attach supplies their
    // transport later.
    BIO_set_init(bio, 1);
    return OwnedBio(std::move(method), bio);
}

OwnedBio::OwnedBio(bssl::UniquePtr<BIO_METHOD> method, BIO* bio) : m_method(std::move(method)) {
    m_bioPair.readBio = bio;
    m_bioPair.writeBio = bio;
}

OwnedBio::OwnedBio(OwnedBio&& other) noexcept
    : m_method(std::move(other.m_method)), m_bioPair(std::exchange(other.m_bioPair, BioPair{})) {}

OwnedBio::~OwnedBio() {
    // Once a connection took the BIO, the TLS library frees it with that
    // connection; the method goes after the BIO either way.
    if (!m_bioPair.ownedBySsl) BIO_free(m_bioPair.readBio);
    m_method.reset();
}

// The callbacks read this pointer back from the BIO's data to find their transport.
void OwnedBio::attach(void* transport) { BIO_set_data(m_bioPair.readBio, transport); }

}  // namespace hv
