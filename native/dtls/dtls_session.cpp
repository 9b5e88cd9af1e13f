/*
 * Owns the SSL context and at most one DtlsConnection over a BioPair that the transport owns. The
 * network thread calls step repeatedly: New makes the connection, Handshaking runs handshake steps
 * until Established or Failed, and the event reports each change once. restartHandshake swaps in a
 * fresh connection over the same BIO, and shutdown passes close_notify to the current connection.
 */
#include "dtls/dtls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <utility>

#include "base/log.h"

namespace hv {

std::unique_ptr<DtlsSession> DtlsSession::create(BioPair* bioPair, const TlsConfig& config,
                                                 const SslOptions& options,
                                                 int64_t timeoutLimitSeconds) {
    // A context that cannot be built from config leaves no session at all.
    std::optional<SslContext> context = SslContext::create(config);
    if (!context) {
        logMessage("Could not create SSL Context");
        return nullptr;
    }
    return std::unique_ptr<DtlsSession>(
        new DtlsSession(bioPair, std::move(*context), options, timeoutLimitSeconds));
}

DtlsSession::DtlsSession(BioPair* bioPair, SslContext context, const SslOptions& options,
                         int64_t timeoutLimitSeconds)
    : m_bioPair(bioPair),
      m_context(std::move(context)),
      m_options(options),
      m_timeoutLimitSeconds(timeoutLimitSeconds) {}

DtlsSession::~DtlsSession() {
    if (m_connection) {
        // Sent without retry: the destructor does not wait for the peer.
        m_connection->shutdown(false);
        // Freeing the connection here keeps the order explicit: the connection goes before the
        // context it was made from.
        m_connection.reset();
    }
}

IoResult DtlsSession::step(std::optional<DtlsState>& event) {
    DtlsState next = m_state;
    IoResult result = IoResult::Ok;
    switch (m_state) {
        case DtlsState::New:
            // Releases any earlier connection before a new one takes the BIO over.
            m_connection.reset();
            m_connection =
                DtlsConnection::create(m_context, *m_bioPair, m_options, m_timeoutLimitSeconds);
            if (m_connection) {
                next = DtlsState::Handshaking;
            } else {
                next = DtlsState::Failed;
                result = IoResult::Error;
            }
            break;
        case DtlsState::Handshaking:
            result = m_connection->handshake();
            if (result == IoResult::Ok) {
                next = DtlsState::Established;
            } else if (result != IoResult::WouldBlock) {
                next = DtlsState::Failed;
            }
            break;
        case DtlsState::Established:
        // Both are final: step changes nothing and reports no event.
        case DtlsState::Failed: break;
    }
    if (next == m_state) {
        // Cleared rather than left as it was, so a stale state from an earlier step is never
        // reported twice.
        event.reset();
    } else {
        m_state = next;
        event = next;
    }
    return result;
}

IoResult DtlsSession::restartHandshake() {
    // The connection frees the BIO it took over; the transport's BIO must
    // outlive it for the next connection.
    if (m_bioPair->ownedBySsl) {
        BIO_up_ref(m_bioPair->readBio);
        m_bioPair->ownedBySsl = false;
    }
    // Freeing the old connection drops the BIO reference it held; the extra reference taken above
    // keeps the BIO alive.
    m_connection.reset();
    // Errors left by the abandoned handshake would otherwise be read as the new connection's
    // failure.
    ERR_clear_error();
    m_connection = DtlsConnection::create(m_context, *m_bioPair, m_options, m_timeoutLimitSeconds);
    // The state is set directly and no event is produced, as the caller sees it still handshaking.
    m_state = m_connection ? DtlsState::Handshaking : DtlsState::Failed;
    return m_connection ? IoResult::Ok : IoResult::Error;
}

IoResult DtlsSession::shutdown(bool retry) {
    // Before the step out of New there is nothing to close.
    if (!m_connection) return IoResult::Ok;
    return m_connection->shutdown(retry);
}

}  // namespace hv
