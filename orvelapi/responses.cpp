/*
 * Turns an HTTP response into an operation's response record. The body is read whole and closed;
 * then, for a JSON-typed content type, it is decoded as the answer record on status 200 or as the
 * service's error record otherwise. One template does this for every operation, and a macro stamps
 * out the named Parse functions.
 */
#include "orvelapi/responses.h"

#include "orvelapi/model_json.h"

namespace orvelapi {

namespace {

// Closes the body once, whatever way the parser leaves; a close error is ignored.
class CloseOnExit {
public:
    explicit CloseOnExit(BodyStream* body) : m_body(body) {}
    // Runs when the inner scope ends, so the body is closed after a read error as well as after
    // success, and always before any decoding.
    ~CloseOnExit() {
        if (m_body) (void)m_body->close();
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    BodyStream* m_body;
};

template <typename R>
Result<R> parseResponse(std::shared_ptr<HttpResponse> rsp) {
    std::string body;
    {
        CloseOnExit closer(rsp->Body.get());
        if (rsp->Body) {
            auto read = readAll(*rsp->Body);
            if (!read) return Result<R>::fail(*read.error);
            body = std::move(*read.value);
        }
    }
    R record;
    record.Body = std::move(body);
    record.HTTPResponse = rsp;
    // A non-JSON content type leaves both decoded fields empty, whatever the status.
    if (isJsonContentType(rsp->Header.get("Content-Type"))) {
        if (rsp->StatusCode == 200) {
            using Answer = typename decltype(record.JSON200)::value_type;
            auto decoded = decodeJson<Answer>(record.Body);
            if (!decoded) return Result<R>::fail(*decoded.error);
            record.JSON200 = std::move(*decoded.value);
        } else {
            // Any status other than 200, including other 2xx codes, is decoded as a ServiceError;
            // a body that does not fit fails the whole parse.
            auto decoded = decodeJson<ServiceError>(record.Body);
            if (!decoded) return Result<R>::fail(*decoded.error);
            record.JSONDefault = std::move(*decoded.value);
        }
    }
    return Result<R>::ok(std::move(record));
}

}  // namespace

bool isJsonContentType(std::string_view contentType) { return contentType.find("json") != std::string_view::npos; }

#define ORVELAPI_PARSER(Name)                                                  \
    Result<Name##Response> Parse##Name##Response(std::shared_ptr<HttpResponse> rsp) { \
        return parseResponse<Name##Response>(std::move(rsp));                  \
    }
ORVELAPI_PARSER(ListAgents)
ORVELAPI_PARSER(MoveDir)
ORVELAPI_PARSER(SearchAgents)
ORVELAPI_PARSER(DeleteAgent)
ORVELAPI_PARSER(GetAgent)
ORVELAPI_PARSER(MoveAgent)
ORVELAPI_PARSER(ListDeployments)
ORVELAPI_PARSER(CreateDeployment)
ORVELAPI_PARSER(DeleteDeployment)
ORVELAPI_PARSER(GetDeployment)
ORVELAPI_PARSER(CreateMeeting)
ORVELAPI_PARSER(GetRelays)
ORVELAPI_PARSER(ListTeams)
ORVELAPI_PARSER(GetTeam)
#undef ORVELAPI_PARSER

}  // namespace orvelapi
