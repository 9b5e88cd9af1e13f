// One session's transport: the multi-path datagram transport MiMo and the
// DTLS session (the library is its server) that runs over it. The session's
// network thread builds, polls and closes it, and waits on it between
// rounds; hv_stream asks for the DTLS session from a caller's thread, any
// thread may stop it, and every hand-over from a caller wakes the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "dtls/close_reason.h"
#include "dtls/dtls_session.h"
#include "multipath/hand_over_slot.h"
#include "multipath/mimo.h"
#include "net/wait_set.h"
#include "net/wake_signal.h"
#include "tls/ssl_connection.h"
#include "tls/tls_config.h"

namespace hv {

class MiMoDTLS {
public:
    // How long the DTLS retransmission timer may have left before the peer
    // counts as gone.
    static constexpr int64_t kTimeoutLimitSeconds = 30;

    // Builds the MiMo on srcPort with the relay tunnel configuration, and
    // the thread's wake-up descriptor. Nothing when either cannot be built
    // (after its lines).
    static std::unique_ptr<MiMoDTLS> create(uint16_t srcPort, const TlsConfig& relayTlsConfig);
    // The DTLS session goes before the MiMo whose BIO method it uses.
    ~MiMoDTLS();
    MiMoDTLS(const MiMoDTLS&) = delete;
    MiMoDTLS& operator=(const MiMoDTLS&) = delete;

    // Caller thread, once per session: keeps a copy of config and asks the
    // network thread to build the DTLS session in mode. Refused (with a log
    // line) when a session was requested before.
    HandOver createSession(const TlsConfig& config, SslMode mode);

    // Network thread: one round of the transport and of the DTLS session.
    // Answers the new DTLS state when it changed. A failure ends the
    // transport (state Failed, running cleared, its close reason kept): the
    // transport gone, a session that cannot be built and a handshake error
    // answer nothing, a handshake step that failed otherwise (time-out,
    // close_notify, a datagram too long) answers Failed.
    std::optional<DtlsState> poll();
    // Any thread: the network thread's loop ends at its next test (a
    // waiting thread is woken). reason is the session's close reason unless
    // an earlier stop or failure gave one.
    void stop(CloseReason reason);
    // Any thread: a waiting network thread starts its next round at once.
    // Callers use it after handing something over (outputs, conversions,
    // terminal input or size).
    void wake() const { m_wake.signal(); }

    // Network thread, after a round: what to wait for until the next one:
    // the wake-up descriptor, the transport's sockets and deadlines, the
    // DTLS retransmission timer, and a datagram kept for the DTLS session.
    void prepareWait(WaitSet& waits) const;
    // Network thread, after the wait: takes the wake-ups it has seen.
    void afterWait(const WaitSet& waits) const;
    // Network thread, after its loop: close_notify, retried for up to a
    // second, then the DTLS session is released.
    void close();

    bool isRunning() const { return m_end.load(std::memory_order_acquire) == kRunning; }
    // Why the transport ended: the first stop or failure. Orderly while it
    // runs.
    CloseReason closeReason() const;
    DtlsState state() const {
        return static_cast<DtlsState>(m_state.load(std::memory_order_acquire));
    }
    // Network thread only.
    DtlsSession* session() { return m_session.get(); }
    MiMo& mimo() { return *m_mimo; }

private:
    MiMoDTLS(std::unique_ptr<MiMo> mimo, WakeSignal wake)
        : m_mimo(std::move(mimo)), m_wake(std::move(wake)) {}
    // Ends the transport with reason unless it has ended already.
    void fail(CloseReason reason);

    static constexpr int32_t kRunning = -1;

    std::unique_ptr<MiMo> m_mimo;
    WakeSignal m_wake;
    // kRunning until the transport ends, then its close reason: the first
    // cause wins, whichever thread it came from.
    std::atomic<int32_t> m_end{kRunning};
    std::atomic<int32_t> m_state{static_cast<int32_t>(DtlsState::New)};
    std::unique_ptr<DtlsSession> m_session;
    std::atomic<bool> m_createSessionRequested{false};
    // Written once by createSession before the request flag is raised, read
    // by the network thread only after it has seen the flag.
    TlsConfig m_tlsConfig;
    SslMode m_mode = SslMode::Connect;
};

}  // namespace hv
