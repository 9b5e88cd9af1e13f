/*
 * Drives one DTLS connection over the bio pair, one state per step: step builds the connection in
 * New, repeats the handshake until it completes or fails, and sets event only when the state
 * moved. The context is built by the constructor, which reports its failure through error; the
 * destructor sends a shutdown without retry.
 */
#include "multipath/dtls_session.h"

#include "base/log.h"

namespace hv {

DtlsSession::DtlsSession(BioPair* bioPair, const TlsConfig& config, const SslOptions& options,
                         int64_t timeoutLimitSeconds, uint32_t& error)
    : m_bioPair(bioPair),
      m_context(config, error),
      m_options(options),
      m_timeoutLimitSeconds(timeoutLimitSeconds) {
    if (error != 0) logMessage("Could not create SSL Context");
}

DtlsSession::~DtlsSession() {
    if (m_connection) {
        m_connection->shutdown(false);
        m_connection.reset();
    }
}

IoResult DtlsSession::step(std::optional<DtlsState>& event) {
    DtlsState next = m_state;
    IoResult result = IoResult::Ok;
    switch (m_state) {
        case DtlsState::New: {
            m_connection.reset();
            // Starts nonzero, so only a connection that sets it to 0 is used.
            uint32_t error = 1;
            m_connection.emplace(m_context, *m_bioPair, m_options, m_timeoutLimitSeconds, error);
            if (error == 0) {
                next = DtlsState::Handshaking;
            } else {
                m_connection.reset();
                next = DtlsState::Failed;
                result = IoResult::Error;
            }
            break;
        }
        case DtlsState::Handshaking:
            result = m_connection->handshake();
            if (result == IoResult::Ok) {
                next = DtlsState::Established;
            } else if (result != IoResult::WouldBlock) {
                next = DtlsState::Failed;
            }
            break;
        case DtlsState::Established:
        case DtlsState::Failed: break;
    }
    if (next == m_state) {
        event.reset();
    } else {
        m_state = next;
        event = next;
    }
    return result;
}

IoResult DtlsSession::shutdown(bool retry) {
    if (!m_connection) return IoResult::Ok;
    return m_connection->shutdown(retry);
}

}  // namespace hv
