#include "tls/tls_connection.h"

#include <cstring>
#include <utility>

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
    int32_t raw = 0;
    if (m_ssl.read(buffer, length, raw) == TlsResult::Ok) return IoResult::Ok;
    length = 0;
    int32_t errorClass = 0;
    return m_ssl.toIoResult(raw, errorClass);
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
