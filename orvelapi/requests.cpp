/*
 * Builds unsent HttpRequest values for the service's operations. Each public builder picks the
 * method and operation path, escapes an id into one path segment, encodes query parameters or a
 * JSON body, and joins them under the caller's base URL. Errors travel as Result values through
 * every step: a refused id, an unparsable base URL or a failed body encoding comes back as the
 * builder's error, and no request is built. Body operations come in pairs: the record form encodes
 * JSON, then calls the WithBody form with the content type and an in-memory stream.
 */
#include "orvelapi/requests.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelapi/model_json.h"
#include "orvelapi/url.h"

namespace orvelapi {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The "simple" style of a text path parameter is the text itself, escaped
// for one path segment. "." and ".." would survive escaping and then be
// removed as dot segments, sending the request to another resource.
Result<std::string> pathParameter(std::string_view id) {
    if (id == "." || id == "..") {
        return Result<std::string>::fail(
            makeError("invalid id \"" + std::string(id) + "\": it cannot be used as a path segment"));
    }
    // Any other text, including an empty one, is returned escaped and is then spliced between
    // fixed path pieces by requestWithId.
    return Result<std::string>::ok(escapePathSegment(id));
}

// The "form" style with explode: name=value per item; a required parameter
// always, an optional one when present (also when empty or 0).
void addText(Query& q, std::string_view name, const std::string& value) { q.emplace_back(name, value); }
void addText(Query& q, std::string_view name, const std::optional<std::string>& value) {
    if (value) q.emplace_back(name, *value);
}
// The number is written in decimal by std::to_string with no range check here, e.g. Limit 0 gives
// ("limit", "0") and -5 gives ("limit", "-5").
void addInteger(Query& q, std::string_view name, const std::optional<std::int64_t>& value) {
    if (value) q.emplace_back(name, std::to_string(*value));
}
void addList(Query& q, std::string_view name, const std::optional<std::vector<std::string>>& values) {
    if (!values) return;
    // An empty list still names the parameter: "name=".
    if (values->empty()) q.emplace_back(name, "");
    // Each item becomes its own pair under the same name in list order, e.g. {"a", "b"} gives two
    // "expand[]" pairs, "a" then "b".
    for (const auto& v : *values) q.emplace_back(name, v);
}

// Base URL, operation path (with its escaped id in place), optional query:
// the URL, or the base URL parser's error.
Result<std::string> operationUrl(std::string_view server, std::string_view path, const Query* query) {
    auto base = parseUrl(server);
    // An unparsable base URL ends the call here with the parser's error, before the path is used.
    if (!base) return Result<std::string>::fail(*base.error);
    // "." in front makes the absolute operation path a reference relative
    // to the base, so a base path prefix is kept.
    Url url = resolveReference(*base.value, path.substr(1));
    if (query) {
        url.query = encodeQuery(*query);
        // When the encoded query is empty, hasQuery is false, so the URL carries no query part at
        // all.
        url.hasQuery = !url.query.empty();
    }
    return Result<std::string>::ok(url.toString());
}

// Takes the URL still wrapped in its Result so callers can pass operationUrl's answer straight in;
// a failed URL becomes a failed request with the same error. Every request gets
// Context::Background().
Result<HttpRequest> makeRequest(std::string method, Result<std::string> url) {
    if (!url) return Result<HttpRequest>::fail(*url.error);
    HttpRequest request;
    request.Method = std::move(method);
    request.URL = std::move(*url.value);
    request.Ctx = Context::Background();
    return Result<HttpRequest>::ok(std::move(request));
}

Result<HttpRequest> requestWithId(std::string method, std::string_view server, std::string_view before,
                                  std::string_view id, std::string_view after) {
    // The id is checked and escaped before the path is built, so a refused id fails the whole
    // request. For example, "/v1/agents/" plus id "abc" plus "/move" gives "/v1/agents/abc/move".
    auto segment = pathParameter(id);
    if (!segment) return Result<HttpRequest>::fail(*segment.error);
    std::string path(before);
    path += *segment.value;
    path += after;
    // Id operations take no query parameters.
    return makeRequest(std::move(method), operationUrl(server, path, nullptr));
}

Result<HttpRequest> withBody(Result<HttpRequest> request, std::string_view contentType,
                             std::shared_ptr<BodyStream> body) {
    // A failed request passes through unchanged, keeping its first error.
    if (!request) return request;
    auto& r = *request.value;
    if (body) {
        // A stream that reports no size sets ContentLength to -1. A null body leaves Body and
        // ContentLength as built, though Content-Type is still added below.
        r.ContentLength = body->size().value_or(-1);
        r.Body = std::move(body);
    }
    r.Header.add("Content-Type", contentType);
    return request;
}

// Writes a body record and hands it to the operation's raw-body builder.
template <typename Record, typename Build>
Result<HttpRequest> jsonBody(const Record& body, Build build) {
    // Encoding runs before build is called, so an encoding failure is returned before any URL or
    // id check.
    auto text = encodeJson(body);
    if (!text) return Result<HttpRequest>::fail(*text.error);
    // The encoded text moves into a MemoryBody stream, and the operation's WithBody builder does
    // the rest.
    return build(kJsonContentType, MemoryBody::make(std::move(*text.value)));
}

// The query parameters of each operation, in the order they are sent.
Query queryOf(const ListAgentsParams& p) {
    Query q;
    // Team is required and always sent, even when empty.
    addText(q, "team", p.Team);
    addInteger(q, "limit", p.Limit);
    addText(q, "starting_after", p.StartingAfter);
    addList(q, "expand[]", p.Expand);
    return q;
}

Query queryOf(const SearchAgentsParams& p) {
    Query q;
    addText(q, "team", p.Team);
    // Query is required like Team, so both go out even when empty; only Limit can be left out.
    addText(q, "query", p.Query);
    addInteger(q, "limit", p.Limit);
    return q;
}

Query queryOf(const ListDeploymentsParams& p) {
    Query q;
    addText(q, "team", p.Team);
    addInteger(q, "limit", p.Limit);
    addText(q, "starting_after", p.StartingAfter);
    return q;
}

Query queryOf(const GetRelaysParams& p) {
    Query q;
    addText(q, "agent", p.Agent);
    return q;
}

Query queryOf(const ListTeamsParams& p) {
    Query q;
    addInteger(q, "limit", p.Limit);
    addText(q, "starting_after", p.StartingAfter);
    return q;
}

// A GET of the operation's path; without parameters the URL has no query.
template <typename Params>
Result<HttpRequest> getRequest(std::string_view server, std::string_view path, const Params* params) {
    // A null params pointer skips queryOf entirely, so even required parameters such as Team are
    // not sent.
    if (!params) return makeRequest("GET", operationUrl(server, path, nullptr));
    // The query is kept in a local so the pointer handed to operationUrl stays valid for the whole
    // call.
    const Query query = queryOf(*params);
    return makeRequest("GET", operationUrl(server, path, &query));
}

}  // namespace

Result<HttpRequest> NewListAgentsRequest(std::string_view server, const ListAgentsParams* params) {
    return getRequest(server, "/v1/agents", params);
}

Result<HttpRequest> NewMoveDirRequest(std::string_view server, const MoveDirRequest& body) {
    // The lambda captures server by reference; jsonBody calls it before returning, while server
    // still refers to the caller's text.
    return jsonBody(body, [&](std::string_view type, std::shared_ptr<BodyStream> stream) {
        return NewMoveDirRequestWithBody(server, type, std::move(stream));
    });
}

Result<HttpRequest> NewMoveDirRequestWithBody(std::string_view server, std::string_view contentType,
                                              std::shared_ptr<BodyStream> body) {
    return withBody(makeRequest("POST", operationUrl(server, "/v1/agents/move_dir", nullptr)), contentType,
                    std::move(body));
}

Result<HttpRequest> NewSearchAgentsRequest(std::string_view server, const SearchAgentsParams* params) {
    return getRequest(server, "/v1/agents/search", params);
}

Result<HttpRequest> NewDeleteAgentRequest(std::string_view server, std::string_view id) {
    // DELETE and GET on one agent share this path shape and differ only in method.
    return requestWithId("DELETE", server, "/v1/agents/", id, "");
}

Result<HttpRequest> NewGetAgentRequest(std::string_view server, std::string_view id) {
    return requestWithId("GET", server, "/v1/agents/", id, "");
}

Result<HttpRequest> NewMoveAgentRequest(std::string_view server, std::string_view id, const MoveAgentRequest& body) {
    // Captures id as well as server; an encoding failure is returned before the id is checked.
    return jsonBody(body, [&](std::string_view type, std::shared_ptr<BodyStream> stream) {
        return NewMoveAgentRequestWithBody(server, id, type, std::move(stream));
    });
}

Result<HttpRequest> NewMoveAgentRequestWithBody(std::string_view server, std::string_view id,
                                                std::string_view contentType, std::shared_ptr<BodyStream> body) {
    // The id check runs first; withBody then attaches the stream only if the URL was built.
    return withBody(requestWithId("POST", server, "/v1/agents/", id, "/move"), contentType, std::move(body));
}

Result<HttpRequest> NewListDeploymentsRequest(std::string_view server, const ListDeploymentsParams* params) {
    return getRequest(server, "/v1/deployments", params);
}

Result<HttpRequest> NewCreateDeploymentRequest(std::string_view server, const CreateDeploymentRequest& body) {
    return jsonBody(body, [&](std::string_view type, std::shared_ptr<BodyStream> stream) {
        return NewCreateDeploymentRequestWithBody(server, type, std::move(stream));
    });
}

Result<HttpRequest> NewCreateDeploymentRequestWithBody(std::string_view server, std::string_view contentType,
                                                       std::shared_ptr<BodyStream> body) {
    // A fixed path with no id, so only the base URL can make this fail.
    return withBody(makeRequest("POST", operationUrl(server, "/v1/deployments", nullptr)), contentType,
                    std::move(body));
}

Result<HttpRequest> NewDeleteDeploymentRequest(std::string_view server, std::string_view id) {
    return requestWithId("DELETE", server, "/v1/deployments/", id, "");
}

Result<HttpRequest> NewGetDeploymentRequest(std::string_view server, std::string_view id) {
    return requestWithId("GET", server, "/v1/deployments/", id, "");
}

Result<HttpRequest> NewCreateMeetingRequest(std::string_view server, const CreateMeetingRequest& body) {
    return jsonBody(body, [&](std::string_view type, std::shared_ptr<BodyStream> stream) {
        return NewCreateMeetingRequestWithBody(server, type, std::move(stream));
    });
}

Result<HttpRequest> NewCreateMeetingRequestWithBody(std::string_view server, std::string_view contentType,
                                                    std::shared_ptr<BodyStream> body) {
    return withBody(makeRequest("POST", operationUrl(server, "/v1/meetings", nullptr)), contentType, std::move(body));
}

Result<HttpRequest> NewGetRelaysRequest(std::string_view server, const GetRelaysParams* params) {
    // GetRelaysParams has only the required agent, so with params the query is always "agent"
    // alone.
    return getRequest(server, "/v1/relays", params);
}

Result<HttpRequest> NewListTeamsRequest(std::string_view server, const ListTeamsParams* params) {
    return getRequest(server, "/v1/teams", params);
}

Result<HttpRequest> NewGetTeamRequest(std::string_view server, std::string_view id) {
    // Same path shape as the agent and deployment lookups, under "/v1/teams/".
    return requestWithId("GET", server, "/v1/teams/", id, "");
}

}  // namespace orvelapi
