/*
 * Checks the request builders by calling each with fixed inputs against a base URL and reducing
 * the resulting HttpRequest, through inspect, to plain method, URL, header, length and body text
 * that is compared with exact expected strings. Other tests cover query encoding (sorted names,
 * escaping, absent and nullptr parameters), path-segment escaping of ids and the refusal of dot
 * segments, handling of the base URL including parse errors, and the raw-body variants together
 * with a JSON value that cannot be serialized.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "orvelapi/requests.h"

namespace orvelapi {
namespace {

// The trailing slash is part of the "base/" prefix that every expected URL below keeps in front of
// "v1/".
constexpr char kServer[] = "https://svc.test/base/";

// Holds plain copies of the request parts the tests compare, so the checks no longer depend on the
// request object or its body stream.
struct Built {
    std::string method;
    std::string url;
    bool hasContentType = false;
    std::string contentType;
    std::int64_t contentLength = 0;
    bool hasBody = false;
    std::string body;
};

// Records a test failure carrying the builder's error message and returns a default Built, so the
// caller's comparisons fail visibly instead of touching an empty value.
Built inspect(Result<HttpRequest> request) {
    EXPECT_TRUE(request) << (request.error ? request.error->message : "");
    Built b;
    if (!request) return b;
    auto& r = *request.value;
    b.method = r.Method;
    b.url = r.URL;
    b.hasContentType = r.Header.has("Content-Type");
    b.contentType = r.Header.get("Content-Type");
    b.contentLength = r.ContentLength;
    b.hasBody = r.Body != nullptr;
    // Reads the whole body stream into text; the stream is used up after this.
    if (r.Body) b.body = *readAll(*r.Body).value;
    // Every built request must carry a context that reports no error.
    EXPECT_FALSE(r.Ctx.err().has_value());
    return b;
}

TEST(RequestBuilders, EveryOperationBuildsItsExactRequest) {
    // Fields by position are team, limit, starting_after and expand. The expected URL shows names
    // sorted (limit, starting_after, team), the space in "x y" sent as "+" and the "/" in "a/b"
    // escaped to "%2F".
    ListAgentsParams listAgents{"x y", 5, std::string("a/b"), std::nullopt};
    SearchAgentsParams search{"t", "k", 3};
    ListDeploymentsParams listDeployments{"team_1", 10, std::nullopt};
    ListTeamsParams listTeams{10, std::string("team_9")};
    GetRelaysParams relays{"agent_1"};
    // The first field is nullopt and does not appear in the expected JSON, so absent optional
    // fields are left out of the body.
    CreateDeploymentRequest deployment{std::nullopt, "/", "generated", "team_1"};
    // The expected body lists "commanderVersion" before "type", so object keys come out sorted
    // whatever order they were given in.
    JsonObject meetingRequest{{"type", 1}, {"commanderVersion", 21}};
    // An empty but present relay list is expected as "relay_conns":[] rather than being left out.
    CreateMeetingRequest meeting{"agent_1", std::vector<RelayConn>{}, meetingRequest};

    const struct {
        const char* name;
        std::function<Result<HttpRequest>()> build;
        const char* method;
        const char* url;
        const char* body;  // nullptr: no body and no content type
    } cases[] = {
        {"ListAgents", [&] { return NewListAgentsRequest(kServer, &listAgents); }, "GET",
         "https://svc.test/base/v1/agents?limit=5&starting_after=a%2Fb&team=x+y", nullptr},
        {"MoveDir", [&] { return NewMoveDirRequest(kServer, MoveDirRequest{"/a/", "/b/", "team_1"}); }, "POST",
         "https://svc.test/base/v1/agents/move_dir", R"({"current_dir":"/a/","new_dir":"/b/","team":"team_1"})"},
        {"SearchAgents", [&] { return NewSearchAgentsRequest(kServer, &search); }, "GET",
         "https://svc.test/base/v1/agents/search?limit=3&query=k&team=t", nullptr},
        {"DeleteAgent", [&] { return NewDeleteAgentRequest(kServer, "agent_1"); }, "DELETE",
         "https://svc.test/base/v1/agents/agent_1", nullptr},
        {"GetAgent", [&] { return NewGetAgentRequest(kServer, "agent_1"); }, "GET",
         "https://svc.test/base/v1/agents/agent_1", nullptr},
        {"MoveAgent", [&] { return NewMoveAgentRequest(kServer, "a/b", MoveAgentRequest{"/new/name"}); }, "POST",
         "https://svc.test/base/v1/agents/a%2Fb/move", R"({"name":"/new/name"})"},
        {"ListDeployments", [&] { return NewListDeploymentsRequest(kServer, &listDeployments); }, "GET",
         "https://svc.test/base/v1/deployments?limit=10&team=team_1", nullptr},
        {"CreateDeployment", [&] { return NewCreateDeploymentRequest(kServer, deployment); }, "POST",
         "https://svc.test/base/v1/deployments", R"({"name_prefix":"/","naming_policy":"generated","team":"team_1"})"},
        {"DeleteDeployment", [&] { return NewDeleteDeploymentRequest(kServer, "dep_1"); }, "DELETE",
         "https://svc.test/base/v1/deployments/dep_1", nullptr},
        {"GetDeployment", [&] { return NewGetDeploymentRequest(kServer, "dep_1"); }, "GET",
         "https://svc.test/base/v1/deployments/dep_1", nullptr},
        {"CreateMeeting", [&] { return NewCreateMeetingRequest(kServer, meeting); }, "POST",
         "https://svc.test/base/v1/meetings",
         R"({"agent":"agent_1","relay_conns":[],"request":{"commanderVersion":21,"type":1}})"},
        {"GetRelays", [&] { return NewGetRelaysRequest(kServer, &relays); }, "GET",
         "https://svc.test/base/v1/relays?agent=agent_1", nullptr},
        {"ListTeams", [&] { return NewListTeamsRequest(kServer, &listTeams); }, "GET",
         "https://svc.test/base/v1/teams?limit=10&starting_after=team_9", nullptr},
        {"GetTeam", [&] { return NewGetTeamRequest(kServer, "team_1"); }, "GET",
         "https://svc.test/base/v1/teams/team_1", nullptr},
    };
    for (const auto& c : cases) {
        // Puts the case name on every failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        Built b = inspect(c.build());
        EXPECT_EQ(b.method, c.method);
        EXPECT_EQ(b.url, c.url);
        if (c.body) {
            EXPECT_TRUE(b.hasBody);
            EXPECT_EQ(b.body, c.body);
            // Content-Length must equal the byte count of the exact JSON text.
            EXPECT_EQ(b.contentLength, static_cast<std::int64_t>(std::string_view(c.body).size()));
            EXPECT_EQ(b.contentType, "application/json");
        } else {
            // A bodyless request must have no stream, no Content-Type header and a length of 0.
            EXPECT_FALSE(b.hasBody);
            EXPECT_FALSE(b.hasContentType);
            EXPECT_EQ(b.contentLength, 0);
        }
    }
}

TEST(RequestBuilders, QueryParametersAreSortedAndEscaped) {
    const auto listAgentsUrl = [](const ListAgentsParams* p) { return inspect(NewListAgentsRequest(kServer, p)).url; };
    const std::string base = "https://svc.test/base/v1/agents";
    ListAgentsParams expand{"t", std::nullopt, std::nullopt, std::vector<std::string>{"p", "q"}};
    // A vector becomes one "expand[]" pair per element with the brackets escaped. "expand" sorts
    // before "team", and the stable sort keeps "p" ahead of "q".
    EXPECT_EQ(listAgentsUrl(&expand), base + "?expand%5B%5D=p&expand%5B%5D=q&team=t");
    ListAgentsParams expandEmpty{"t", std::nullopt, std::nullopt, std::vector<std::string>{}};
    // An empty but present vector still yields one "expand[]=" pair with an empty value.
    EXPECT_EQ(listAgentsUrl(&expandEmpty), base + "?expand%5B%5D=&team=t");
    ListAgentsParams emptyTeam{};
    // A default ListAgentsParams still sends "team=", while nullptr parameters on the next line
    // leave the URL without any "?".
    EXPECT_EQ(listAgentsUrl(&emptyTeam), base + "?team=");
    EXPECT_EQ(listAgentsUrl(nullptr), base);
    ListAgentsParams zeroLimit{"t", 0, std::string(""), std::nullopt};
    // Presence follows the optional, not the value: a limit of 0 and an empty starting_after are
    // still sent.
    EXPECT_EQ(listAgentsUrl(&zeroLimit), base + "?limit=0&starting_after=&team=t");
    ListAgentsParams negative{"t", -3, std::nullopt, std::nullopt};
    EXPECT_EQ(listAgentsUrl(&negative), base + "?limit=-3&team=t");
    ListAgentsParams odd{"é&=+%", std::nullopt, std::nullopt, std::nullopt};
    // "é" is escaped byte by byte as its two UTF-8 bytes, and "&", "=", "+" and "%" are escaped so
    // they cannot split or alter a pair.
    EXPECT_EQ(listAgentsUrl(&odd), base + "?team=%C3%A9%26%3D%2B%25");

    SearchAgentsParams search{"t", "k", std::nullopt};
    // An unset limit is left out, leaving query and team in sorted order.
    EXPECT_EQ(inspect(NewSearchAgentsRequest(kServer, &search)).url, "https://svc.test/base/v1/agents/search?query=k&team=t");

    ListTeamsParams none{};
    // A ListTeamsParams with nothing set gives no "?" at all, the same as passing nullptr.
    EXPECT_EQ(inspect(NewListTeamsRequest(kServer, &none)).url, "https://svc.test/base/v1/teams");
    EXPECT_EQ(inspect(NewListTeamsRequest(kServer, nullptr)).url, "https://svc.test/base/v1/teams");
    EXPECT_EQ(inspect(NewGetRelaysRequest(kServer, nullptr)).url, "https://svc.test/base/v1/relays");
    EXPECT_EQ(inspect(NewListDeploymentsRequest(kServer, nullptr)).url, "https://svc.test/base/v1/deployments");
}

TEST(RequestBuilders, IdStaysOnePathSegment) {
    const struct {
        std::string id;
        const char* path;
    } cases[] = {
        {"a/b", "/v1/agents/a%2Fb"},
        {"a b", "/v1/agents/a%20b"},
        {"x+y:z=w$", "/v1/agents/x+y:z=w$"},
        {"é", "/v1/agents/%C3%A9"},
        {"?q#f;,%", "/v1/agents/%3Fq%23f%3B%2C%25"},
        {"...", "/v1/agents/..."},
        {"", "/v1/agents/"},
    };
    for (const auto& c : cases) {
        // A "/" in an id is escaped so it stays one segment, a space becomes "%20" (never "+"),
        // "$&+:=@" pass through, and "?#;,%" are escaped. "..." is not a dot segment and stays as
        // it is; an empty id leaves a trailing slash.
        EXPECT_EQ(inspect(NewGetAgentRequest("https://h.test/", c.id)).url, std::string("https://h.test") + c.path)
            << c.id;
    }
    // Dot segments would be resolved away and retarget the request.
    for (std::string_view id : {".", ".."}) {
        // Every builder that puts an id into the path must refuse both "." and "..".
        for (auto built : {NewGetAgentRequest(kServer, id), NewDeleteAgentRequest(kServer, id),
                           NewMoveAgentRequest(kServer, id, MoveAgentRequest{"/x"}), NewGetTeamRequest(kServer, id),
                           NewGetDeploymentRequest(kServer, id), NewDeleteDeploymentRequest(kServer, id)}) {
            ASSERT_FALSE(built) << id;
            // The refusal message quotes the id exactly as given.
            EXPECT_EQ(built.error->message, "invalid id \"" + std::string(id) + "\": it cannot be used as a path segment");
        }
    }
}

TEST(RequestBuilders, BaseUrlKeepsItsPrefixAndLosesQueryAndFragment) {
    EXPECT_EQ(inspect(NewListTeamsRequest("https://h.test/prefix/", nullptr)).url, "https://h.test/prefix/v1/teams");
    // The base URL's query and fragment are dropped before the operation path is appended.
    EXPECT_EQ(inspect(NewListTeamsRequest("https://h.test/prefix/?a=1#frag", nullptr)).url,
              "https://h.test/prefix/v1/teams");
    // Userinfo and an explicit port survive into the request URL.
    EXPECT_EQ(inspect(NewListTeamsRequest("https://u@h.test:8443/", nullptr)).url, "https://u@h.test:8443/v1/teams");

    auto bad = NewListTeamsRequest("http://h.test:x/", nullptr);
    ASSERT_FALSE(bad);
    // A non-digit port fails with a message that quotes the whole base URL.
    EXPECT_EQ(bad.error->message, "parse \"http://h.test:x/\": invalid port \":x\" after host");
    auto badWithBody = NewMoveDirRequest("http://h\x01/", MoveDirRequest{});
    ASSERT_FALSE(badWithBody);
    // A control byte anywhere in the base URL fails the builder before any body is involved.
    EXPECT_EQ(badWithBody.error->message, "parse \"http://h\x01/\": invalid control character in URL");
}

TEST(RequestBuilders, RawBodyVariantsSendTheGivenTypeAndStream) {
    auto body = MemoryBody::make("name=x");
    Built b = inspect(NewMoveAgentRequestWithBody(kServer, "agent_1", "text/plain", body));
    EXPECT_EQ(b.method, "POST");
    EXPECT_EQ(b.url, "https://svc.test/base/v1/agents/agent_1/move");
    EXPECT_EQ(b.contentType, "text/plain");
    // Content-Length is the six bytes of "name=x" even though the caller passed only a stream.
    EXPECT_EQ(b.contentLength, 6);
    EXPECT_EQ(b.body, "name=x");

    EXPECT_EQ(inspect(NewMoveDirRequestWithBody(kServer, "application/json", MemoryBody::make("{}"))).url,
              "https://svc.test/base/v1/agents/move_dir");
    EXPECT_EQ(inspect(NewCreateDeploymentRequestWithBody(kServer, "application/json", MemoryBody::make("{}"))).url,
              "https://svc.test/base/v1/deployments");
    Built noBody = inspect(NewCreateMeetingRequestWithBody(kServer, "", nullptr));
    EXPECT_EQ(noBody.url, "https://svc.test/base/v1/meetings");
    // A Content-Type header is still set when the given type is empty, while a null stream leaves
    // the request without a body.
    EXPECT_TRUE(noBody.hasContentType);
    EXPECT_FALSE(noBody.hasBody);

    JsonObject broken{{"x", std::numeric_limits<double>::infinity()}};
    auto failed = NewCreateMeetingRequest(kServer, CreateMeetingRequest{"a", std::nullopt, broken});
    ASSERT_FALSE(failed);
    // Infinity has no JSON form, so the builder fails with the serializer's message instead of
    // sending a request.
    EXPECT_EQ(failed.error->message, "unsupported JSON value: +Inf");
}

}  // namespace
}  // namespace orvelapi
