#include "tls/tls_connection.h"

#include <cstring>

namespace hv {

TlsConnection::TlsConnection(const SslContext& context, BioPair& bioPair, const SslOptions& options,
                             uint32_t& error)
    : m_ssl(context, bioPair, options, error) {}

TlsConnection::~TlsConnection() {
    int32_t raw = 0;
    m_ssl.destroy(false, raw);
}

IoResult TlsConnection::read(uint8_t* buffer, int32_t& length) {
    if (buffer == nullptr || length <= 0) return IoResult::Error;
    int32_t raw = 0;
    if (m_ssl.read(buffer, length, raw) == 0) return IoResult::Ok;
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
        if (m_ssl.write(m_pending, m_pendingLength, raw) != 0) {
            return m_ssl.toIoResult(raw, errorClass);
        }
    }
    m_pendingLength = 0;
    std::memcpy(m_pending, data, static_cast<size_t>(length));
    if (m_ssl.write(m_pending, length, raw) == 0) return IoResult::Ok;
    const IoResult result = m_ssl.toIoResult(raw, errorClass);
    if (errorClass == SSL_ERROR_WANT_WRITE) {
        m_pendingLength = length;
        return IoResult::Ok;
    }
    return result;
}

IoResult TlsConnection::handshake() {
    int32_t raw = 0;
    if (m_ssl.handshake(raw) == 0) return IoResult::Ok;
    int32_t errorClass = 0;
    return m_ssl.toIoResult(raw, errorClass);
}

size_t TlsConnection::sealOverhead() const { return SSL_max_seal_overhead(m_ssl.get()); }

}  // namespace hv
