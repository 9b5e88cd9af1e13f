// The default HTTP doer: libcurl, a new handle per request. Server
// certificates are checked against the system's trust store; redirects are
// not followed (the answer is returned as it is), so the secret key header
// never travels to another host; there is no overall time-out beyond the
// request context. A transport failure reads like
//   Get "https://host/v1/teams": <what went wrong>
// and never carries a header value.
#pragma once

#include <memory>

#include "orvelapi/error.h"
#include "orvelapi/http.h"

namespace orvelapi {

// Initialises libcurl for the process. The program's main calls it once
// before any thread starts; the doer also makes sure of it before its first
// request. Returns the initialisation error, if any.
Status globalInit();

class CurlRequestDoer : public HttpRequestDoer {
public:
    Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& request) override;
};

}  // namespace orvelapi
