// The service client. Client builds each operation's request, lets the
// request editors change it and sends it; ClientWithResponses sends the same
// requests and decodes the answers into response records. Errors from any
// step reach the caller unchanged, without added words and without retry.
//
// Typical use:
//   auto made = orvelapi::NewClientWithResponses(baseUrl, {orvelapi::WithRequestEditorFn(
//       [](const orvelapi::Context&, orvelapi::HttpRequest& req) -> orvelapi::Status {
//           req.Header.set("x-api-key", key);
//           return std::nullopt;
//       })});
//   auto rsp = made.value->ListTeamsWithResponse(orvelapi::Context::Background(), &params);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvelapi/context.h"
#include "orvelapi/error.h"
#include "orvelapi/http.h"
#include "orvelapi/models.h"
#include "orvelapi/responses.h"

namespace orvelapi {

// Changes a request before it is sent; an error stops the operation.
using RequestEditorFn = std::function<Status(const Context& ctx, HttpRequest& request)>;
using RequestEditorList = std::vector<RequestEditorFn>;
using ResponsePtr = std::shared_ptr<HttpResponse>;

// The raw operations: each returns the HTTP response for any status, or an
// error and no response. The caller reads and closes the response body.
class ClientInterface {
public:
    // Virtual so that an implementation such as Client is destroyed correctly through a
    // ClientInterface pointer.
    virtual ~ClientInterface() = default;

    // Params operations take a pointer that is handed to the request builder. The default empty
    // editor list means only the client's own editors run.
    virtual Result<ResponsePtr> ListAgents(const Context& ctx, const ListAgentsParams* params,
                                           const RequestEditorList& reqEditors = {}) = 0;
    // WithBody variants send a caller-made stream with the given content type instead of a typed
    // record.
    virtual Result<ResponsePtr> MoveDirWithBody(const Context& ctx, std::string_view contentType,
                                                std::shared_ptr<BodyStream> body,
                                                const RequestEditorList& reqEditors = {}) = 0;
    // Typed counterpart of MoveDirWithBody; both carry the same operation.
    virtual Result<ResponsePtr> MoveDir(const Context& ctx, const MoveDirRequest& body,
                                        const RequestEditorList& reqEditors = {}) = 0;
    // Params-pointer operation like ListAgents.
    virtual Result<ResponsePtr> SearchAgents(const Context& ctx, const SearchAgentsParams* params,
                                             const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id.
    virtual Result<ResponsePtr> DeleteAgent(const Context& ctx, std::string_view id,
                                            const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id.
    virtual Result<ResponsePtr> GetAgent(const Context& ctx, std::string_view id,
                                         const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id, with a caller-made body and content type.
    virtual Result<ResponsePtr> MoveAgentWithBody(const Context& ctx, std::string_view id,
                                                  std::string_view contentType, std::shared_ptr<BodyStream> body,
                                                  const RequestEditorList& reqEditors = {}) = 0;
    // Typed counterpart of MoveAgentWithBody for the same id.
    virtual Result<ResponsePtr> MoveAgent(const Context& ctx, std::string_view id, const MoveAgentRequest& body,
                                          const RequestEditorList& reqEditors = {}) = 0;
    // Params-pointer operation.
    virtual Result<ResponsePtr> ListDeployments(const Context& ctx, const ListDeploymentsParams* params,
                                                const RequestEditorList& reqEditors = {}) = 0;
    // Caller-made body and content type.
    virtual Result<ResponsePtr> CreateDeploymentWithBody(const Context& ctx, std::string_view contentType,
                                                         std::shared_ptr<BodyStream> body,
                                                         const RequestEditorList& reqEditors = {}) = 0;
    // Typed counterpart of CreateDeploymentWithBody.
    virtual Result<ResponsePtr> CreateDeployment(const Context& ctx, const CreateDeploymentRequest& body,
                                                 const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id.
    virtual Result<ResponsePtr> DeleteDeployment(const Context& ctx, std::string_view id,
                                                 const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id.
    virtual Result<ResponsePtr> GetDeployment(const Context& ctx, std::string_view id,
                                              const RequestEditorList& reqEditors = {}) = 0;
    // Caller-made body and content type.
    virtual Result<ResponsePtr> CreateMeetingWithBody(const Context& ctx, std::string_view contentType,
                                                      std::shared_ptr<BodyStream> body,
                                                      const RequestEditorList& reqEditors = {}) = 0;
    // Typed counterpart of CreateMeetingWithBody.
    virtual Result<ResponsePtr> CreateMeeting(const Context& ctx, const CreateMeetingRequest& body,
                                              const RequestEditorList& reqEditors = {}) = 0;
    // Params-pointer operation.
    virtual Result<ResponsePtr> GetRelays(const Context& ctx, const GetRelaysParams* params,
                                          const RequestEditorList& reqEditors = {}) = 0;
    // Params-pointer operation.
    virtual Result<ResponsePtr> ListTeams(const Context& ctx, const ListTeamsParams* params,
                                          const RequestEditorList& reqEditors = {}) = 0;
    // Addressed by id.
    virtual Result<ResponsePtr> GetTeam(const Context& ctx, std::string_view id,
                                        const RequestEditorList& reqEditors = {}) = 0;
};

// Client implements each raw operation by building the request from Server and passing it to send.
// Its public fields can be set directly or by setup options, but NewClient is what guarantees the
// trailing slash and a doer.
class Client : public ClientInterface {
public:
    // Base URL of the service; ends with "/" once construction is done.
    std::string Server;
    // Sends the requests. (The field the data model calls the client's
    // HTTP client.)
    std::shared_ptr<HttpRequestDoer> HttpClient;
    // Applied in order to every request of every operation.
    RequestEditorList RequestEditors;

    // The client's editors, then `extra`, in order, on the same request;
    // stops at the first error and returns it.
    Status applyEditors(const Context& ctx, HttpRequest& request, const RequestEditorList& extra) const;

    // All overrides share one path through send; only the builder and its arguments differ.
    Result<ResponsePtr> ListAgents(const Context& ctx, const ListAgentsParams* params,
                                   const RequestEditorList& reqEditors = {}) override;
    // The stream is moved into the builder; the content type is copied into the request as given.
    Result<ResponsePtr> MoveDirWithBody(const Context& ctx, std::string_view contentType,
                                        std::shared_ptr<BodyStream> body,
                                        const RequestEditorList& reqEditors = {}) override;
    // Builds its body from the record rather than taking a stream.
    Result<ResponsePtr> MoveDir(const Context& ctx, const MoveDirRequest& body,
                                const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> SearchAgents(const Context& ctx, const SearchAgentsParams* params,
                                     const RequestEditorList& reqEditors = {}) override;
    // Id-addressed operations pass the id to the builder unchanged.
    Result<ResponsePtr> DeleteAgent(const Context& ctx, std::string_view id,
                                    const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> GetAgent(const Context& ctx, std::string_view id,
                                 const RequestEditorList& reqEditors = {}) override;
    // Id plus caller-made body.
    Result<ResponsePtr> MoveAgentWithBody(const Context& ctx, std::string_view id, std::string_view contentType,
                                          std::shared_ptr<BodyStream> body,
                                          const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> MoveAgent(const Context& ctx, std::string_view id, const MoveAgentRequest& body,
                                  const RequestEditorList& reqEditors = {}) override;
    // Params pointer goes to the builder unchanged.
    Result<ResponsePtr> ListDeployments(const Context& ctx, const ListDeploymentsParams* params,
                                        const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> CreateDeploymentWithBody(const Context& ctx, std::string_view contentType,
                                                 std::shared_ptr<BodyStream> body,
                                                 const RequestEditorList& reqEditors = {}) override;
    // Typed body built from the record.
    Result<ResponsePtr> CreateDeployment(const Context& ctx, const CreateDeploymentRequest& body,
                                         const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> DeleteDeployment(const Context& ctx, std::string_view id,
                                         const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> GetDeployment(const Context& ctx, std::string_view id,
                                      const RequestEditorList& reqEditors = {}) override;
    // Caller-made body, moved into the builder.
    Result<ResponsePtr> CreateMeetingWithBody(const Context& ctx, std::string_view contentType,
                                              std::shared_ptr<BodyStream> body,
                                              const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> CreateMeeting(const Context& ctx, const CreateMeetingRequest& body,
                                      const RequestEditorList& reqEditors = {}) override;
    // Params pointer goes to the builder unchanged.
    Result<ResponsePtr> GetRelays(const Context& ctx, const GetRelaysParams* params,
                                  const RequestEditorList& reqEditors = {}) override;
    Result<ResponsePtr> ListTeams(const Context& ctx, const ListTeamsParams* params,
                                  const RequestEditorList& reqEditors = {}) override;
    // Id passed to the builder unchanged.
    Result<ResponsePtr> GetTeam(const Context& ctx, std::string_view id,
                                const RequestEditorList& reqEditors = {}) override;

private:
    // Shared tail of every operation: it fails early on a build error, attaches ctx, runs
    // applyEditors and then calls HttpClient. HttpClient must be set, which NewClient ensures.
    Result<ResponsePtr> send(const Context& ctx, Result<HttpRequest> built, const RequestEditorList& reqEditors);
};

// A construction option: may set any field of the new client; an error
// aborts the construction.
using ClientSetupFn = std::function<Status(Client& client)>;

// Appends the editor to the client's editors; never fails.
ClientSetupFn WithRequestEditorFn(RequestEditorFn editor);

// Runs the options in order (the first error ends construction and is
// returned), appends "/" to the server when it lacks one, and installs the
// default HTTP doer when no option set one.
Result<Client> NewClient(std::string server, const std::vector<ClientSetupFn>& options = {});

// Wraps any ClientInterface and returns parsed response records instead of raw responses; when the
// raw call fails, no parsing is attempted.
class ClientWithResponses {
public:
    // Raw is shared, so several wrappers, or a wrapper and direct callers, can use one client.
    // Every method dereferences it, so it must not be null when they are called.
    explicit ClientWithResponses(std::shared_ptr<orvelapi::ClientInterface> raw) : Raw(std::move(raw)) {}

    // The raw operations that the methods below send through.
    std::shared_ptr<orvelapi::ClientInterface> Raw;

    // Each method below calls the raw operation of the same name with the same arguments, then its
    // Parse...Response function.
    Result<ListAgentsResponse> ListAgentsWithResponse(const Context& ctx, const ListAgentsParams* params,
                                                      const RequestEditorList& reqEditors = {});
    // Shares its response type and parser with MoveDirWithResponse.
    Result<MoveDirResponse> MoveDirWithBodyWithResponse(const Context& ctx, std::string_view contentType,
                                                        std::shared_ptr<BodyStream> body,
                                                        const RequestEditorList& reqEditors = {});
    // Typed-record form; the parsed result matches the WithBody form.
    Result<MoveDirResponse> MoveDirWithResponse(const Context& ctx, const MoveDirRequest& body,
                                                const RequestEditorList& reqEditors = {});
    // Parsed by ParseSearchAgentsResponse.
    Result<SearchAgentsResponse> SearchAgentsWithResponse(const Context& ctx, const SearchAgentsParams* params,
                                                          const RequestEditorList& reqEditors = {});
    // Parsed by ParseDeleteAgentResponse.
    Result<DeleteAgentResponse> DeleteAgentWithResponse(const Context& ctx, std::string_view id,
                                                        const RequestEditorList& reqEditors = {});
    // Parsed by ParseGetAgentResponse.
    Result<GetAgentResponse> GetAgentWithResponse(const Context& ctx, std::string_view id,
                                                  const RequestEditorList& reqEditors = {});
    // Shares its response type and parser with MoveAgentWithResponse.
    Result<MoveAgentResponse> MoveAgentWithBodyWithResponse(const Context& ctx, std::string_view id,
                                                            std::string_view contentType,
                                                            std::shared_ptr<BodyStream> body,
                                                            const RequestEditorList& reqEditors = {});
    // Typed-record form of the agent move.
    Result<MoveAgentResponse> MoveAgentWithResponse(const Context& ctx, std::string_view id,
                                                    const MoveAgentRequest& body,
                                                    const RequestEditorList& reqEditors = {});
    // Parsed by ParseListDeploymentsResponse.
    Result<ListDeploymentsResponse> ListDeploymentsWithResponse(const Context& ctx,
                                                                const ListDeploymentsParams* params,
                                                                const RequestEditorList& reqEditors = {});
    // Shares its response type and parser with CreateDeploymentWithResponse.
    Result<CreateDeploymentResponse> CreateDeploymentWithBodyWithResponse(const Context& ctx,
                                                                          std::string_view contentType,
                                                                          std::shared_ptr<BodyStream> body,
                                                                          const RequestEditorList& reqEditors = {});
    // Typed-record form of deployment creation.
    Result<CreateDeploymentResponse> CreateDeploymentWithResponse(const Context& ctx,
                                                                  const CreateDeploymentRequest& body,
                                                                  const RequestEditorList& reqEditors = {});
    // Parsed by ParseDeleteDeploymentResponse.
    Result<DeleteDeploymentResponse> DeleteDeploymentWithResponse(const Context& ctx, std::string_view id,
                                                                  const RequestEditorList& reqEditors = {});
    // Parsed by ParseGetDeploymentResponse.
    Result<GetDeploymentResponse> GetDeploymentWithResponse(const Context& ctx, std::string_view id,
                                                            const RequestEditorList& reqEditors = {});
    // Shares its response type and parser with CreateMeetingWithResponse.
    Result<CreateMeetingResponse> CreateMeetingWithBodyWithResponse(const Context& ctx, std::string_view contentType,
                                                                    std::shared_ptr<BodyStream> body,
                                                                    const RequestEditorList& reqEditors = {});
    // Typed-record form of meeting creation.
    Result<CreateMeetingResponse> CreateMeetingWithResponse(const Context& ctx, const CreateMeetingRequest& body,
                                                            const RequestEditorList& reqEditors = {});
    // Parsed by ParseGetRelaysResponse.
    Result<GetRelaysResponse> GetRelaysWithResponse(const Context& ctx, const GetRelaysParams* params,
                                                    const RequestEditorList& reqEditors = {});
    // Parsed by ParseListTeamsResponse.
    Result<ListTeamsResponse> ListTeamsWithResponse(const Context& ctx, const ListTeamsParams* params,
                                                    const RequestEditorList& reqEditors = {});
    // Parsed by ParseGetTeamResponse.
    Result<GetTeamResponse> GetTeamWithResponse(const Context& ctx, std::string_view id,
                                                const RequestEditorList& reqEditors = {});
};

// NewClient, then a ClientWithResponses over the new client.
Result<ClientWithResponses> NewClientWithResponses(std::string server, const std::vector<ClientSetupFn>& options = {});

}  // namespace orvelapi
