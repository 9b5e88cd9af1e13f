#include "tls/ssl_connection.h"

#include "base/log.h"
#include "base/programming_error.h"
#include "net/socket.h"
#include "tls/ssl_errors.h"

namespace hv {

SslConnection::SslConnection(const SslContext& context, BioPair& bioPair, const SslOptions& options,
                             uint32_t& error) {
    error = 1;
    m_ssl.reset(SSL_new(context.get()));
    if (!m_ssl) {
        logMessage("Could not run OpenSSL SSL_new");
        logMessage("Could not create OpenSSL structures");
        return;
    }
    // The same BIO for both directions: one reference passes to the
    // connection object.
    SSL_set_bio(m_ssl.get(), bioPair.readBio, bioPair.writeBio);
    bioPair.ownedBySsl = true;

    switch (options.mode) {
        case SslMode::Connect: SSL_set_connect_state(m_ssl.get()); break;
        case SslMode::Accept: SSL_set_accept_state(m_ssl.get()); break;
        default: programmingError("SSL mode not handled");
    }
    if (options.sniHost) SSL_set_tlsext_host_name(m_ssl.get(), options.sniHost->c_str());
    error = 0;
}

SslConnection::~SslConnection() {
    if (m_ssl) {
        programmingError(
            "Destructor entered in SSL with m_ssl still alive, destroy was never called");
    }
}

::SSL* SslConnection::get() const {
    if (!m_ssl) programmingError("m_ssl is nullptr");
    return m_ssl.get();
}

int SslConnection::read(uint8_t* buffer, int32_t& length, int32_t& raw) {
    if (buffer == nullptr || length <= 0) programmingError("SSL::read without a buffer");
    const int result = SSL_read(get(), buffer, length);
    if (result > 0) {
        length = result;
        return 0;
    }
    raw = result;
    return 1;
}

int SslConnection::write(const uint8_t* data, int32_t length, int32_t& raw) {
    if (data == nullptr || length <= 0) programmingError("SSL::write without data");
    const int result = SSL_write(get(), data, length);
    raw = result;
    return result == length ? 0 : 1;
}

int SslConnection::handshake(int32_t& raw) {
    raw = SSL_do_handshake(get());
    return raw == 1 ? 0 : 1;
}

int SslConnection::destroy(bool retry, int32_t& raw) {
    if (!m_ssl) return 0;
    raw = SSL_shutdown(m_ssl.get());
    if (raw == 0 && retry) return 2;
    if (raw == -1) {
        if (!retry) m_ssl.reset();
        return 1;
    }
    m_ssl.reset();
    return 0;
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
            if (error != 0) return ioResultFromErrno(error);
            logMessage(
                "SSL_ERROR_SYSCALL with zero socketError(), perhaps due to ICMP Destination "
                "Unreachable");
            return IoResult::WouldBlock;
        case SSL_ERROR_SSL: logSslErrors(); return IoResult::Error;
        default: return IoResult::Error;
    }
}

}  // namespace hv
