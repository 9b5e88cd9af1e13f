// The DTLS part of a session: the context made from the session's TlsConfig,
// the DtlsConnection over the transport's datagram BIO, and the small state
// machine that drives the handshake. Network thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "dtls/dtls_connection.h"
#include "net/io_result.h"
#include "tls/bio_pair.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"

namespace hv {

enum class DtlsState : int32_t {
    New = 0,
    Handshaking = 1,
    Established = 2,
    Failed = 3,
};

class DtlsSession {
public:
    // bioPair belongs to the transport and must outlive the session.
    // Nothing, after "Could not create SSL Context", when the context could
    // not be made from config.
    static std::unique_ptr<DtlsSession> create(BioPair* bioPair, const TlsConfig& config,
                                               const SslOptions& options,
                                               int64_t timeoutLimitSeconds);
    // Shuts the connection down once more, without waiting, and frees it
    // before the context.
    ~DtlsSession();
    DtlsSession(const DtlsSession&) = delete;
    DtlsSession& operator=(const DtlsSession&) = delete;

    // One step of the handshake. event receives the new state when the step
    // changed it and is cleared otherwise. Error means the session cannot go
    // on; TimedOut, Closed and MessageTooLong come with the event Failed.
    IoResult step(std::optional<DtlsState>& event);
    // Gives the handshake in progress up and begins a new one on a fresh
    // connection over the same BIO, without an event: the session is still
    // handshaking. Error (state Failed) when no connection can be made.
    IoResult restartHandshake();
    // Sends close_notify (see DtlsConnection::shutdown); Ok without a
    // connection.
    IoResult shutdown(bool retry);

    DtlsState state() const { return m_state; }
    // Present from the step out of New on.
    DtlsConnection* connection() { return m_connection.get(); }

private:
    DtlsSession(BioPair* bioPair, SslContext context, const SslOptions& options,
                int64_t timeoutLimitSeconds);

    BioPair* m_bioPair;
    DtlsState m_state = DtlsState::New;
    SslContext m_context;
    SslOptions m_options;
    int64_t m_timeoutLimitSeconds;
    std::unique_ptr<DtlsConnection> m_connection;
};

}  // namespace hv
