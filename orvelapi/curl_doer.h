// The default HTTP doer: libcurl, a new handle per request. Server
// certificates are checked against the system's trust store; redirects are
// not followed (the answer is returned as it is), so the secret key header
// never travels to another host. There is no overall time-out beyond the
// request context, but a request that cannot connect, or whose answer
// stalls or grows beyond reason, ends with an error (TransferLimits). A
// transport failure reads like
//   Get "https://host/v1/teams": <what went wrong>
// and never carries a header value.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "orvelapi/error.h"
#include "orvelapi/http.h"

namespace orvelapi {

// Initialises libcurl for the process. The program's main calls it once
// before any thread starts; the doer also makes sure of it before its first
// request. Returns the initialisation error, if any.
Status globalInit();

// What one exchange may cost. A service that accepts the connection and then
// never answers, or answers a byte at a time, would otherwise hold a command
// for ever, and an endless answer would be held in memory whole. The program
// uses these values as they are; tests shrink them to see each limit act.
struct TransferLimits {
    // Name lookup, TCP connect and TLS handshake together.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Once connected, the exchange gives up when it moves fewer than
    // stallBytesPerSecond bytes a second for stallTime on end; waiting for
    // the first byte of the answer counts as moving none.
    std::chrono::seconds stallTime{30};
    long stallBytesPerSecond = 1024;
    // The largest answer is a list page of at most a hundred records.
    std::size_t maxBodyBytes = 16u << 20;
    // Every header field is kept in memory as well.
    std::size_t maxHeaderBytes = 256u << 10;
};

class CurlRequestDoer : public HttpRequestDoer {
public:
    explicit CurlRequestDoer(TransferLimits limits = {}) : m_limits(limits) {}
    Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& request) override;

private:
    TransferLimits m_limits;
};

}  // namespace orvelapi
