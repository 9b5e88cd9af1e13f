// One TLS or DTLS connection object over a BioPair, with its non-blocking
// read, write, handshake and shutdown steps and the mapping of the TLS
// library's error classes to IoResult. Lives on one network thread.
//
// Life: created -> handshake/read/write any number of times -> destroy
// (with retry while it answers InProgress, then once without retry, which
// always frees) -> destructor. Destroying an SslConnection whose connection
// object was never released is a programming error.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/io_result.h"
#include "tls/bio_pair.h"
#include "tls/ssl_context.h"
#include "tls/tls_result.h"

namespace hv {

enum class SslMode : int32_t {
    Connect = 0,  // client
    Accept = 1,   // server
};

struct SslOptions {
    SslMode mode = SslMode::Connect;
    std::optional<std::string> sniHost;  // sent as server name when present
};

// What a shutdown step came to.
enum class SslShutdown : int {
    Done = 0,        // the connection object is freed
    Failed = 1,      // raw holds the failure; freed unless retrying
    InProgress = 2,  // close_notify sent, the peer's not yet seen; kept (retry only)
};

class SslConnection {
public:
    // Takes the BIO of bioPair over (setting ownedBySsl) once the connection
    // object exists. Nothing, after its lines, when the object cannot be
    // made; the BIO then stays with the pair's owner.
    static std::optional<SslConnection> create(const SslContext& context, BioPair& bioPair,
                                               const SslOptions& options);
    ~SslConnection();
    SslConnection(SslConnection&&) noexcept = default;
    // Like the destructor, only over a connection that destroy released.
    SslConnection& operator=(SslConnection&& other) noexcept;
    SslConnection(const SslConnection&) = delete;
    SslConnection& operator=(const SslConnection&) = delete;

    // The connection object; stops the process when there is none.
    ::SSL* get() const;
    // False once destroy has released the connection object.
    bool isOpen() const { return m_ssl != nullptr; }

    // Ok with length set to the bytes read, or Failed with raw set for
    // toIoResult. buffer present and length above 0.
    TlsResult read(uint8_t* buffer, int32_t& length, int32_t& raw);
    // Ok only when all bytes were accepted; Failed with raw otherwise.
    TlsResult write(const uint8_t* data, int32_t length, int32_t& raw);
    // One step: Ok when the handshake is complete, else Failed with raw.
    TlsResult handshake(int32_t& raw);
    // Sends close_notify and, unless told to retry an unfinished or failed
    // shutdown, frees the connection object.
    SslShutdown destroy(bool retry, int32_t& raw);
    // The IoResult of a failed call's raw result; errorClass receives the TLS
    // library's error class.
    IoResult toIoResult(int32_t raw, int32_t& errorClass) const;

private:
    explicit SslConnection(bssl::UniquePtr<::SSL> ssl) : m_ssl(std::move(ssl)) {}
    void expectReleased() const;

    bssl::UniquePtr<::SSL> m_ssl;
};

}  // namespace hv
