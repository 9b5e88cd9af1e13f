// Response records: an operation's answer as the raw body, the HTTP
// response, and the body decoded as the operation's answer record (status
// 200) or as the service's error record (any other status), each only when
// the content type is JSON-typed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvelapi/error.h"
#include "orvelapi/http.h"
#include "orvelapi/models.h"

namespace orvelapi {

template <typename T>
struct ResponseRecord {
    // The whole body as received, possibly empty.
    std::string Body;
    // Status, status text and headers; its body has been read and closed: use Body.
    std::shared_ptr<HttpResponse> HTTPResponse;
    // Present when the status is 200, the content type JSON-typed and the body decoded.
    std::optional<T> JSON200;
    // Present when the status is not 200, the content type JSON-typed and the body decoded.
    std::optional<ServiceError> JSONDefault;

    // The HTTP status code, 0 without an HTTP response.
    int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; }
};

struct ListAgentsResponse : ResponseRecord<AgentList> {};
struct MoveDirResponse : ResponseRecord<MoveDirResult> {};
struct SearchAgentsResponse : ResponseRecord<AgentSearchResultList> {};
struct DeleteAgentResponse : ResponseRecord<DeletedAgent> {};
struct GetAgentResponse : ResponseRecord<Agent> {};
struct MoveAgentResponse : ResponseRecord<Agent> {};
struct ListDeploymentsResponse : ResponseRecord<DeploymentList> {};
struct CreateDeploymentResponse : ResponseRecord<Deployment> {};
struct DeleteDeploymentResponse : ResponseRecord<DeletedDeployment> {};
struct GetDeploymentResponse : ResponseRecord<Deployment> {};
struct CreateMeetingResponse : ResponseRecord<Meeting> {};
struct GetRelaysResponse : ResponseRecord<RelayList> {};
struct ListTeamsResponse : ResponseRecord<TeamList> {};
struct GetTeamResponse : ResponseRecord<Team> {};

// The content type is JSON-typed when it contains "json", letter case as is.
bool isJsonContentType(std::string_view contentType);

// Each reads the response body to its end and closes it (also on failure);
// then decodes it as described above. Returns the record, or the read or
// decoding error unchanged and no record. `rsp` must not be null.
Result<ListAgentsResponse> ParseListAgentsResponse(std::shared_ptr<HttpResponse> rsp);
Result<MoveDirResponse> ParseMoveDirResponse(std::shared_ptr<HttpResponse> rsp);
Result<SearchAgentsResponse> ParseSearchAgentsResponse(std::shared_ptr<HttpResponse> rsp);
Result<DeleteAgentResponse> ParseDeleteAgentResponse(std::shared_ptr<HttpResponse> rsp);
Result<GetAgentResponse> ParseGetAgentResponse(std::shared_ptr<HttpResponse> rsp);
Result<MoveAgentResponse> ParseMoveAgentResponse(std::shared_ptr<HttpResponse> rsp);
Result<ListDeploymentsResponse> ParseListDeploymentsResponse(std::shared_ptr<HttpResponse> rsp);
Result<CreateDeploymentResponse> ParseCreateDeploymentResponse(std::shared_ptr<HttpResponse> rsp);
Result<DeleteDeploymentResponse> ParseDeleteDeploymentResponse(std::shared_ptr<HttpResponse> rsp);
Result<GetDeploymentResponse> ParseGetDeploymentResponse(std::shared_ptr<HttpResponse> rsp);
Result<CreateMeetingResponse> ParseCreateMeetingResponse(std::shared_ptr<HttpResponse> rsp);
Result<GetRelaysResponse> ParseGetRelaysResponse(std::shared_ptr<HttpResponse> rsp);
Result<ListTeamsResponse> ParseListTeamsResponse(std::shared_ptr<HttpResponse> rsp);
Result<GetTeamResponse> ParseGetTeamResponse(std::shared_ptr<HttpResponse> rsp);

}  // namespace orvelapi
