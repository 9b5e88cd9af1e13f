/*
 * Wraps one SSL object. create makes it from a context, gives it the pair's BIO, sets client or
 * server mode, and sets the optional SNI name. read, write and handshake return a TlsResult and
 * pass back the library's raw return value. toIoResult turns that raw value into an IoResult
 * through SSL_get_error, so it must run right after the call that produced it. destroy must
 * release the SSL object before the wrapper is destroyed or assigned over; otherwise
 * expectReleased raises a programming error.
 */
#include "tls/ssl_connection.h"

#include "base/log.h"
#include "base/programming_error.h"
#include "net/socket.h"
#include "tls/ssl_errors.h"

namespace hv {

std::optional<SslConnection> SslConnection::create(const SslContext& context, BioPair& bioPair,
                                                   const SslOptions& options) {
    // The connection inherits the context's configuration.
    bssl::UniquePtr<::SSL> ssl(SSL_new(context.get()));
    if (!ssl) {
        logMessage("Could not run OpenSSL SSL_new");
        logMessage("Could not create OpenSSL structures");
        return std::nullopt;
    }
    // The same BIO for both directions: one reference passes to the
    // connection object.
    SSL_set_bio(ssl.get(), bioPair.readBio, bioPair.writeBio);
    // From here the BIO is freed with the SSL object; no failure path follows.
    bioPair.ownedBySsl = true;

    switch (options.mode) {
        case SslMode::Connect: SSL_set_connect_state(ssl.get()); break;
        case SslMode::Accept: SSL_set_accept_state(ssl.get()); break;
        // Any mode other than Connect or Accept is a programming error.
        default: programmingError("SSL mode not handled");
    }
    // The SNI name is sent only when one is given.
    if (options.sniHost) SSL_set_tlsext_host_name(ssl.get(), options.sniHost->c_str());
    return SslConnection(std::move(ssl));
}

SslConnection::~SslConnection() { expectReleased(); }

// Assigning over a live connection is a programming error, the same as destroying one.
SslConnection& SslConnection::operator=(SslConnection&& other) noexcept {
    if (this != &other) {
        expectReleased();
        m_ssl = std::move(other.m_ssl);
    }
    return *this;
}

void SslConnection::expectReleased() const {
    if (m_ssl) {
        programmingError(
            "Destructor entered in SSL with m_ssl still alive, destroy was never called");
    }
}

::SSL* SslConnection::get() const {
    if (!m_ssl) programmingError("m_ssl is nullptr");
    return m_ssl.get();
}

TlsResult SslConnection::read(uint8_t* buffer, int32_t& length, int32_t& raw) {
    // A null buffer or a capacity of zero or less is a programming error.
    if (buffer == nullptr || length <= 0) programmingError("SSL::read without a buffer");
    const int result = SSL_read(get(), buffer, length);
    if (result > 0) {
        // On success length becomes the bytes read and raw is left unchanged; raw is set only on
        // failure.
        length = result;
        return TlsResult::Ok;
    }
    raw = result;
    return TlsResult::Failed;
}

TlsResult SslConnection::write(const uint8_t* data, int32_t length, int32_t& raw) {
    if (data == nullptr || length <= 0) programmingError("SSL::write without data");
    const int result = SSL_write(get(), data, length);
    raw = result;
    // A partial write also counts as Failed; raw keeps the library's value for toIoResult.
    return result == length ? TlsResult::Ok : TlsResult::Failed;
}

TlsResult SslConnection::handshake(int32_t& raw) {
    // 1 means the handshake is complete; any other value is for toIoResult to classify.
    raw = SSL_do_handshake(get());
    return raw == 1 ? TlsResult::Ok : TlsResult::Failed;
}

// SSL_shutdown returns 0 when close_notify is sent but the peer's has not arrived. With retry the
// object is kept and InProgress asks for another call; without retry, 0 is treated as done. On -1,
// retry keeps the object for another try, while no retry frees it. For example, retry false and
// raw 0 frees the SSL and returns Done.
SslShutdown SslConnection::destroy(bool retry, int32_t& raw) {
    if (!m_ssl) return SslShutdown::Done;
    raw = SSL_shutdown(m_ssl.get());
    if (raw == 0 && retry) return SslShutdown::InProgress;
    if (raw == -1) {
        if (!retry) m_ssl.reset();
        return SslShutdown::Failed;
    }
    m_ssl.reset();
    return SslShutdown::Done;
}

IoResult SslConnection::toIoResult(int32_t raw, int32_t& errorClass) const {
    if (!m_ssl) return IoResult::Error;
    // Read before the TLS library runs anything else on this thread.
    const int error = socketError();
    errorClass = SSL_get_error(m_ssl.get(), raw);
    switch (errorClass) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return IoResult::WouldBlock;
        case SSL_ERROR_ZERO_RETURN: logMessage("Received close_notify"); return IoResult::Closed;
        case SSL_ERROR_SYSCALL:
            // A nonzero error number is mapped directly; a stream the relay ended reaches here as
            // ECONNRESET from the socket BIO and maps to Closed.
            if (error != 0) return ioResultFromErrno(error);
            logMessage(
                "SSL_ERROR_SYSCALL with zero socketError(), perhaps due to ICMP Destination "
                "Unreachable");
            // With no error number the failure is logged and reported as WouldBlock, so the caller
            // tries again.
            return IoResult::WouldBlock;
        case SSL_ERROR_SSL: logSslErrors(); return IoResult::Error;
        default: return IoResult::Error;
    }
}

}  // namespace hv
