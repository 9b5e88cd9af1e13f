#include "dtls/mimo_dtls.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace hv {

namespace {

constexpr uint32_t kCloseTimeMs = 1000;
constexpr auto kCloseRetryInterval = std::chrono::milliseconds(50);

}  // namespace

std::unique_ptr<MiMoDTLS> MiMoDTLS::create(uint16_t srcPort, const TlsConfig& relayTlsConfig) {
    std::unique_ptr<MiMo> mimo = MiMo::create(srcPort, relayTlsConfig);
    if (!mimo) return nullptr;
    std::optional<WakeSignal> wake = WakeSignal::create();
    if (!wake) return nullptr;
    return std::unique_ptr<MiMoDTLS>(new MiMoDTLS(std::move(mimo), std::move(*wake)));
}

MiMoDTLS::~MiMoDTLS() { m_session.reset(); }

HandOver MiMoDTLS::createSession(const TlsConfig& config, SslMode mode) {
    if (m_createSessionRequested.load(std::memory_order_acquire)) {
        logMessage("MiMoDTLS::createSession called in unexpected state");
        return HandOver::Refused;
    }
    m_mode = mode;
    m_tlsConfig = config;
    // Publishes the mode and the configuration: the network thread reads
    // them only after it has seen the flag.
    m_createSessionRequested.store(true, std::memory_order_seq_cst);
    wake();
    return HandOver::Taken;
}

void MiMoDTLS::fail(CloseReason reason) {
    m_state.store(static_cast<int32_t>(DtlsState::Failed), std::memory_order_release);
    int32_t running = kRunning;
    m_end.compare_exchange_strong(running, static_cast<int32_t>(reason), std::memory_order_acq_rel);
}

CloseReason MiMoDTLS::closeReason() const {
    const int32_t end = m_end.load(std::memory_order_acquire);
    return end == kRunning ? CloseReason::Orderly : static_cast<CloseReason>(end);
}

std::optional<DtlsState> MiMoDTLS::poll() {
    m_mimo->beginRound();
    if (m_mimo->poll() != MiMoPoll::GoOn) {
        fail(CloseReason::PathsTimedOut);
        return std::nullopt;
    }
    // A handshake with a source nobody vouched for gives way when a
    // validated path comes alive, and its failure does not end the session:
    // the session waits for its peer again (its paths' time-outs still
    // bound the wait). Taken every round, so that no request outlives it.
    const bool restart = m_mimo->takeHandshakeRestart();
    if (!m_session && m_createSessionRequested.load(std::memory_order_acquire)) {
        SslOptions options;
        options.mode = m_mode;
        m_session =
            DtlsSession::create(&m_mimo->bioPair(), m_tlsConfig, options, kTimeoutLimitSeconds);
        if (!m_session) {
            fail(CloseReason::HandshakeFailed);
            return std::nullopt;
        }
    }
    if (!m_session) return std::nullopt;

    if (restart && m_session->state() == DtlsState::Handshaking &&
        m_session->restartHandshake() != IoResult::Ok) {
        fail(CloseReason::HandshakeFailed);
        return std::nullopt;
    }
    std::optional<DtlsState> event;
    const IoResult stepped = m_session->step(event);
    if ((stepped == IoResult::Error || event == DtlsState::Failed) &&
        m_mimo->forgetStrangerHandshake()) {
        logMessage("DTLS handshake with an unvalidated source failed, waiting for the peer");
        if (m_session->restartHandshake() != IoResult::Ok) fail(CloseReason::HandshakeFailed);
        return std::nullopt;
    }
    if (stepped == IoResult::Error) {
        fail(CloseReason::HandshakeFailed);
        return std::nullopt;
    }
    if (event == DtlsState::Failed) {
        fail(handshakeCloseReason(stepped));
    } else if (event) {
        m_state.store(static_cast<int32_t>(*event), std::memory_order_release);
    }
    return event;
}

void MiMoDTLS::stop(CloseReason reason) {
    fail(reason);
    wake();
}

void MiMoDTLS::prepareWait(WaitSet& waits) const {
    waits.watch(m_wake.descriptor(), true, false);
    m_mimo->prepareWait(waits);
    if (!m_session) return;
    if (DtlsConnection* connection = m_session->connection()) {
        if (const std::optional<Deadline> retransmit = connection->retransmitAt()) waits.until(*retransmit);
    }
    // A datagram received for the session before it could read it.
    if (m_mimo->stashLength() > 0) waits.now();
}

void MiMoDTLS::afterWait(const WaitSet& waits) const {
    if (waits.ready(m_wake.descriptor())) m_wake.drain();
}

void MiMoDTLS::close() {
    if (!m_session) return;
    // With no path left nothing can carry a close_notify: waiting to send
    // one would only hold up the caller's hv_free.
    if (!m_mimo->active()) {
        m_session.reset();
        return;
    }
    Deadline deadline = 0;
    deadlineIn(deadline, kCloseTimeMs);
    while (!deadlinePassed(deadline)) {
        if (m_session->shutdown(true) == IoResult::Ok) break;
        std::this_thread::sleep_for(kCloseRetryInterval);
    }
    m_session.reset();
}

}  // namespace hv
