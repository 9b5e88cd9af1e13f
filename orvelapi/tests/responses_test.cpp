/*
 * Checks the response parsers on responses assembled in memory around a CountingBody. Each Parse
 * function must read the whole body and close it exactly once. It keeps the raw text, the status
 * and the same HttpResponse pointer, and decodes JSON into JSON200 only for status 200 and into
 * JSONDefault for other statuses. Non-JSON media types are kept undecoded without error, while
 * undecodable JSON and failed reads fail the whole parse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "orvelapi/responses.h"

namespace orvelapi {
namespace {

// A body that counts how often it is closed and can fail part-way.
class CountingBody : public BodyStream {
public:
    // The counter is owned by the test and must outlive the body, because every close increments
    // it through the pointer.
    CountingBody(std::string bytes, int* closes, bool failAfterFirstChunk = false)
        : m_bytes(std::move(bytes)), m_closes(closes), m_fail(failAfterFirstChunk) {}

    // Hands out at most four bytes per call, so a parser that reads only once sees a truncated
    // body. With failing set, every call after the first chunk fails, and 0 is returned once the
    // bytes run out.
    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (m_fail && m_offset > 0) return Result<std::size_t>::fail(makeError("connection reset mid-body"));
        const std::size_t n = std::min({capacity, m_bytes.size() - m_offset, std::size_t{4}});
        std::copy_n(m_bytes.data() + m_offset, n, buffer);
        m_offset += n;
        return Result<std::size_t>::ok(n);
    }
    // Always reports failure after counting, so a parse passes only if this error is not allowed
    // to replace its result.
    Status close() override {
        ++*m_closes;
        return makeError("close failed");  // ignored by the parsers
    }

private:
    std::string m_bytes;
    std::size_t m_offset = 0;
    int* m_closes;
    bool m_fail;
};

// Builds a response whose status text is only the number. A nullopt contentType adds no header at
// all, and headerName lets a case vary the header's spelling.
std::shared_ptr<HttpResponse> response(int status, std::string body, int* closes,
                                       std::optional<std::string> contentType = std::string("application/json"),
                                       const char* headerName = "Content-Type", bool failing = false) {
    auto rsp = std::make_shared<HttpResponse>();
    rsp->StatusCode = status;
    rsp->Status = std::to_string(status);
    if (contentType) rsp->Header.add(headerName, *contentType);
    rsp->Body = std::make_unique<CountingBody>(std::move(body), closes, failing);
    return rsp;
}

// A list of one agent that ParseListAgentsResponse can decode.
const char kAgentList[] = R"({"data":[{"created_at":1,"id":"agent_1","name":"/a","object":"agent","status":"online"}],"has_more":false,"object":"list"})";

TEST(ResponseParsing, DecodesByStatusAndContentType) {
    const struct {
        const char* name;
        int status;
        std::optional<std::string> contentType;
        const char* headerName;
        std::string body;
        // Expected only for status 200 with a media type of application/json,
        // application/problem+json or one of these with parameters. An upper-case type or a
        // missing header means no decoding.
        bool json200;
        // Expected for non-200 statuses with a JSON type; the 500 text/html case gets neither
        // field and still succeeds.
        bool jsonDefault;
    } cases[] = {
        {"json 200", 200, "application/json", "Content-Type", kAgentList, true, false},
        {"charset", 200, "application/json; charset=utf-8", "Content-Type", kAgentList, true, false},
        {"problem+json", 200, "application/problem+json", "Content-Type", kAgentList, true, false},
        {"lower-case header name", 200, "application/json", "content-type", kAgentList, true, false},
        {"text/plain", 200, "text/plain", "Content-Type", "hello", false, false},
        {"html", 200, "text/html", "Content-Type", "<html>x</html>", false, false},
        {"no content type", 200, std::nullopt, "Content-Type", "{}", false, false},
        {"capitals are not json", 200, "Application/JSON", "Content-Type", "not even json", false, false},
        {"201 reads as an error", 201, "application/json", "Content-Type", R"({"id":"agent_1","created_at":5})", false,
         true},
        {"404", 404, "application/json", "Content-Type", R"({"error":{"message":"no such agent","type":"not_found"}})",
         false, true},
        {"500 html", 500, "text/html", "Content-Type", "<h1>oops</h1>", false, false},
        {"null body", 200, "application/json", "Content-Type", "null", true, false},
        {"empty object", 200, "application/json", "Content-Type", "{}", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int closes = 0;
        auto rsp = response(c.status, c.body, &closes, c.contentType, c.headerName);
        auto parsed = ParseListAgentsResponse(rsp);
        ASSERT_TRUE(parsed) << parsed.error->message;
        const auto& r = *parsed.value;
        // The raw text is kept whether or not it was decoded.
        EXPECT_EQ(r.Body, c.body);
        EXPECT_EQ(r.StatusCode(), c.status);
        // The result shares the very response object it was given.
        EXPECT_EQ(r.HTTPResponse, rsp);
        EXPECT_EQ(r.JSON200.has_value(), c.json200);
        EXPECT_EQ(r.JSONDefault.has_value(), c.jsonDefault);
        // Exactly one close per parse, even though that close reports an error.
        EXPECT_EQ(closes, 1);
    }
}

TEST(ResponseParsing, DecodedRecordsCarryTheBody) {
    int closes = 0;
    auto list = ParseListAgentsResponse(response(200, kAgentList, &closes));
    ASSERT_TRUE(list);
    ASSERT_EQ(list.value->JSON200->Data.size(), 1u);
    EXPECT_EQ(list.value->JSON200->Data[0].Id, "agent_1");
    EXPECT_EQ(list.value->JSON200->Data[0].Name, std::optional<std::string>("/a"));

    auto notFound = ParseGetAgentResponse(
        response(404, R"({"error":{"message":"no such agent","type":"not_found_error"}})", &closes));
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound.value->JSONDefault->Error.Message, "no such agent");
    EXPECT_EQ(notFound.value->JSONDefault->Error.Type, "not_found_error");
    EXPECT_FALSE(notFound.value->JSON200);

    // A 201 body without an "error" member still decodes into JSONDefault, with the missing fields
    // left empty.
    auto created = ParseGetAgentResponse(response(201, R"({"id":"agent_1"})", &closes));
    ASSERT_TRUE(created);
    EXPECT_EQ(created.value->JSONDefault->Error.Message, "");
    EXPECT_EQ(created.value->JSONDefault->Error.Type, "");

    // A "null" body decodes into a record with default fields: an empty Id and no Name.
    auto nullTeam = ParseGetTeamResponse(response(200, "null", &closes));
    ASSERT_TRUE(nullTeam);
    EXPECT_EQ(nullTeam.value->JSON200->Id, "");
    EXPECT_FALSE(nullTeam.value->JSON200->Name.has_value());
}

TEST(ResponseParsing, UndecodableJsonFailsAndClosesTheBodyOnce) {
    const struct {
        const char* name;
        int status;
        std::string body;
        bool failingRead;
    } cases[] = {
        {"500 empty body", 500, "", false},
        {"400 error is text", 400, R"({"error":"bad"})", false},
        {"200 syntax error", 200, R"({"data":[)", false},
        {"200 wrong kind", 200, R"({"data":{}})", false},
        {"200 fraction in integer", 200, R"({"data":[{"created_at":1.5}]})", false},
        {"read fails", 200, kAgentList, true},
    };
    // Cases cover an empty body, which is no JSON, an "error" member that is text rather than an
    // object, cut-off syntax, an object where an array is expected, a fraction in an integer field
    // and a read that fails after the first chunk.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int closes = 0;
        auto parsed = ParseListAgentsResponse(response(c.status, c.body, &closes, "application/json", "Content-Type",
                                                       c.failingRead));
        ASSERT_FALSE(parsed);
        // A failed parse carries no partial value beside its error.
        EXPECT_FALSE(parsed.value.has_value());
        EXPECT_FALSE(parsed.error->message.empty());
        // The body is closed once even when decoding or reading fails.
        EXPECT_EQ(closes, 1);
        if (c.failingRead) {
            // A read failure passes its message through unchanged.
            EXPECT_EQ(parsed.error->message, "connection reset mid-body");
        }
    }
}

TEST(ResponseParsing, EveryParserDecodesItsOwnAnswerRecord) {
    int closes = 0;
    // All responses share one counter, so the final count adds the closes of every parser call.
    const auto r = [&](const char* body) { return response(200, body, &closes); };
    EXPECT_EQ(ParseMoveDirResponse(r(R"({"agents_moved":2})")).value->JSON200->AgentsMoved, 2);
    EXPECT_EQ(ParseSearchAgentsResponse(r(R"({"data":[{"name":"n"}]})")).value->JSON200->Data.at(0).Name, "n");
    EXPECT_TRUE(ParseDeleteAgentResponse(r(R"({"deleted":true})")).value->JSON200->Deleted);
    EXPECT_EQ(ParseGetAgentResponse(r(R"({"id":"a"})")).value->JSON200->Id, "a");
    EXPECT_EQ(ParseMoveAgentResponse(r(R"({"name":"/n"})")).value->JSON200->Name, std::optional<std::string>("/n"));
    EXPECT_EQ(ParseListDeploymentsResponse(r(R"({"data":[{"num_uses":3}]})")).value->JSON200->Data.at(0).NumUses, 3);
    EXPECT_EQ(ParseCreateDeploymentResponse(r(R"({"name_prefix":"/p/"})")).value->JSON200->NamePrefix, "/p/");
    EXPECT_TRUE(ParseDeleteDeploymentResponse(r(R"({"deleted":true})")).value->JSON200->Deleted);
    EXPECT_EQ(ParseGetDeploymentResponse(r(R"({"naming_policy":"use_hostname"})")).value->JSON200->NamingPolicy,
              "use_hostname");
    EXPECT_EQ(ParseCreateMeetingResponse(r(R"({"object":"meeting"})")).value->JSON200->Object, "meeting");
    EXPECT_EQ(ParseGetRelaysResponse(r(R"({"data":[{"type":"UDP_PROXY"}]})")).value->JSON200->Data.at(0).Type,
              "UDP_PROXY");
    EXPECT_EQ(ParseListTeamsResponse(r(R"({"data":[{"role":"admin"}]})")).value->JSON200->Data.at(0).Role, "admin");
    EXPECT_EQ(ParseGetTeamResponse(r(R"({"is_suspended":true})")).value->JSON200->IsSuspended, true);
    // Thirteen parsers are called above, each closing its body once.
    EXPECT_EQ(closes, 13);

    ListAgentsResponse empty;
    // A response holding no HTTPResponse reports status 0.
    EXPECT_EQ(empty.StatusCode(), 0);
}

}  // namespace
}  // namespace orvelapi
