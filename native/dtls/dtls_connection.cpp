/*
 * Wraps one SslConnection for the stream engine. Each read, write and handshake step either
 * succeeds or passes its raw result through mapResult, which also drives DTLS retransmission and
 * the time-out. Path facts and marks travel to the session's write BIO as control commands through
 * askBio, so the record and handshake events reach the transport in step with the TLS calls.
 */
#include "dtls/dtls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <optional>
#include <utility>

#include "base/log.h"
#include "base/programming_error.h"
#include "multipath/mimo_controls.h"

namespace hv {

std::unique_ptr<DtlsConnection> DtlsConnection::create(const SslContext& context, BioPair& bioPair,
                                                       const SslOptions& options,
                                                       int64_t timeoutLimitSeconds) {
    // A failed SslConnection::create leaves no partial object; the caller gets nullptr.
    std::optional<SslConnection> ssl = SslConnection::create(context, bioPair, options);
    if (!ssl) return nullptr;
    return std::unique_ptr<DtlsConnection>(
        new DtlsConnection(std::move(*ssl), timeoutLimitSeconds));
}

DtlsConnection::DtlsConnection(SslConnection ssl, int64_t timeoutLimitSeconds)
    : m_ssl(std::move(ssl)), m_timeoutLimitSeconds(timeoutLimitSeconds) {}

DtlsConnection::~DtlsConnection() {
    int32_t raw = 0;
    // Passing false releases the connection without waiting for the peer's close_notify.
    m_ssl.destroy(false, raw);
}

IoResult DtlsConnection::read(uint8_t* buffer, int32_t& length) {
    // A missing buffer or a non-positive capacity is rejected before the TLS library is reached.
    if (buffer == nullptr || length <= 0) return IoResult::Error;
    int32_t raw = 0;
    if (m_ssl.read(buffer, length, raw) == TlsResult::Ok) {
        // The record came in the datagram read last: its sender is the peer.
        askBio(BIO_CTRL_MIMO_RECORD_ACCEPTED);
        return IoResult::Ok;
    }
    // A failed read reports no bytes, so the caller never uses stale buffer contents.
    length = 0;
    return mapResult(raw);
}

IoResult DtlsConnection::write(const uint8_t* data, int32_t length, Asks asks) {
    if (data == nullptr || length <= 0) return IoResult::Error;
    // The mark holds only while this record is sealed and sent: nothing
    // else the TLS library writes may go where an asking record goes.
    if (asks == Asks::Yes) askBio(BIO_CTRL_MIMO_RECORD_ASKS, 1);
    int32_t raw = 0;
    const TlsResult written = m_ssl.write(data, length, raw);
    // The mark is cleared whether or not the write succeeded, so it never carries over to later
    // TLS output.
    if (asks == Asks::Yes) askBio(BIO_CTRL_MIMO_RECORD_ASKS, 0);
    if (written == TlsResult::Ok) return IoResult::Ok;
    return mapResult(raw);
}

IoResult DtlsConnection::handshake() {
    int32_t raw = 0;
    if (m_ssl.handshake(raw) == TlsResult::Ok) {
        // The pinned certificate's owner sent the flight that completed it.
        askBio(BIO_CTRL_MIMO_HANDSHAKE_DONE);
        return IoResult::Ok;
    }
    return mapResult(raw);
}

IoResult DtlsConnection::shutdown(bool retry) {
    if (!m_ssl.isOpen()) return IoResult::Ok;
    int32_t raw = 0;
    // SSL_in_init is true until the handshake completes.
    if (SSL_in_init(m_ssl.get())) {
        // Nothing was established that a close_notify could end. TLS
        // libraries answer a shutdown mid-handshake with success or with a
        // failure; retrying a failure would only hold up the session's end.
        m_ssl.destroy(false, raw);
        // Drops whatever the abandoned shutdown queued, so a later error check on this thread does
        // not see it.
        ERR_clear_error();
        return IoResult::Ok;
    }
    // Only a failure seen while retrying is reported; without retry, or on any other outcome, the
    // caller gets Ok.
    if (m_ssl.destroy(retry, raw) == SslShutdown::Failed && retry) return mapResult(raw);
    return IoResult::Ok;
}

IoResult DtlsConnection::mapResult(int32_t raw) {
    int32_t errorClass = 0;
    const IoResult result = m_ssl.toIoResult(raw, errorClass);
    // Only a call that waits for the peer's data consults the retransmission timer; every other
    // class keeps its plain mapping.
    if (errorClass != SSL_ERROR_WANT_READ) return result;

    timeval left{};
    // With no timer running, the call simply waits for the peer.
    if (DTLSv1_get_timeout(m_ssl.get(), &left) != 1) return IoResult::WouldBlock;
    if (left.tv_sec > 0 || left.tv_usec > 0) {
        // For example, with a limit of 60 s, a timer showing 2 s left gives the mapped result,
        // while one showing 64 s left ends the connection as TimedOut.
        if (left.tv_sec < m_timeoutLimitSeconds) return result;
        logMessage(
            "Connection timed out. DTLS timeout limit: %i seconds. DTLS timeout: %i seconds, %i "
            "microseconds",
            static_cast<int>(m_timeoutLimitSeconds), static_cast<int>(left.tv_sec),
            static_cast<int>(left.tv_usec));
        return IoResult::TimedOut;
    }

    // The timer has run out: the TLS library resends the last flight here.
    const int handled = DTLSv1_handle_timeout(m_ssl.get());
    // Both 0 (nothing to handle) and 1 (flight resent) leave the call waiting for the peer.
    if (handled == 0 || handled == 1) return IoResult::WouldBlock;
    if (handled == -1) {
        // A resend blocked by a full transport is retried on a later call; any other failure is
        // fatal.
        return SSL_get_error(m_ssl.get(), -1) == SSL_ERROR_WANT_WRITE ? IoResult::WouldBlock
                                                                       : IoResult::Error;
    }
    programmingError("Unknown return value from DTLSv1_handle_timeout");
}

std::optional<Deadline> DtlsConnection::retransmitAt() {
    timeval left{};
    if (DTLSv1_get_timeout(m_ssl.get(), &left) != 1) return std::nullopt;
    // For example, 1 s and 500,000 µs left gives a deadline 1,500,000,000 ns after now.
    return steadyNowNs() + static_cast<int64_t>(left.tv_sec) * 1000000000 + static_cast<int64_t>(left.tv_usec) * 1000;
}

long DtlsConnection::askBio(int command, long argument) {
    // The write BIO is the transport's datagram BIO, so the query reaches the path that carries
    // the records.
    return BIO_ctrl(SSL_get_wbio(m_ssl.get()), command, argument, nullptr);
}

int32_t DtlsConnection::rttMs() { return static_cast<int32_t>(askBio(BIO_CTRL_MIMO_RTT)); }

int32_t DtlsConnection::rtoMs() { return static_cast<int32_t>(askBio(BIO_CTRL_MIMO_RTO)); }

void DtlsConnection::dataUnanswered() { askBio(BIO_CTRL_MIMO_DATA_UNANSWERED); }

bool DtlsConnection::peerProofWanted() { return askBio(BIO_CTRL_MIMO_PROOF_WANTED) != 0; }

uint8_t DtlsConnection::origin() {
    // Only the low byte of the BIO's answer is the origin.
    return static_cast<uint8_t>(askBio(BIO_CTRL_MIMO_ORIGIN) & 0xff);
}

int32_t DtlsConnection::mtu() {
    return static_cast<int32_t>(askBio(BIO_CTRL_DGRAM_QUERY_MTU));
}

uint32_t DtlsConnection::payloadMtu() {
    // The MTU minus the bytes that sealing adds to each record. For example, an MTU of 1,400 with
    // 37 bytes of overhead leaves 1,363 bytes of payload.
    return static_cast<uint32_t>(askBio(BIO_CTRL_DGRAM_QUERY_MTU)) -
           static_cast<uint32_t>(SSL_max_seal_overhead(m_ssl.get()));
}

}  // namespace hv
