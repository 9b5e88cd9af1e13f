/*
 * Writes each queued TLS library error to the log as readable text.
 */
#include "tls/ssl_errors.h"

#include <openssl/err.h>

#include "base/log.h"

namespace hv {

void logSslErrors() {
    while (unsigned long code = ERR_get_error()) {
        char text[512] = {};
        // Longer texts are cut to fit and stay terminated.
        ERR_error_string_n(code, text, sizeof text);
        logMessage("OpenSSL error: %s", text);
    }
}

}  // namespace hv
