// The TLS library's error queue written into the library's log.
#pragma once

namespace hv {

// One "OpenSSL error: %s" line per entry of the calling thread's TLS error
// queue, oldest first; the queue is empty afterwards.
void logSslErrors();

}  // namespace hv
