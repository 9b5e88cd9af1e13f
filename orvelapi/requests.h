// The request builders of the fourteen operations: method, URL under the
// service's base URL, query parameters and JSON body. They send nothing and
// add no header but the body's content type.
#pragma once

#include <memory>
#include <string_view>

#include "orvelapi/error.h"
#include "orvelapi/http.h"
#include "orvelapi/models.h"

namespace orvelapi {

// The content type that the record-taking builders hand to their WithBody forms.
inline constexpr char kJsonContentType[] = "application/json";

// A null params pointer builds the URL with no query at all; otherwise the parameters are sent in
// a fixed order.
Result<HttpRequest> NewListAgentsRequest(std::string_view server, const ListAgentsParams* params);
Result<HttpRequest> NewMoveDirRequest(std::string_view server, const MoveDirRequest& body);
// Takes any stream and content type as given; a null body still gets the Content-Type header, and
// a stream without a known size gets ContentLength -1.
Result<HttpRequest> NewMoveDirRequestWithBody(std::string_view server, std::string_view contentType,
                                              std::shared_ptr<BodyStream> body);
Result<HttpRequest> NewSearchAgentsRequest(std::string_view server, const SearchAgentsParams* params);
// Fails for the ids "." and ".."; any other id is escaped into one path segment.
Result<HttpRequest> NewDeleteAgentRequest(std::string_view server, std::string_view id);
Result<HttpRequest> NewGetAgentRequest(std::string_view server, std::string_view id);
Result<HttpRequest> NewMoveAgentRequest(std::string_view server, std::string_view id, const MoveAgentRequest& body);
Result<HttpRequest> NewMoveAgentRequestWithBody(std::string_view server, std::string_view id,
                                                std::string_view contentType, std::shared_ptr<BodyStream> body);
Result<HttpRequest> NewListDeploymentsRequest(std::string_view server, const ListDeploymentsParams* params);
Result<HttpRequest> NewCreateDeploymentRequest(std::string_view server, const CreateDeploymentRequest& body);
Result<HttpRequest> NewCreateDeploymentRequestWithBody(std::string_view server, std::string_view contentType,
                                                       std::shared_ptr<BodyStream> body);
Result<HttpRequest> NewDeleteDeploymentRequest(std::string_view server, std::string_view id);
Result<HttpRequest> NewGetDeploymentRequest(std::string_view server, std::string_view id);
// Fails, with no request, when the body cannot be written as JSON, as for a free-form Request
// holding a number JSON cannot carry.
Result<HttpRequest> NewCreateMeetingRequest(std::string_view server, const CreateMeetingRequest& body);
Result<HttpRequest> NewCreateMeetingRequestWithBody(std::string_view server, std::string_view contentType,
                                                    std::shared_ptr<BodyStream> body);
Result<HttpRequest> NewGetRelaysRequest(std::string_view server, const GetRelaysParams* params);
// Both Limit and StartingAfter are optional, so a params record with neither gives a URL without a
// query.
Result<HttpRequest> NewListTeamsRequest(std::string_view server, const ListTeamsParams* params);
Result<HttpRequest> NewGetTeamRequest(std::string_view server, std::string_view id);

}  // namespace orvelapi
