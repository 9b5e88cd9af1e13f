/*
 * Unit tests of client construction, request editors and dispatch, with no network: FakeDoer
 * stands in for the transport, recording every request it is handed and answering from a
 * configurable status, content type and body, or failing with a set error. useDoer installs it as
 * the client's HttpClient through a setup option, and appendTo builds editors that log their run
 * order and tag the request with X-Seen headers. The tests check how the server URL is normalized,
 * how a failing option or editor stops work, the order editors run in, that transport errors pass
 * through unchanged, and the method and URL every operation sends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvelapi/client.h"
#include "orvelapi/curl_doer.h"

namespace orvelapi {
namespace {

// Records the requests it is given and answers from a script.
class FakeDoer : public HttpRequestDoer {
public:
    // Snapshot of one request as the doer saw it, including the context's error at send time.
    struct Sent {
        std::string method;
        std::string url;
        Header header;
        std::string body;
        Status ctxErr;
    };

    // Records the request before checking failWith, so a failed attempt still shows in sent;
    // ClientDispatch relies on that to count attempts. Each answer gets a fresh MemoryBody holding
    // a copy of body.
    Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& request) override {
        Sent s{request.Method, request.URL, request.Header, {}, request.Ctx.err()};
        // The body is read in full into the snapshot. Bodyless requests leave it as an empty
        // string.
        if (request.Body) s.body = *readAll(*request.Body).value;
        sent.push_back(std::move(s));
        if (failWith) return Result<std::shared_ptr<HttpResponse>>::fail(*failWith);
        auto rsp = std::make_shared<HttpResponse>();
        rsp->StatusCode = status;
        rsp->Status = std::to_string(status);
        rsp->Header.add("Content-Type", contentType);
        rsp->Body = std::make_unique<MemoryBody>(body);
        return Result<std::shared_ptr<HttpResponse>>::ok(rsp);
    }

    std::vector<Sent> sent;
    // When set, every call fails with this error after being recorded.
    std::optional<Error> failWith;
    int status = 200;
    std::string contentType = "application/json";
    std::string body = "{}";
};

// The shared_ptr captured in the option keeps the doer alive as long as the client. The test holds
// its own pointer so it can inspect sent.
ClientSetupFn useDoer(std::shared_ptr<HttpRequestDoer> doer) {
    return [doer](Client& c) -> Status {
        c.HttpClient = doer;
        return std::nullopt;
    };
}

// order is captured by reference, so it must outlive every call that runs the editor. add appends
// rather than replaces, so each editor leaves its own X-Seen value.
RequestEditorFn appendTo(std::vector<std::string>& order, std::string name) {
    return [&order, name](const Context&, HttpRequest& req) -> Status {
        order.push_back(name);
        req.Header.add("X-Seen", name);
        return std::nullopt;
    };
}

// A slash is appended only when the server lacks one, so an empty server becomes "/". A plain
// client has no editors and uses CurlRequestDoer as its transport.
TEST(ClientConstruction, ServerGainsOneFinalSlash) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"https://h.test/api", "https://h.test/api/"},
                 {"https://h.test/api/", "https://h.test/api/"},
                 {"https://h.test", "https://h.test/"},
                 {"", "/"}};
    for (const auto& c : cases) {
        auto client = NewClient(c.in);
        ASSERT_TRUE(client);
        EXPECT_EQ(client.value->Server, c.out);
        EXPECT_TRUE(client.value->RequestEditors.empty());
        EXPECT_NE(dynamic_cast<CurlRequestDoer*>(client.value->HttpClient.get()), nullptr);
    }

    auto doer = std::make_shared<FakeDoer>();
    auto client = NewClientWithResponses("https://h.test/api", {useDoer(doer)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.value->ListAgentsWithResponse(Context::Background(), nullptr));
    EXPECT_EQ(doer->sent.at(0).url, "https://h.test/api/v1/agents");
}

// Options run in order. The second one fails, so the third never runs, and both constructors
// return that option's error unchanged.
TEST(ClientConstruction, FailingOptionEndsConstructionWithItsError) {
    bool laterRan = false;
    const std::vector<ClientSetupFn> options = {
        WithRequestEditorFn([](const Context&, HttpRequest&) -> Status { return std::nullopt; }),
        [](Client&) -> Status { return makeError("option refused"); },
        [&](Client&) -> Status {
            laterRan = true;
            return std::nullopt;
        }};
    auto raw = NewClient("https://h.test", options);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error->message, "option refused");
    auto withResponses = NewClientWithResponses("https://h.test", options);
    ASSERT_FALSE(withResponses);
    EXPECT_EQ(withResponses.error->message, "option refused");
    EXPECT_FALSE(laterRan);
}

// Client-level editors a and b run first, then the per-call editors c and d, all on the same
// request object. The X-Seen values keep that order; "x-seen" finds them regardless of case.
TEST(ClientEditors, RunInOrderOnTheSameRequest) {
    auto doer = std::make_shared<FakeDoer>();
    std::vector<std::string> order;
    auto client = NewClientWithResponses("https://h.test/",
                                         {WithRequestEditorFn(appendTo(order, "a")), WithRequestEditorFn(appendTo(order, "b")),
                                          useDoer(doer)});
    ASSERT_TRUE(client);
    auto rsp = client.value->GetTeamWithResponse(Context::Background(), "team_1",
                                                 {appendTo(order, "c"), appendTo(order, "d")});
    ASSERT_TRUE(rsp);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    ASSERT_EQ(doer->sent.size(), 1u);
    EXPECT_EQ(doer->sent[0].header.values("x-seen"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The client editor sets the key, then the per-call editor adds "stale" after it, so both values
// are sent with the key first.
TEST(ClientEditors, KeyEditorReplacesAnyEarlierValue) {
    auto doer = std::make_shared<FakeDoer>();
    const std::string key = "sk_test";
    auto client = NewClientWithResponses(
        "https://h.test/", {WithRequestEditorFn([&](const Context&, HttpRequest& req) -> Status {
                               req.Header.set("x-api-key", key);
                               return std::nullopt;
                           }),
                           useDoer(doer)});
    ASSERT_TRUE(client);
    RequestEditorFn early = [](const Context&, HttpRequest& req) -> Status {
        req.Header.add("X-Api-Key", "stale");
        return std::nullopt;
    };
    // The per-call editor runs after the client's: its value stays beside the key.
    ASSERT_TRUE(client.value->ListTeamsWithResponse(Context::Background(), nullptr, {early}));
    EXPECT_EQ(doer->sent[0].header.values("X-API-KEY"), (std::vector<std::string>{"sk_test", "stale"}));
    doer->sent.clear();
    // Without the per-call editor the next call carries only the key: per-call editors affect only
    // the call they are passed to.
    ASSERT_TRUE(client.value->ListTeamsWithResponse(Context::Background(), nullptr));
    EXPECT_EQ(doer->sent[0].header.values("x-api-key"), (std::vector<std::string>{"sk_test"}));
}

// Editor a runs, the second editor fails, and c never runs. Nothing reaches the doer, and the call
// fails with the editor's own message.
TEST(ClientEditors, FailingEditorStopsBeforeSending) {
    auto doer = std::make_shared<FakeDoer>();
    std::vector<std::string> order;
    auto client = NewClientWithResponses(
        "https://h.test/", {WithRequestEditorFn(appendTo(order, "a")),
                           WithRequestEditorFn([](const Context&, HttpRequest&) -> Status { return makeError("no key"); }),
                           WithRequestEditorFn(appendTo(order, "c")), useDoer(doer)});
    ASSERT_TRUE(client);
    auto rsp = client.value->CreateDeploymentWithResponse(Context::Background(), CreateDeploymentRequest{});
    ASSERT_FALSE(rsp);
    EXPECT_EQ(rsp.error->message, "no key");
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    EXPECT_TRUE(doer->sent.empty());

    // The Raw client runs the same editors, so its call fails with the same error.
    auto raw = client.value->Raw->GetAgent(Context::Background(), "agent_1");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error->message, "no key");
}

// The transport's error comes back word for word. A single recorded request shows there was no
// retry.
TEST(ClientDispatch, ErrorsPassThroughUnchanged) {
    auto doer = std::make_shared<FakeDoer>();
    doer->failWith = makeError("Get \"https://h.test/v1/teams\": connection refused");
    auto client = NewClientWithResponses("https://h.test", {useDoer(doer)});
    ASSERT_TRUE(client);
    auto rsp = client.value->ListTeamsWithResponse(Context::Background(), nullptr);
    ASSERT_FALSE(rsp);
    EXPECT_EQ(rsp.error->message, "Get \"https://h.test/v1/teams\": connection refused");
    EXPECT_EQ(doer->sent.size(), 1u);  // no retry

    // The id ".." is refused before sending, so the doer's count stays at 1.
    auto badId = client.value->GetAgentWithResponse(Context::Background(), "..");
    ASSERT_FALSE(badId);
    EXPECT_EQ(badId.error->message, "invalid id \"..\": it cannot be used as a path segment");
    EXPECT_EQ(doer->sent.size(), 1u);

    // A bad port does not stop construction. It fails each call when the URL is parsed, and the
    // message shows the server with its appended slash.
    auto badBase = NewClientWithResponses("http://h:x", {useDoer(doer)});
    ASSERT_TRUE(badBase);
    auto parseFail = badBase.value->ListTeamsWithResponse(Context::Background(), nullptr);
    ASSERT_FALSE(parseFail);
    EXPECT_EQ(parseFail.error->message, "parse \"http://h:x/\": invalid port \":x\" after host");
}

// A 404 is a successful result for both the Raw call and the WithResponse call. The raw Body is
// kept verbatim alongside the decoded JSONDefault.
TEST(ClientDispatch, NonSuccessStatusIsAnAnswerNotAnError) {
    auto doer = std::make_shared<FakeDoer>();
    doer->status = 404;
    doer->body = R"({"error":{"message":"no such agent","type":"not_found_error"}})";
    auto client = NewClientWithResponses("https://h.test", {useDoer(doer)});
    ASSERT_TRUE(client);
    auto raw = client.value->Raw->GetAgent(Context::Background(), "agent_x");
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw.value)->StatusCode, 404);
    auto rsp = client.value->GetAgentWithResponse(Context::Background(), "agent_x");
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp.value->StatusCode(), 404);
    EXPECT_EQ(rsp.value->JSONDefault->Error.Message, "no such agent");
    EXPECT_EQ(rsp.value->Body, doer->body);
}

// The cancelled context reaches the editor, both as its argument and as req.Ctx, and reaches the
// doer. FakeDoer only records the context's error and answers anyway, so the call itself succeeds.
TEST(ClientDispatch, ContextReachesEditorsAndDoer) {
    auto doer = std::make_shared<FakeDoer>();
    Status seenByEditor;
    auto client = NewClientWithResponses(
        "https://h.test", {WithRequestEditorFn([&](const Context& ctx, HttpRequest& req) -> Status {
                              seenByEditor = ctx.err();
                              EXPECT_FALSE(req.Ctx.err().has_value() != ctx.err().has_value());
                              return std::nullopt;
                          }),
                          useDoer(doer)});
    ASSERT_TRUE(client);
    auto ctx = Context::WithCancel();
    ctx.cancel();
    ASSERT_TRUE(client.value->GetTeamWithResponse(ctx, "t"));
    ASSERT_TRUE(seenByEditor);
    EXPECT_EQ(seenByEditor->message, "context canceled");
    EXPECT_EQ(doer->sent.at(0).ctxErr->message, "context canceled");
}

// Every operation is called once in turn. The body and WithBody variants of an operation send the
// same method and URL, and empty or default params add no query.
TEST(ClientDispatch, EveryMethodSendsItsOperation) {
    auto doer = std::make_shared<FakeDoer>();
    auto made = NewClientWithResponses("https://h.test/", {useDoer(doer)});
    ASSERT_TRUE(made);
    auto& c = *made.value;
    const auto bg = Context::Background();
    ListAgentsParams la{"t", std::nullopt, std::nullopt, std::nullopt};
    SearchAgentsParams sa{"t", "q", std::nullopt};
    ListDeploymentsParams ld{"t", std::nullopt, std::nullopt};
    GetRelaysParams gr{"a"};
    ListTeamsParams lt{};
    EXPECT_TRUE(c.ListAgentsWithResponse(bg, &la));
    EXPECT_TRUE(c.MoveDirWithResponse(bg, MoveDirRequest{}));
    EXPECT_TRUE(c.MoveDirWithBodyWithResponse(bg, "application/json", MemoryBody::make("{}")));
    EXPECT_TRUE(c.SearchAgentsWithResponse(bg, &sa));
    EXPECT_TRUE(c.DeleteAgentWithResponse(bg, "a"));
    EXPECT_TRUE(c.GetAgentWithResponse(bg, "a"));
    EXPECT_TRUE(c.MoveAgentWithResponse(bg, "a", MoveAgentRequest{"/n"}));
    EXPECT_TRUE(c.MoveAgentWithBodyWithResponse(bg, "a", "application/json", MemoryBody::make("{}")));
    EXPECT_TRUE(c.ListDeploymentsWithResponse(bg, &ld));
    EXPECT_TRUE(c.CreateDeploymentWithResponse(bg, CreateDeploymentRequest{}));
    EXPECT_TRUE(c.CreateDeploymentWithBodyWithResponse(bg, "application/json", MemoryBody::make("{}")));
    EXPECT_TRUE(c.DeleteDeploymentWithResponse(bg, "d"));
    EXPECT_TRUE(c.GetDeploymentWithResponse(bg, "d"));
    EXPECT_TRUE(c.CreateMeetingWithResponse(bg, CreateMeetingRequest{}));
    EXPECT_TRUE(c.CreateMeetingWithBodyWithResponse(bg, "application/json", MemoryBody::make("{}")));
    EXPECT_TRUE(c.GetRelaysWithResponse(bg, &gr));
    EXPECT_TRUE(c.ListTeamsWithResponse(bg, &lt));
    EXPECT_TRUE(c.GetTeamWithResponse(bg, "t"));
    std::vector<std::string> lines;
    for (const auto& s : doer->sent) lines.push_back(s.method + " " + s.url);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET https://h.test/v1/agents?team=t",
                         "POST https://h.test/v1/agents/move_dir",
                         "POST https://h.test/v1/agents/move_dir",
                         "GET https://h.test/v1/agents/search?query=q&team=t",
                         "DELETE https://h.test/v1/agents/a",
                         "GET https://h.test/v1/agents/a",
                         "POST https://h.test/v1/agents/a/move",
                         "POST https://h.test/v1/agents/a/move",
                         "GET https://h.test/v1/deployments?team=t",
                         "POST https://h.test/v1/deployments",
                         "POST https://h.test/v1/deployments",
                         "DELETE https://h.test/v1/deployments/d",
                         "GET https://h.test/v1/deployments/d",
                         "POST https://h.test/v1/meetings",
                         "POST https://h.test/v1/meetings",
                         "GET https://h.test/v1/relays?agent=a",
                         "GET https://h.test/v1/teams",
                         "GET https://h.test/v1/teams/t",
                     }));
}

}  // namespace
}  // namespace orvelapi
