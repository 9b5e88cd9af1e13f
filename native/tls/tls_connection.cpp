#include "tls/tls_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"

namespace hv {

std::optional<TlsConnection> TlsConnection::create(const SslContext& context, BioPair& bioPair,
                                                   const SslOptions& options) {
    std::optional<SslConnection> ssl = SslConnection::create(context, bioPair, options);
    if (!ssl) return std::nullopt;
    return TlsConnection(std::move(*ssl));
}

TlsConnection::~TlsConnection() { release(); }

TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
    if (this != &other) {
        release();
        m_pendingLength = other.m_pendingLength;
        m_ssl = std::move(other.m_ssl);
        std::memcpy(m_pending, other.m_pending, sizeof m_pending);
    }
    return *this;
}

void TlsConnection::release() {
    int32_t raw = 0;
    m_ssl.destroy(false, raw);
}

IoResult TlsConnection::read(uint8_t* buffer, int32_t& length) {
    if (buffer == nullptr || length <= 0) return IoResult::Error;
    const int32_t capacity = length;
    int32_t raw = 0;
    if (m_ssl.read(buffer, length, raw) == TlsResult::Ok) {
        // A read never spans two records, and what it leaves of one waits
        // for the next read: a record larger than the buffer would come out
        // as two datagrams. It is dropped whole instead, as a datagram too
        // large for a socket's buffer would be.
        if (SSL_pending(m_ssl.get()) == 0) return IoResult::Ok;
        discardRecordRest();
        logMessage("Dropped a tunnel record larger than %i bytes", static_cast<int>(capacity));
        length = 0;
        return IoResult::WouldBlock;
    }
    length = 0;
    int32_t errorClass = 0;
    return m_ssl.toIoResult(raw, errorClass);
}

void TlsConnection::discardRecordRest() {
    uint8_t scratch[256];
    for (int pending = SSL_pending(m_ssl.get()); pending > 0; pending = SSL_pending(m_ssl.get())) {
        // Buffered bytes only: the transport is not read while any are left.
        int32_t length = std::min<int32_t>(pending, static_cast<int32_t>(sizeof scratch));
        int32_t raw = 0;
        if (m_ssl.read(scratch, length, raw) != TlsResult::Ok) return;
    }
}

IoResult TlsConnection::write(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0 || length > kTlsMaxDatagram) return IoResult::Error;
    int32_t raw = 0;
    int32_t errorClass = 0;
    if (m_pendingLength > 0) {
        // The TLS library insists on the same buffer and length for a
        // repeated write.
        if (m_ssl.write(m_pending, m_pendingLength, raw) != TlsResult::Ok) {
            return m_ssl.toIoResult(raw, errorClass);
        }
    }
    m_pendingLength = 0;
    std::memcpy(m_pending, data, static_cast<size_t>(length));
    if (m_ssl.write(m_pending, length, raw) == TlsResult::Ok) return IoResult::Ok;
    const IoResult result = m_ssl.toIoResult(raw, errorClass);
    if (errorClass == SSL_ERROR_WANT_WRITE) {
        m_pendingLength = length;
        return IoResult::Ok;
    }
    return result;
}

IoResult TlsConnection::handshake() {
    int32_t raw = 0;
    if (m_ssl.handshake(raw) == TlsResult::Ok) return IoResult::Ok;
    int32_t errorClass = 0;
    return m_ssl.toIoResult(raw, errorClass);
}

IoResult TlsConnection::flush() {
    if (m_pendingLength == 0) return IoResult::Ok;
    int32_t raw = 0;
    int32_t errorClass = 0;
    if (m_ssl.write(m_pending, m_pendingLength, raw) != TlsResult::Ok) return m_ssl.toIoResult(raw, errorClass);
    m_pendingLength = 0;
    return IoResult::Ok;
}

bool TlsConnection::wantsWrite() const { return m_pendingLength > 0 || SSL_want_write(m_ssl.get()); }

bool TlsConnection::hasBufferedInput() const { return SSL_has_pending(m_ssl.get()) == 1; }

size_t TlsConnection::sealOverhead() const { return SSL_max_seal_overhead(m_ssl.get()); }

}  // namespace hv
