// One TLS or DTLS connection object over a BioPair, with its non-blocking
// read, write, handshake and shutdown steps and the mapping of the TLS
// library's error classes to IoResult. Lives on one network thread.
//
// Life: constructed -> handshake/read/write any number of times -> destroy
// (with retry while it answers 2, then once without retry, which always
// frees) -> destructor. Destroying an SslConnection whose connection object
// was never released is a programming error.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/io_result.h"
#include "tls/bio_pair.h"
#include "tls/ssl_context.h"

namespace hv {

enum class SslMode : int32_t {
    Connect = 0,  // client
    Accept = 1,   // server
};

struct SslOptions {
    SslMode mode = SslMode::Connect;
    std::optional<std::string> sniHost;  // sent as server name when present
};

class SslConnection {
public:
    // Takes the BIO of bioPair over (setting ownedBySsl) once the connection
    // object exists; error 0 on success, 1 when the object cannot be made
    // (the BIO then stays with the pair's owner). The context must outlive
    // the connection.
    SslConnection(const SslContext& context, BioPair& bioPair, const SslOptions& options,
                  uint32_t& error);
    ~SslConnection();
    SslConnection(const SslConnection&) = delete;
    SslConnection& operator=(const SslConnection&) = delete;

    // The connection object; stops the process when there is none.
    ::SSL* get() const;
    // False once destroy has released the connection object.
    bool isOpen() const { return m_ssl != nullptr; }

    // 0 with length set to the bytes read, or 1 with raw set for toIoResult.
    // buffer present and length above 0.
    int read(uint8_t* buffer, int32_t& length, int32_t& raw);
    // 0 only when all bytes were accepted; 1 with raw otherwise.
    int write(const uint8_t* data, int32_t length, int32_t& raw);
    // One step: 0 when the handshake is complete, else 1 with raw.
    int handshake(int32_t& raw);
    // Sends close_notify and, unless told to retry an unfinished or failed
    // shutdown, frees the connection object: 0 done (freed), 1 failed,
    // 2 close_notify sent and the peer's not yet seen (kept, retry only).
    int destroy(bool retry, int32_t& raw);
    // The IoResult of a failed call's raw result; errorClass receives the TLS
    // library's error class.
    IoResult toIoResult(int32_t raw, int32_t& errorClass) const;

private:
    bssl::UniquePtr<::SSL> m_ssl;
};

}  // namespace hv
