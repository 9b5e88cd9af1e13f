/*
 * Implements the service client as one pipeline. Each typed operation builds its request from the
 * base URL and its arguments, then send attaches the context, runs the client's editors followed
 * by the call's editors, and hands the request to the HTTP doer. NewClient applies setup options
 * before it fixes up the base URL and picks the default doer, so options see the server exactly as
 * passed. ClientWithResponses methods call the matching raw operation through Raw and run the
 * matching parser only after a response arrives. A failure at any step (building, an editor, the
 * doer or a parser) is returned as it is.
 */
#include "orvelapi/client.h"

#include "orvelapi/curl_doer.h"
#include "orvelapi/requests.h"

namespace orvelapi {

// Runs every editor on the same request object, so a later editor sees what earlier ones changed;
// for example, a header set by a client editor can be overwritten by a per-call editor.
Status Client::applyEditors(const Context& ctx, HttpRequest& request, const RequestEditorList& extra) const {
    for (const auto& editor : RequestEditors) {
        // The first editor that reports an error ends the loop, so neither the remaining client
        // editors nor any of the extra ones run.
        if (auto err = editor(ctx, request)) return err;
    }
    // Per-call editors run only after all the client's own editors have succeeded.
    for (const auto& editor : extra) {
        if (auto err = editor(ctx, request)) return err;
    }
    // An empty status means every editor, in both lists, succeeded.
    return std::nullopt;
}

// Takes the built request by value so that it can attach the context and let editors change the
// request in place before the doer sees it.
Result<ResponsePtr> Client::send(const Context& ctx, Result<HttpRequest> built, const RequestEditorList& reqEditors) {
    // A request that could not be built stops here: its error is returned, no editor runs and
    // nothing is sent.
    if (!built) return Result<ResponsePtr>::fail(*built.error);
    HttpRequest& request = *built.value;
    // The context is attached before the editors run, so an editor can read it from the request or
    // replace it; the doer gets whatever is left.
    request.Ctx = ctx;
    // An editor error ends the call before the doer is used.
    if (auto err = applyEditors(ctx, request, reqEditors)) return Result<ResponsePtr>::fail(*err);
    // The doer's result is passed straight back; send never looks at the status code.
    return HttpClient->Do(request);
}

// Every operation has this shape: the matching New...Request builder gets the base URL and the
// arguments, and send does the rest. The params pointer reaches the builder unchanged.
Result<ResponsePtr> Client::ListAgents(const Context& ctx, const ListAgentsParams* params,
                                       const RequestEditorList& reqEditors) {
    return send(ctx, NewListAgentsRequest(Server, params), reqEditors);
}

// The WithBody variants forward the caller's content type and stream untouched; the stream is
// moved into the builder, so this call gives up its reference.
Result<ResponsePtr> Client::MoveDirWithBody(const Context& ctx, std::string_view contentType,
                                            std::shared_ptr<BodyStream> body, const RequestEditorList& reqEditors) {
    return send(ctx, NewMoveDirRequestWithBody(Server, contentType, std::move(body)), reqEditors);
}

// The typed variant hands the record to NewMoveDirRequest instead of a ready stream; sending and
// editing follow the same path.
Result<ResponsePtr> Client::MoveDir(const Context& ctx, const MoveDirRequest& body,
                                    const RequestEditorList& reqEditors) {
    return send(ctx, NewMoveDirRequest(Server, body), reqEditors);
}

// Same path as ListAgents, with a different builder and params type.
Result<ResponsePtr> Client::SearchAgents(const Context& ctx, const SearchAgentsParams* params,
                                         const RequestEditorList& reqEditors) {
    return send(ctx, NewSearchAgentsRequest(Server, params), reqEditors);
}

// The id is passed to the builder as given.
Result<ResponsePtr> Client::DeleteAgent(const Context& ctx, std::string_view id,
                                        const RequestEditorList& reqEditors) {
    return send(ctx, NewDeleteAgentRequest(Server, id), reqEditors);
}

// The id is passed to the builder as given.
Result<ResponsePtr> Client::GetAgent(const Context& ctx, std::string_view id, const RequestEditorList& reqEditors) {
    return send(ctx, NewGetAgentRequest(Server, id), reqEditors);
}

// Both the id and the caller's stream go to the builder; the stream is moved.
Result<ResponsePtr> Client::MoveAgentWithBody(const Context& ctx, std::string_view id, std::string_view contentType,
                                              std::shared_ptr<BodyStream> body, const RequestEditorList& reqEditors) {
    return send(ctx, NewMoveAgentRequestWithBody(Server, id, contentType, std::move(body)), reqEditors);
}

// Typed counterpart of MoveAgentWithBody for the same agent id.
Result<ResponsePtr> Client::MoveAgent(const Context& ctx, std::string_view id, const MoveAgentRequest& body,
                                      const RequestEditorList& reqEditors) {
    return send(ctx, NewMoveAgentRequest(Server, id, body), reqEditors);
}

// Same shape as the other params operations.
Result<ResponsePtr> Client::ListDeployments(const Context& ctx, const ListDeploymentsParams* params,
                                            const RequestEditorList& reqEditors) {
    return send(ctx, NewListDeploymentsRequest(Server, params), reqEditors);
}

// Caller-supplied content type and stream, moved into the builder.
Result<ResponsePtr> Client::CreateDeploymentWithBody(const Context& ctx, std::string_view contentType,
                                                     std::shared_ptr<BodyStream> body,
                                                     const RequestEditorList& reqEditors) {
    return send(ctx, NewCreateDeploymentRequestWithBody(Server, contentType, std::move(body)), reqEditors);
}

// Typed counterpart of CreateDeploymentWithBody.
Result<ResponsePtr> Client::CreateDeployment(const Context& ctx, const CreateDeploymentRequest& body,
                                             const RequestEditorList& reqEditors) {
    return send(ctx, NewCreateDeploymentRequest(Server, body), reqEditors);
}

// The id is passed to the builder as given.
Result<ResponsePtr> Client::DeleteDeployment(const Context& ctx, std::string_view id,
                                             const RequestEditorList& reqEditors) {
    return send(ctx, NewDeleteDeploymentRequest(Server, id), reqEditors);
}

// The id is passed to the builder as given.
Result<ResponsePtr> Client::GetDeployment(const Context& ctx, std::string_view id,
                                          const RequestEditorList& reqEditors) {
    return send(ctx, NewGetDeploymentRequest(Server, id), reqEditors);
}

// Caller-supplied content type and stream, moved into the builder.
Result<ResponsePtr> Client::CreateMeetingWithBody(const Context& ctx, std::string_view contentType,
                                                  std::shared_ptr<BodyStream> body,
                                                  const RequestEditorList& reqEditors) {
    return send(ctx, NewCreateMeetingRequestWithBody(Server, contentType, std::move(body)), reqEditors);
}

// Typed counterpart of CreateMeetingWithBody.
Result<ResponsePtr> Client::CreateMeeting(const Context& ctx, const CreateMeetingRequest& body,
                                          const RequestEditorList& reqEditors) {
    return send(ctx, NewCreateMeetingRequest(Server, body), reqEditors);
}

// Params pointer passed to the builder unchanged.
Result<ResponsePtr> Client::GetRelays(const Context& ctx, const GetRelaysParams* params,
                                      const RequestEditorList& reqEditors) {
    return send(ctx, NewGetRelaysRequest(Server, params), reqEditors);
}

// Params pointer passed to the builder unchanged.
Result<ResponsePtr> Client::ListTeams(const Context& ctx, const ListTeamsParams* params,
                                      const RequestEditorList& reqEditors) {
    return send(ctx, NewListTeamsRequest(Server, params), reqEditors);
}

// The id is passed to the builder as given.
Result<ResponsePtr> Client::GetTeam(const Context& ctx, std::string_view id, const RequestEditorList& reqEditors) {
    return send(ctx, NewGetTeamRequest(Server, id), reqEditors);
}

// The returned option owns its copy of the editor, so it can be reused. Each run appends one more
// copy, so applying it twice to one client makes that editor run twice on every request.
ClientSetupFn WithRequestEditorFn(RequestEditorFn editor) {
    // The lambda is not mutable, so push_back copies the captured editor rather than moving it
    // out, which keeps the option reusable.
    return [editor = std::move(editor)](Client& client) -> Status {
        client.RequestEditors.push_back(editor);
        return std::nullopt;
    };
}

// Example: server "svc/v1" with no options gives Server "svc/v1/" and a CurlRequestDoer; an empty
// server becomes "/".
Result<Client> NewClient(std::string server, const std::vector<ClientSetupFn>& options) {
    Client client;
    client.Server = std::move(server);
    // When an option fails, the half-built client is dropped and any later options do not run.
    for (const auto& option : options) {
        if (auto err = option(client)) return Result<Client>::fail(*err);
    }
    // This is checked after the options, so a Server that an option sets also gets the trailing
    // slash.
    if (!client.Server.ends_with('/')) client.Server += '/';
    // A doer installed by an option is kept; the default is made only when the field is still
    // empty.
    if (!client.HttpClient) client.HttpClient = std::make_shared<CurlRequestDoer>();
    return Result<Client>::ok(std::move(client));
}

// The new client is moved into shared ownership, so the wrapper keeps it alive through Raw.
Result<ClientWithResponses> NewClientWithResponses(std::string server, const std::vector<ClientSetupFn>& options) {
    auto client = NewClient(std::move(server), options);
    // A NewClient failure is passed on and no wrapper is made.
    if (!client) return Result<ClientWithResponses>::fail(*client.error);
    return Result<ClientWithResponses>::ok(ClientWithResponses(std::make_shared<Client>(std::move(*client.value))));
}

namespace {

// Sends through the raw operation; parses only when a response came back.
template <typename Response, typename Parse>
Result<Response> withResponse(Result<ResponsePtr> raw, Parse parse) {
    // When the raw call failed, the parser is not called and the error passes through as it is.
    if (!raw) return Result<Response>::fail(*raw.error);
    // The parser takes over the response pointer, and its result, success or error, is returned
    // unchanged.
    return parse(std::move(*raw.value));
}

}  // namespace

// Each WithResponse method pairs one raw operation with its parser. Because the call goes through
// Raw, any ClientInterface implementation can stand behind it.
Result<ListAgentsResponse> ClientWithResponses::ListAgentsWithResponse(const Context& ctx,
                                                                       const ListAgentsParams* params,
                                                                       const RequestEditorList& reqEditors) {
    return withResponse<ListAgentsResponse>(Raw->ListAgents(ctx, params, reqEditors), ParseListAgentsResponse);
}

Result<MoveDirResponse> ClientWithResponses::MoveDirWithBodyWithResponse(const Context& ctx,
                                                                         std::string_view contentType,
                                                                         std::shared_ptr<BodyStream> body,
                                                                         const RequestEditorList& reqEditors) {
    // The body and typed MoveDir variants share ParseMoveDirResponse because both yield the same
    // response record.
    return withResponse<MoveDirResponse>(Raw->MoveDirWithBody(ctx, contentType, std::move(body), reqEditors),
                                         ParseMoveDirResponse);
}

Result<MoveDirResponse> ClientWithResponses::MoveDirWithResponse(const Context& ctx, const MoveDirRequest& body,
                                                                 const RequestEditorList& reqEditors) {
    // Same parser as the WithBody variant.
    return withResponse<MoveDirResponse>(Raw->MoveDir(ctx, body, reqEditors), ParseMoveDirResponse);
}

Result<SearchAgentsResponse> ClientWithResponses::SearchAgentsWithResponse(const Context& ctx,
                                                                           const SearchAgentsParams* params,
                                                                           const RequestEditorList& reqEditors) {
    return withResponse<SearchAgentsResponse>(Raw->SearchAgents(ctx, params, reqEditors), ParseSearchAgentsResponse);
}

Result<DeleteAgentResponse> ClientWithResponses::DeleteAgentWithResponse(const Context& ctx, std::string_view id,
                                                                         const RequestEditorList& reqEditors) {
    return withResponse<DeleteAgentResponse>(Raw->DeleteAgent(ctx, id, reqEditors), ParseDeleteAgentResponse);
}

Result<GetAgentResponse> ClientWithResponses::GetAgentWithResponse(const Context& ctx, std::string_view id,
                                                                   const RequestEditorList& reqEditors) {
    return withResponse<GetAgentResponse>(Raw->GetAgent(ctx, id, reqEditors), ParseGetAgentResponse);
}

Result<MoveAgentResponse> ClientWithResponses::MoveAgentWithBodyWithResponse(const Context& ctx, std::string_view id,
                                                                             std::string_view contentType,
                                                                             std::shared_ptr<BodyStream> body,
                                                                             const RequestEditorList& reqEditors) {
    // The id and stream go through to the raw call; parsing waits for its response.
    return withResponse<MoveAgentResponse>(Raw->MoveAgentWithBody(ctx, id, contentType, std::move(body), reqEditors),
                                           ParseMoveAgentResponse);
}

Result<MoveAgentResponse> ClientWithResponses::MoveAgentWithResponse(const Context& ctx, std::string_view id,
                                                                     const MoveAgentRequest& body,
                                                                     const RequestEditorList& reqEditors) {
    // Same parser as the WithBody variant.
    return withResponse<MoveAgentResponse>(Raw->MoveAgent(ctx, id, body, reqEditors), ParseMoveAgentResponse);
}

Result<ListDeploymentsResponse> ClientWithResponses::ListDeploymentsWithResponse(
    const Context& ctx, const ListDeploymentsParams* params, const RequestEditorList& reqEditors) {
    return withResponse<ListDeploymentsResponse>(Raw->ListDeployments(ctx, params, reqEditors),
                                                 ParseListDeploymentsResponse);
}

Result<CreateDeploymentResponse> ClientWithResponses::CreateDeploymentWithBodyWithResponse(
    const Context& ctx, std::string_view contentType, std::shared_ptr<BodyStream> body,
    const RequestEditorList& reqEditors) {
    // The body and typed variants share ParseCreateDeploymentResponse.
    return withResponse<CreateDeploymentResponse>(
        Raw->CreateDeploymentWithBody(ctx, contentType, std::move(body), reqEditors), ParseCreateDeploymentResponse);
}

Result<CreateDeploymentResponse> ClientWithResponses::CreateDeploymentWithResponse(
    const Context& ctx, const CreateDeploymentRequest& body, const RequestEditorList& reqEditors) {
    return withResponse<CreateDeploymentResponse>(Raw->CreateDeployment(ctx, body, reqEditors),
                                                  ParseCreateDeploymentResponse);
}

Result<DeleteDeploymentResponse> ClientWithResponses::DeleteDeploymentWithResponse(
    const Context& ctx, std::string_view id, const RequestEditorList& reqEditors) {
    return withResponse<DeleteDeploymentResponse>(Raw->DeleteDeployment(ctx, id, reqEditors),
                                                  ParseDeleteDeploymentResponse);
}

Result<GetDeploymentResponse> ClientWithResponses::GetDeploymentWithResponse(const Context& ctx, std::string_view id,
                                                                             const RequestEditorList& reqEditors) {
    return withResponse<GetDeploymentResponse>(Raw->GetDeployment(ctx, id, reqEditors), ParseGetDeploymentResponse);
}

Result<CreateMeetingResponse> ClientWithResponses::CreateMeetingWithBodyWithResponse(
    const Context& ctx, std::string_view contentType, std::shared_ptr<BodyStream> body,
    const RequestEditorList& reqEditors) {
    // The body and typed variants share ParseCreateMeetingResponse.
    return withResponse<CreateMeetingResponse>(
        Raw->CreateMeetingWithBody(ctx, contentType, std::move(body), reqEditors), ParseCreateMeetingResponse);
}

Result<CreateMeetingResponse> ClientWithResponses::CreateMeetingWithResponse(const Context& ctx,
                                                                             const CreateMeetingRequest& body,
                                                                             const RequestEditorList& reqEditors) {
    return withResponse<CreateMeetingResponse>(Raw->CreateMeeting(ctx, body, reqEditors), ParseCreateMeetingResponse);
}

Result<GetRelaysResponse> ClientWithResponses::GetRelaysWithResponse(const Context& ctx,
                                                                     const GetRelaysParams* params,
                                                                     const RequestEditorList& reqEditors) {
    return withResponse<GetRelaysResponse>(Raw->GetRelays(ctx, params, reqEditors), ParseGetRelaysResponse);
}

Result<ListTeamsResponse> ClientWithResponses::ListTeamsWithResponse(const Context& ctx,
                                                                     const ListTeamsParams* params,
                                                                     const RequestEditorList& reqEditors) {
    return withResponse<ListTeamsResponse>(Raw->ListTeams(ctx, params, reqEditors), ParseListTeamsResponse);
}

Result<GetTeamResponse> ClientWithResponses::GetTeamWithResponse(const Context& ctx, std::string_view id,
                                                                 const RequestEditorList& reqEditors) {
    // Last operation; like the rest, it forwards the id and editors to Raw.
    return withResponse<GetTeamResponse>(Raw->GetTeam(ctx, id, reqEditors), ParseGetTeamResponse);
}

}  // namespace orvelapi
