// The client against the fake service over real HTTP on loopback: every
// operation end to end, and the ways an exchange can go wrong.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fake_service.h"
#include "orvelapi/orvelapi.h"

namespace orvelapi {
namespace {

using hvtest::FakeService;
using hvtest::RecordedRequest;
using hvtest::ScriptedAnswer;

// Builds a scripted answer from the five fields every script needs; headers, truncateTo and
// delaySeconds keep their defaults, and the tests that need them set them on the returned value
// before scripting it.
ScriptedAnswer answer(std::string method, std::string path, int status, std::optional<std::string> contentType,
                      std::string body) {
    ScriptedAnswer a;
    a.method = std::move(method);
    a.path = std::move(path);
    a.status = status;
    a.contentType = std::move(contentType);
    a.body = std::move(body);
    return a;
}

// Seed state that SetUp loads before every test: two teams, three agents (all in team_1), one
// deployment, two relays and one stored meeting response for agent_1. team_2 and agent_3 have no
// name, which the tests use to check that absent optional fields stay empty. The counts matter:
// ListAgents expects 3 agents, paging expects agent_2 after agent_1, and the meeting test reads
// the stored agentCert.
const char kState[] = R"({
  "teams": [
    {"created_at": 1700000000, "id": "team_1", "is_suspended": false, "name": "Ops", "object": "team", "role": "owner"},
    {"created_at": 1700000001, "id": "team_2", "is_suspended": true, "object": "team", "role": "member"}
  ],
  "agents": [
    {"team": "team_1", "created_at": 1700000100, "id": "agent_1", "name": "/chiba/wintermute", "object": "agent",
     "status": "online", "status_updated_at": 1700000200, "sysinfo": {"os": "linux", "cores": 8, "load": 0.25}},
    {"team": "team_1", "created_at": 1700000101, "id": "agent_2", "name": "/chiba/neuromancer", "object": "agent",
     "status": "offline"},
    {"team": "team_1", "created_at": 1700000102, "id": "agent_3", "object": "agent", "status": "online"}
  ],
  "deployments": [
    {"team": "team_1", "created_at": 1700000300, "id": "dep_0000000000000000000001", "name_prefix": "/chiba/",
     "naming_policy": "generated", "num_uses": 2, "object": "deployment", "agent_settings": {"consent_policy": "ask"}}
  ],
  "relays": [
    {"addr": {"ipv6": "AAAAAAAAAAAAAP//fwAAAQ==", "port": 3478}, "api_key": "AQIDBAUGBwg=", "type": "UDP_PROXY"},
    {"addr": {"ipv6": "AAAAAAAAAAAAAP//fwAAAg==", "port": 443}, "api_key": "CAcGBQQDAgE=", "type": "TLS_TUNNEL"}
  ],
  "meeting_responses": {"agent_1": {"agentCert": "-----BEGIN CERTIFICATE-----\n", "connInputs": []}}
})";

// One FakeService serves the whole suite; it is created in SetUpTestSuite and deleted in
// TearDownTestSuite. Per-test isolation comes from SetUp instead: each test starts from a reset
// fake holding only kState, so moves, deletes and recorded requests from one test cannot reach the
// next.
class ClientOverHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_fake = new FakeService(); }
    static void TearDownTestSuite() {
        delete s_fake;
        s_fake = nullptr;
    }

    // reset comes first so that setState loads kState into an empty fake and the request log
    // starts empty.
    void SetUp() override {
        fake().reset();
        fake().setState(kState);
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, while s_fake points at a live
    // service.
    static FakeService& fake() { return *s_fake; }

    // The client's only request editor writes the given key with set, which replaces any earlier
    // x-api-key value. An empty base means the fake's own URL, so tests pass a base only to aim at
    // another address or path. Construction is expected to succeed here.
    static ClientWithResponses client(std::string key, std::string base = {}) {
        auto made = NewClientWithResponses(base.empty() ? fake().baseUrl() : base,
                                           {WithRequestEditorFn([key](const Context&, HttpRequest& req) -> Status {
                                               req.Header.set("x-api-key", key);
                                               return std::nullopt;
                                           })});
        EXPECT_TRUE(made);
        return std::move(*made.value);
    }
    // Uses the key the fake accepts, so calls made through this overload get past authentication.
    static ClientWithResponses client() { return client(fake().apiKey()); }

    // Expects exactly one request recorded since the last clearRequests. When none was recorded it
    // returns an empty RecordedRequest, so the caller's later checks fail on empty fields instead
    // of reading the front of an empty vector.
    static RecordedRequest onlyRequest() {
        auto requests = fake().requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    // Checks a GET or DELETE: the key was sent, there is no Content-Type, and the body is empty.
    static void expectBodyless(const RecordedRequest& r) {
        EXPECT_EQ(r.header("x-api-key"), fake().apiKey());
        EXPECT_FALSE(r.header("Content-Type"));
        // Content-Length may be absent or an explicit "0"; any other value fails.
        EXPECT_FALSE(r.header("Content-Length").has_value() && r.header("Content-Length") != "0");
        EXPECT_EQ(r.body, "");
    }

    // The body must match byte for byte, with Content-Length equal to its size. The absence of an
    // Expect header shows that the client sent the body at once rather than waiting for
    // 100-continue.
    static void expectJsonBody(const RecordedRequest& r, const std::string& body) {
        EXPECT_EQ(r.header("x-api-key"), fake().apiKey());
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_EQ(r.body, body);
    }

    static inline FakeService* s_fake = nullptr;
    // Background context with no deadline and no cancellation, shared by most calls in the tests.
    const Context bg = Context::Background();
};

TEST_F(ClientOverHttp, ListAndSearchAgents) {
    auto c = client();
    // Parameters are given in the struct's field order; the query string below still lists them
    // alphabetically (limit before team).
    ListAgentsParams params{"team_1", 10, std::nullopt, std::nullopt};
    auto list = c.ListAgentsWithResponse(bg, &params);
    ASSERT_TRUE(list) << list.error->message;
    EXPECT_EQ(list.value->StatusCode(), 200);
    ASSERT_TRUE(list.value->JSON200);
    const auto& agents = list.value->JSON200->Data;
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].Id, "agent_1");
    EXPECT_EQ(agents[0].Name, std::optional<std::string>("/chiba/wintermute"));
    EXPECT_EQ(agents[0].StatusUpdatedAt, std::optional<std::int64_t>(1700000200));
    // The seed lists sysinfo as os, cores, load; the serialized form comes out with keys sorted
    // and no spaces.
    EXPECT_EQ(*toJson(JsonValue{*agents[0].Sysinfo}).value, R"({"cores":8,"load":0.25,"os":"linux"})");
    // agent_3 was seeded without a name, so Name decodes to an empty optional rather than an empty
    // string.
    EXPECT_FALSE(agents[2].Name);
    auto r = onlyRequest();
    EXPECT_EQ(r.requestLine, "GET /v1/agents?limit=10&team=team_1 HTTP/1.1");
    expectBodyless(r);

    // Clearing the log after each call lets onlyRequest check only the exchange that follows.
    fake().clearRequests();
    // A limit of 1 starting after agent_1 returns agent_2. HasMore is true because agent_3 still
    // follows it.
    ListAgentsParams page{"team_1", 1, std::string("agent_1"), std::nullopt};
    auto second = c.ListAgentsWithResponse(bg, &page);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value->JSON200->Data.at(0).Id, "agent_2");
    EXPECT_TRUE(second.value->JSON200->HasMore);
    EXPECT_EQ(onlyRequest().target, "/v1/agents?limit=1&starting_after=agent_1&team=team_1");

    fake().clearRequests();
    // The space in the query is sent as '+', unlike the %20 used in path segments further on.
    SearchAgentsParams search{"team_1", "neuro man", std::nullopt};
    auto hits = c.SearchAgentsWithResponse(bg, &search);
    ASSERT_TRUE(hits);
    EXPECT_EQ(onlyRequest().target, "/v1/agents/search?query=neuro+man&team=team_1");
    EXPECT_TRUE(hits.value->JSON200->Data.empty());
    // The fake finds no hit for "neuro man", but finds neuromancer when given "NEURO", so it
    // matches case-insensitively.
    search.Query = "NEURO";
    hits = c.SearchAgentsWithResponse(bg, &search);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits.value->JSON200->Data.size(), 1u);
    EXPECT_EQ(hits.value->JSON200->Data[0].Name, "/chiba/neuromancer");
}

TEST_F(ClientOverHttp, GetMoveAndDeleteAgents) {
    auto c = client();
    auto got = c.GetAgentWithResponse(bg, "agent_1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value->JSON200->Status, "online");
    auto r = onlyRequest();
    EXPECT_EQ(r.requestLine, "GET /v1/agents/agent_1 HTTP/1.1");
    expectBodyless(r);

    fake().clearRequests();
    // The move body is a JSON object with the single field name.
    auto moved = c.MoveAgentWithResponse(bg, "agent_2", MoveAgentRequest{"/tokyo/neuromancer"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.value->JSON200->Name, std::optional<std::string>("/tokyo/neuromancer"));
    r = onlyRequest();
    EXPECT_EQ(r.requestLine, "POST /v1/agents/agent_2/move HTTP/1.1");
    expectJsonBody(r, R"({"name":"/tokyo/neuromancer"})");

    fake().clearRequests();
    // Only one agent moves. agent_2 has just left /chiba/ for /tokyo/, and agent_3 has no name, so
    // only agent_1 is still under /chiba/.
    auto movedDir = c.MoveDirWithResponse(bg, MoveDirRequest{"/chiba/", "/sprawl/", "team_1"});
    ASSERT_TRUE(movedDir);
    EXPECT_EQ(movedDir.value->JSON200->AgentsMoved, 1);
    r = onlyRequest();
    EXPECT_EQ(r.requestLine, "POST /v1/agents/move_dir HTTP/1.1");
    expectJsonBody(r, R"({"current_dir":"/chiba/","new_dir":"/sprawl/","team":"team_1"})");

    fake().clearRequests();
    // A successful delete answers with the deleted id and Deleted set to true.
    auto deleted = c.DeleteAgentWithResponse(bg, "agent_3");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted.value->JSON200->Deleted);
    EXPECT_EQ(deleted.value->JSON200->Id, "agent_3");
    r = onlyRequest();
    EXPECT_EQ(r.requestLine, "DELETE /v1/agents/agent_3 HTTP/1.1");
    expectBodyless(r);

    fake().clearRequests();
    // After the delete, the same lookup is still a successful call. A 404 is an answer, decoded
    // into JSONDefault with JSON200 left empty.
    auto gone = c.GetAgentWithResponse(bg, "agent_3");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone.value->StatusCode(), 404);
    EXPECT_FALSE(gone.value->JSON200);
    ASSERT_TRUE(gone.value->JSONDefault);
    EXPECT_EQ(gone.value->JSONDefault->Error.Type, "not_found_error");

    fake().clearRequests();
    // The id is percent-encoded as a single path segment: '/' becomes %2F and the space becomes
    // %20. The fake has no such agent and answers 404.
    auto escaped = c.GetAgentWithResponse(bg, "a/b c");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped.value->StatusCode(), 404);
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/agents/a%2Fb%20c HTTP/1.1");
}

TEST_F(ClientOverHttp, Deployments) {
    auto c = client();
    ListDeploymentsParams params{"team_1", std::nullopt, std::nullopt};
    auto list = c.ListDeploymentsWithResponse(bg, &params);
    ASSERT_TRUE(list);
    ASSERT_EQ(list.value->JSON200->Data.size(), 1u);
    EXPECT_EQ(list.value->JSON200->Data[0].AgentSettings->ConsentPolicy, std::optional<std::string>("ask"));
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/deployments?team=team_1 HTTP/1.1");

    fake().clearRequests();
    // Fields are agent_settings, name_prefix, naming_policy and team; the JSON sent below keeps
    // them in that alphabetical order.
    CreateDeploymentRequest create{AgentSettings{std::string("dont_ask")}, "/new/", "use_hostname", "team_1"};
    auto created = c.CreateDeploymentWithResponse(bg, create);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created.value->JSON200) << created.value->Body;
    const auto& dep = *created.value->JSON200;
    // The fake mints ids shaped like the seeded one: "dep_" plus 22 characters gives 26. A new
    // deployment starts with NumUses at 0.
    EXPECT_TRUE(dep.Id.starts_with("dep_"));
    EXPECT_EQ(dep.Id.size(), 26u);
    EXPECT_EQ(dep.NamePrefix, "/new/");
    EXPECT_EQ(dep.NumUses, 0);
    auto r = onlyRequest();
    EXPECT_EQ(r.requestLine, "POST /v1/deployments HTTP/1.1");
    expectJsonBody(r,
                   R"({"agent_settings":{"consent_policy":"dont_ask"},"name_prefix":"/new/","naming_policy":"use_hostname","team":"team_1"})");

    fake().clearRequests();
    // The minted id is reused for the get and the delete, so the deployment created above is the
    // one looked up and then removed.
    auto got = c.GetDeploymentWithResponse(bg, dep.Id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value->JSON200->NamingPolicy, "use_hostname");
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/deployments/" + dep.Id + " HTTP/1.1");

    fake().clearRequests();
    auto deleted = c.DeleteDeploymentWithResponse(bg, dep.Id);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted.value->JSON200->Id, dep.Id);
    EXPECT_EQ(onlyRequest().requestLine, "DELETE /v1/deployments/" + dep.Id + " HTTP/1.1");

    fake().clearRequests();
    // With agent_settings left as nullopt, that key is left out of the body entirely (see the
    // expected JSON). The fake rejects "sometimes" with a 400, which still arrives as a response.
    CreateDeploymentRequest badPolicy{std::nullopt, "/", "sometimes", "team_1"};
    auto refused = c.CreateDeploymentWithResponse(bg, badPolicy);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.value->StatusCode(), 400);
    EXPECT_EQ(refused.value->JSONDefault->Error.Type, "invalid_request_error");
    expectJsonBody(onlyRequest(), R"({"name_prefix":"/","naming_policy":"sometimes","team":"team_1"})");
}

TEST_F(ClientOverHttp, RelaysMeetingsAndTeams) {
    auto c = client();
    GetRelaysParams relaysFor{"agent_1"};
    auto relays = c.GetRelaysWithResponse(bg, &relaysFor);
    ASSERT_TRUE(relays);
    ASSERT_EQ(relays.value->JSON200->Data.size(), 2u);
    // Index 1 is the second seeded relay, the TLS_TUNNEL one on port 443.
    EXPECT_EQ(relays.value->JSON200->Data[1].Type, RelayTypeTLSTUNNEL);
    EXPECT_EQ(relays.value->JSON200->Data[1].Addr.Port, 443);
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/relays?agent=agent_1 HTTP/1.1");

    // A body above 1 KB goes out at once, without waiting for 100-continue.
    fake().clearRequests();
    // The 3000-character cert pushes the body well past 1 KB. The request object is built with
    // type first, but the expected body lists its keys sorted.
    JsonObject request{{"type", 1}, {"commanderVersion", 21}, {"commanderCert", std::string(3000, 'C')},
                       {"width", 80}, {"height", 40}};
    // The fields become reflexive_ipv6, reflexive_ports, relay_addr and relay_type in the body.
    RelayConn conn{"AAAAAAAAAAAAAP//CgAAAQ==", std::vector<std::int64_t>{40000},
                   Addr{"AAAAAAAAAAAAAP//fwAAAQ==", 3478}, RelayConnRelayTypeUDPPROXY};
    CreateMeetingRequest meeting{"agent_1", std::vector<RelayConn>{conn}, request};
    auto met = c.CreateMeetingWithResponse(bg, meeting);
    ASSERT_TRUE(met) << met.error->message;
    ASSERT_TRUE(met.value->JSON200) << met.value->Body;
    // The answer is the meeting_responses entry that kState stores for agent_1.
    EXPECT_EQ(met.value->JSON200->Response->at("agentCert").asString(), "-----BEGIN CERTIFICATE-----\n");
    auto r = onlyRequest();
    EXPECT_EQ(r.requestLine, "POST /v1/meetings HTTP/1.1");
    expectJsonBody(r, R"({"agent":"agent_1","relay_conns":[{"reflexive_ipv6":"AAAAAAAAAAAAAP//CgAAAQ==",)"
                      R"("reflexive_ports":[40000],"relay_addr":{"ipv6":"AAAAAAAAAAAAAP//fwAAAQ==","port":3478},)"
                      R"("relay_type":"UDP_PROXY"}],"request":{"commanderCert":")" +
                          std::string(3000, 'C') + R"(","commanderVersion":21,"height":40,"type":1,"width":80}})");

    fake().clearRequests();
    // Empty params produce no query string at all, just /v1/teams.
    ListTeamsParams none{};
    auto teams = c.ListTeamsWithResponse(bg, &none);
    ASSERT_TRUE(teams);
    ASSERT_EQ(teams.value->JSON200->Data.size(), 2u);
    // team_2 is the suspended, nameless team from the seed.
    EXPECT_TRUE(teams.value->JSON200->Data[1].IsSuspended);
    EXPECT_FALSE(teams.value->JSON200->Data[1].Name);
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/teams HTTP/1.1");

    fake().clearRequests();
    auto team = c.GetTeamWithResponse(bg, "team_1");
    ASSERT_TRUE(team);
    EXPECT_EQ(team.value->JSON200->Role, "owner");
    EXPECT_EQ(team.value->JSON200->Name, std::optional<std::string>("Ops"));
    EXPECT_EQ(onlyRequest().requestLine, "GET /v1/teams/team_1 HTTP/1.1");
}

TEST_F(ClientOverHttp, RawBodyVariantsSendTheirBytesUnchanged) {
    auto c = client();
    // The WithBody variant sends the given bytes and content type as they are, without encoding
    // anything itself.
    auto rsp = c.MoveAgentWithBodyWithResponse(bg, "agent_1", "application/json", MemoryBody::make(R"({"name":"/raw"})"));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp.value->JSON200->Name, std::optional<std::string>("/raw"));
    expectJsonBody(onlyRequest(), R"({"name":"/raw"})");

    fake().clearRequests();
    // The fake refuses text/plain on meetings with a 415. The client still passes the header and
    // the bytes through unchanged.
    auto refused = c.CreateMeetingWithBodyWithResponse(bg, "text/plain", MemoryBody::make("hello"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.value->StatusCode(), 415);
    auto r = onlyRequest();
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "hello");
}

TEST_F(ClientOverHttp, WrongKeyIsA401Answer) {
    // A rejected key is still a completed exchange: the call succeeds and carries the 401 and its
    // error body.
    auto c = client("wrong-key");
    auto rsp = c.ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(rsp) << rsp.error->message;
    EXPECT_EQ(rsp.value->StatusCode(), 401);
    ASSERT_TRUE(rsp.value->JSONDefault);
    EXPECT_EQ(rsp.value->JSONDefault->Error.Type, "authentication_error");
    EXPECT_EQ(onlyRequest().header("x-api-key"), "wrong-key");

    // An empty key is still sent, as an empty header.
    fake().clearRequests();
    // The editor sets the header even when the key is empty, so the request goes out with an empty
    // x-api-key value and gets the same 401.
    auto empty = client("").ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value->StatusCode(), 401);
    EXPECT_EQ(onlyRequest().header("x-api-key"), "");
}

TEST_F(ClientOverHttp, KeyThatCouldSplitTheHeaderIsRefusedUnsent) {
    // A CR LF inside the key fails the call before anything is sent. The message gives the method
    // in capitalised form and the quoted URL, and the fake's log stays empty.
    auto rsp = client("sk\r\nX-Injected: 1").ListTeamsWithResponse(bg, nullptr);
    ASSERT_FALSE(rsp);
    EXPECT_EQ(rsp.error->message,
              "Get \"" + fake().baseUrl() + "/v1/teams\": invalid header field value for \"x-api-key\"");
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(ClientOverHttp, TransportFailureNamesMethodAndUrl) {
    // A port that was free a moment ago: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the kernel choose a free loopback port; getsockname reads it back,
    // and closing the socket leaves nothing listening there.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // The key is distinctive so the check below can confirm it never appears in the error text.
    auto rsp = client("secret-key-value", base).ListTeamsWithResponse(bg, nullptr);
    ASSERT_FALSE(rsp);
    const std::string prefix = "Get \"" + base + "/v1/teams\": ";
    EXPECT_TRUE(rsp.error->message.starts_with(prefix)) << rsp.error->message;
    // Something must follow the method-and-URL prefix, so the cause of the failure is part of the
    // message.
    EXPECT_GT(rsp.error->message.size(), prefix.size());
    EXPECT_EQ(rsp.error->message.find("secret-key-value"), std::string::npos);

    // A POST failure is prefixed with "Post" and its own URL; an empty MoveDirRequest is enough to
    // make the attempt.
    auto post = client("k", base).MoveDirWithResponse(bg, MoveDirRequest{});
    ASSERT_FALSE(post);
    EXPECT_TRUE(post.error->message.starts_with("Post \"" + base + "/v1/agents/move_dir\": ")) << post.error->message;

    // The base already ends in '/', and the URL in the message still has a single slash before v1.
    // The scheme is refused without any connection.
    auto scheme = client("k", "ftp://127.0.0.1/").ListTeamsWithResponse(bg, nullptr);
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error->message, "Get \"ftp://127.0.0.1/v1/teams\": unsupported protocol scheme \"ftp\"");
}

TEST_F(ClientOverHttp, HtmlOn200IsKeptUndecoded) {
    const std::string html = "<html><body>Maintenance</body></html>";
    // The 200 carries HTML, so the client keeps the raw text in Body and decodes neither JSON200
    // nor JSONDefault.
    fake().script(answer("GET", "/v1/teams", 200, std::string("text/html; charset=utf-8"), html));
    auto rsp = client().ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp.value->StatusCode(), 200);
    EXPECT_EQ(rsp.value->Body, html);
    EXPECT_FALSE(rsp.value->JSON200);
    EXPECT_FALSE(rsp.value->JSONDefault);
    // Header lookup ignores case: the lower-case name finds the Content-Type the fake sent.
    EXPECT_EQ(rsp.value->HTTPResponse->Header.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(rsp.value->HTTPResponse->Status, "200 OK");

    // With no Content-Type at all, the header reads back as an empty string and nothing is decoded
    // either.
    fake().script(answer("GET", "/v1/teams", 200, std::nullopt, "plain"));
    auto untyped = client().ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped.value->HTTPResponse->Header.get("Content-Type"), "");
    EXPECT_FALSE(untyped.value->JSON200);
}

TEST_F(ClientOverHttp, BrokenJsonFailsOnceWithoutRetry) {
    // A JSON content type with a truncated document fails the call with an "invalid JSON: " error.
    // The log holds one request, so nothing is retried.
    fake().script(answer("GET", "/v1/agents", 200, std::string("application/json"), R"({"data":[{"id":)"));
    ListAgentsParams params{"team_1", std::nullopt, std::nullopt, std::nullopt};
    auto rsp = client().ListAgentsWithResponse(bg, &params);
    ASSERT_FALSE(rsp);
    EXPECT_TRUE(rsp.error->message.starts_with("invalid JSON: ")) << rsp.error->message;
    EXPECT_EQ(fake().requests().size(), 1u);

    fake().clearRequests();
    // An empty body under a JSON content type is also a decode failure, even on a 500.
    fake().script(answer("GET", "/v1/agents", 500, std::string("application/json"), ""));
    auto empty = client().ListAgentsWithResponse(bg, &params);
    ASSERT_FALSE(empty);
    EXPECT_EQ(fake().requests().size(), 1u);

    fake().clearRequests();
    // A well-formed error body on a 500 decodes into JSONDefault, and the call itself succeeds.
    fake().script(answer("GET", "/v1/agents", 500, std::string("application/json"),
                                 R"({"error":{"message":"database down","type":"api_error"}})"));
    auto down = client().ListAgentsWithResponse(bg, &params);
    ASSERT_TRUE(down);
    EXPECT_EQ(down.value->StatusCode(), 500);
    EXPECT_EQ(down.value->JSONDefault->Error.Message, "database down");
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(ClientOverHttp, OddButValidAnswersDecodeByTheReadingRules) {
    // Field names are matched regardless of case, so ID, Name, IS_SUSPENDED and Role fill their
    // fields. The stray byte in Name and the lone surrogate escape in Role each decode to the same
    // three-byte replacement sequence expected below.
    fake().script(answer("GET", "/v1/teams/team_1", 200, std::string("application/json"),
                                 "{\"ID\":\"team_1\",\"Name\":\"caf\xff\",\"IS_SUSPENDED\":true,\"Role\":\"\\ud800x\"}"));
    auto team = client().GetTeamWithResponse(bg, "team_1");
    ASSERT_TRUE(team) << team.error->message;
    EXPECT_EQ(team.value->JSON200->Id, "team_1");
    EXPECT_EQ(team.value->JSON200->Name, std::optional<std::string>("caf\xEF\xBF\xBD"));
    EXPECT_TRUE(team.value->JSON200->IsSuspended);
    EXPECT_EQ(team.value->JSON200->Role, "\xEF\xBF\xBDx");

    // 100000000000000000000 is larger than the largest int64 (about 9.22e18). Decoding fails, and
    // the message names the Agent.created_at field.
    fake().script(answer("GET", "/v1/agents/agent_1", 200, std::string("application/json"),
                                 R"({"id":"agent_1","created_at":100000000000000000000})"));
    auto huge = client().GetAgentWithResponse(bg, "agent_1");
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error->message.find("Agent.created_at"), std::string::npos) << huge.error->message;

    // Numbers in free-form sysinfo read as doubles. 12345678901234567890123 prints as
    // 1.2345678901234568e+22 and 1e300 as 1e+300, while 21 stays an integer.
    fake().script(answer("GET", "/v1/agents/agent_1", 200, std::string("application/json"),
                                 R"({"id":"agent_1","sysinfo":{"mem":1e300,"n":21,"big":12345678901234567890123}})"));
    auto freeForm = client().GetAgentWithResponse(bg, "agent_1");
    ASSERT_TRUE(freeForm);
    EXPECT_EQ(*toJson(JsonValue{*freeForm.value->JSON200->Sysinfo}).value,
              R"({"big":1.2345678901234568e+22,"mem":1e+300,"n":21})");
}

TEST_F(ClientOverHttp, BodyCutShortIsATransportError) {
    auto cut = answer("GET", "/v1/teams", 200, std::string("application/json"),
                      R"({"data":[],"has_more":false,"object":"list"})");
    // The fake stops sending the body at this point, short of what the answer declares. The client
    // reports it as a transport error under the method-and-URL prefix, after a single request.
    cut.truncateTo = 5;
    fake().script(cut);
    auto rsp = client().ListTeamsWithResponse(bg, nullptr);
    ASSERT_FALSE(rsp);
    EXPECT_TRUE(rsp.error->message.starts_with("Get \"" + fake().baseUrl() + "/v1/teams\": ")) << rsp.error->message;
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(ClientOverHttp, RedirectIsReturnedNotFollowed) {
    auto redirect = answer("GET", "/v1/teams", 302, std::string("text/html"), "moved");
    // The Location points back at the fake. The single request in the log shows the client never
    // followed it.
    redirect.headers = {{"Location", fake().baseUrl() + "/elsewhere"}};
    fake().script(redirect);
    auto rsp = client().ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp.value->StatusCode(), 302);
    EXPECT_EQ(rsp.value->HTTPResponse->Header.get("Location"), fake().baseUrl() + "/elsewhere");
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(ClientOverHttp, ContextDeadlineAbandonsTheExchange) {
    auto slow = answer("GET", "/v1/teams", 200, std::string("application/json"), "{}");
    // A 30-second delay against a 300 ms deadline: the client gives up with "context deadline
    // exceeded" long before the answer comes.
    slow.delaySeconds = 30;
    fake().script(slow);
    auto rsp = client().ListTeamsWithResponse(Context::WithTimeout(std::chrono::milliseconds(300)), nullptr);
    ASSERT_FALSE(rsp);
    EXPECT_EQ(rsp.error->message, "Get \"" + fake().baseUrl() + "/v1/teams\": context deadline exceeded");

    // A context cancelled before the call fails with "context canceled" and the same
    // method-and-URL prefix.
    auto cancelled = Context::WithCancel();
    cancelled.cancel();
    auto early = client().ListTeamsWithResponse(cancelled, nullptr);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error->message, "Get \"" + fake().baseUrl() + "/v1/teams\": context canceled");
}

TEST_F(ClientOverHttp, BasePathPrefixIsKept) {
    // The path part of the base is kept in front of /v1/teams. The fake knows no such route and
    // answers 404, which is still a response.
    auto rsp = client(fake().apiKey(), fake().baseUrl() + "/prefix").ListTeamsWithResponse(bg, nullptr);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp.value->StatusCode(), 404);
    EXPECT_EQ(onlyRequest().requestLine, "GET /prefix/v1/teams HTTP/1.1");
}

}  // namespace
}  // namespace orvelapi

namespace orvelapi {
namespace {

// The fake's meeting hook, as the agent simulations plug into it.
TEST(FakeServiceHook, TakesOverMeetingCreation) {
    // mkdtemp replaces the XXXXXX in place, so dir then holds the path of the new directory.
    char dir[] = "/tmp/meeting_hook.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string hookPath = std::string(dir) + "/hook.py";
    {
        // The inner scope closes the stream, and so flushes the hook file, before the FakeService
        // is constructed with it.
        std::ofstream hook(hookPath);
        // The hook returns a status and a body: a 409 for the agent named busy and an echo of the
        // request for anyone else.
        hook << "def handle_meeting(service, body):\n"
                "    if body['agent'] == 'busy':\n"
                "        return 409, {'error': {'message': 'in a session', 'type': 'agent_busy_error'}}\n"
                "    return 200, {'object': 'meeting', 'response': {'echo': body['request']}}\n";
    }
    hvtest::FakeService::Options options;
    options.hookPath = hookPath;
    hvtest::FakeService fake(options);
    // The editor captures fake by reference. That holds because fake outlives every call made
    // through this client in the test. Status{} is the empty status, meaning success, as
    // std::nullopt is in the fixture.
    auto made = NewClientWithResponses(fake.baseUrl(), {WithRequestEditorFn([&](const Context&, HttpRequest& req) {
                                           req.Header.set("x-api-key", fake.apiKey());
                                           return Status{};
                                       })});
    ASSERT_TRUE(made);
    // The hook's 409 arrives as a response, and its error type matches the library constant for a
    // busy agent.
    auto busy = made.value->CreateMeetingWithResponse(Context::Background(), CreateMeetingRequest{"busy", {}, {}});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy.value->StatusCode(), 409);
    EXPECT_EQ(busy.value->JSONDefault->Error.Type, ErrorErrorTypeAgentBusyError);

    JsonObject request{{"type", 1}};
    // The echo wraps the request object unchanged, so the response serializes to
    // {"echo":{"type":1}}.
    auto met = made.value->CreateMeetingWithResponse(Context::Background(),
                                                     CreateMeetingRequest{"anyone", std::vector<RelayConn>{}, request});
    ASSERT_TRUE(met);
    ASSERT_TRUE(met.value->JSON200);
    EXPECT_EQ(*toJson(JsonValue{*met.value->JSON200->Response}).value, R"({"echo":{"type":1}})");
    // The service is stopped before cleanup. The file is removed before rmdir, which only removes
    // an empty directory.
    fake.stop();
    std::remove(hookPath.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace orvelapi
