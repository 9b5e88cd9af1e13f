// What every command that calls the service shares: its command record with
// the configuration as pre-run hook, the client that sends the stored key,
// and the check of an answer (transport error, status, decoded body).
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "orvelapi/orvelapi.h"
#include "text/visible.h"

namespace orvelcli::cmd {

// A command with the given use line, short text and argument rule, whose
// pre-run hook loads the configuration.
std::unique_ptr<Command> serviceCommand(const char* use, const char* shortText, ArgRule rule, CommandFn run);

// A client on the compiled-in base URL whose one request editor sets the
// header x-api-key to `key` (when given) or to the secret key of the
// process-wide configuration at the moment the request is sent.
orvelapi::Result<orvelapi::ClientWithResponses> newClient();
orvelapi::Result<orvelapi::ClientWithResponses> newClientWithKey(std::string key);

// Tests and fuzz targets answer the service's requests in process: every
// client made after this call sends through `doer`; nullptr restores the
// HTTP client. Set before any command runs.
void setServiceDoerForTesting(std::shared_ptr<orvelapi::HttpRequestDoer> doer);

// The error for a 200 answer whose body was not decoded.
Error unexpectedResponseErr(const std::shared_ptr<orvelapi::HttpResponse>& response, std::size_t bodyLength);

// How one service call words the first two failures of its answer check:
// the call itself failed (transport, or the client could not read the
// answer), or the status is not 200 (with the raw body as received). Words
// that also log do it here, so that every call is checked by the same code.
struct AnswerWords {
    Error (*callFailed)(const Error& cause);
    Error (*notOk)(int status, const std::string& body);
};

// The words of the service commands: "API request failed: <cause>" and
// "API error (HTTP <status>): <body>".
extern const AnswerWords kCommandWords;

// The checks of one service call, in order: the call failed, the status is
// not 200, the 200 body was not decoded (always unexpectedResponseErr). On
// success, the decoded 200 body.
template <typename Response>
auto checkAnswer(orvelapi::Result<Response>&& answer, const AnswerWords& words = kCommandWords)
    -> orvelapi::Result<std::decay_t<decltype(*answer.value->JSON200)>> {
    using Body = std::decay_t<decltype(*answer.value->JSON200)>;
    using R = orvelapi::Result<Body>;
    // The cause may quote the answer's own bytes (a JSON syntax error does),
    // so it is shown made visible like every text from the service.
    if (!answer) return R::fail(words.callFailed(Error{visible(answer.error->message)}));
    Response& rsp = *answer.value;
    if (rsp.StatusCode() != 200) return R::fail(words.notOk(rsp.StatusCode(), rsp.Body));
    if (!rsp.JSON200) return R::fail(unexpectedResponseErr(rsp.HTTPResponse, rsp.Body.size()));
    return R::ok(std::move(*rsp.JSON200));
}

// A background context: the commands' calls have no deadline of their own;
// the HTTP client still ends one that cannot connect or whose answer stalls.
inline orvelapi::Context background() { return orvelapi::Context::Background(); }

}  // namespace orvelcli::cmd
