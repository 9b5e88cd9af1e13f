// A TLS connection whose writes are datagrams: each write is one record and
// each read returns one record. Used by relay tunnels; network thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "net/io_result.h"
#include "tls/bio_pair.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"

namespace hv {

// The largest datagram a tunnel carries in one record.
inline constexpr int32_t kTlsMaxDatagram = 2048;

// A write the TLS library asked to repeat is held and repeated from the same
// buffer before the next datagram.
class TlsConnection {
public:
    // Nothing when the connection object cannot be made (see SslConnection).
    static std::optional<TlsConnection> create(const SslContext& context, BioPair& bioPair,
                                               const SslOptions& options);
    // Releases the connection object (close_notify attempted once).
    ~TlsConnection();
    TlsConnection(TlsConnection&&) noexcept = default;
    // Releases this connection object first, as the destructor does.
    TlsConnection& operator=(TlsConnection&& other) noexcept;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // One record: Ok with length (capacity in) set to its size. A record
    // larger than the capacity is dropped whole (WouldBlock, length 0).
    IoResult read(uint8_t* buffer, int32_t& length);
    // One datagram of 1 to kTlsMaxDatagram bytes as one record. A write that
    // would block is held and answered Ok; while it still cannot go out the
    // next datagram is refused with WouldBlock.
    IoResult write(const uint8_t* data, int32_t length);
    IoResult handshake();
    // Tries a held write again; Ok when none is left held.
    IoResult flush();
    // The connection waits for its socket to take data: a held write, or a
    // step that wanted to write.
    bool wantsWrite() const;
    // Records read from the socket but not yet taken: the socket may show
    // nothing more while they wait.
    bool hasBufferedInput() const;
    // The most a record adds to the datagram it carries.
    size_t sealOverhead() const;

private:
    explicit TlsConnection(SslConnection ssl) : m_ssl(std::move(ssl)) {}
    void release();
    // Reads and drops what is left of the record a read did not take whole.
    void discardRecordRest();

    int32_t m_pendingLength = 0;
    SslConnection m_ssl;
    uint8_t m_pending[kTlsMaxDatagram] = {};
};

}  // namespace hv
