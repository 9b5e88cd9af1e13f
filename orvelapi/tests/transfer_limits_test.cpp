// The default HTTP doer against loopback servers that answer badly on
// purpose: a connection that is never taken, an answer that never comes or
// comes a few bytes at a time, an answer too large to hold. Every exchange
// ends with an error that names the request. The limits are made small here
// so that no test waits for the program's own.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "misbehaving_server.h"
#include "orvelapi/orvelapi.h"

namespace orvelapi {
namespace {

using hvtest::MisbehavingServer;
using Behaviour = MisbehavingServer::Behaviour;
using namespace std::chrono_literals;

TransferLimits smallLimits() {
    TransferLimits limits;
    limits.connectTimeout = 300ms;
    limits.stallTime = 1s;
    limits.maxBodyBytes = 65536;
    limits.maxHeaderBytes = 4096;
    return limits;
}

ClientSetupFn useDoer(TransferLimits limits) {
    return [limits](Client& c) -> Status {
        c.HttpClient = std::make_shared<CurlRequestDoer>(limits);
        return std::nullopt;
    };
}

// The raw list-teams exchange with `server`: the response or the error.
Result<ResponsePtr> listTeams(const MisbehavingServer& server, TransferLimits limits = smallLimits()) {
    auto client = NewClient(server.baseUrl(), {useDoer(limits)});
    EXPECT_TRUE(client);
    return client.value->ListTeams(Context::Background(), nullptr);
}

std::string requestName(const MisbehavingServer& server) { return "Get \"" + server.baseUrl() + "/v1/teams\": "; }

TEST(TransferLimits, AnAnswerThatStallsEndsTheExchange) {
    struct Case {
        const char* what;
        MisbehavingServer::Options options;
    };
    const Case cases[] = {
        {"never answers", {.behaviour = Behaviour::Silent}},
        // Five bytes a second would keep an idle timer from ever firing.
        {"trickles", {.behaviour = Behaviour::Trickle, .trickleInterval = 200ms}},
    };
    for (const Case& c : cases) {
        MisbehavingServer server(c.options);
        auto rsp = listTeams(server);
        ASSERT_FALSE(rsp) << c.what;
        EXPECT_EQ(rsp.error->message,
                  requestName(server) + "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds")
            << c.what;
        EXPECT_EQ(server.connectionsAccepted(), 1) << c.what;
        if (c.options.behaviour == Behaviour::Trickle) {
            EXPECT_GT(server.bytesSent(), 0u);
        }
    }
}

TEST(TransferLimits, AConnectionThatIsNeverTakenEndsTheExchange) {
    MisbehavingServer server({.behaviour = Behaviour::NeverAccepts});
    auto rsp = listTeams(server);
    ASSERT_FALSE(rsp);
    // curl words a connect time-out in one of two ways, depending on whether
    // its connection attempt or its transfer clock notices first:
    // "Failed to connect to … after N ms: Timeout was reached" or
    // "Connection timeout after N ms". Either names the request and says so.
    EXPECT_TRUE(rsp.error->message.starts_with(requestName(server))) << rsp.error->message;
    std::string lowered = rsp.error->message;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lowered.find("connect"), std::string::npos) << rsp.error->message;
    EXPECT_NE(lowered.find("timeout"), std::string::npos) << rsp.error->message;
}

TEST(TransferLimits, AnAnswerTooLargeToHoldIsRefused) {
    struct Case {
        const char* what;
        MisbehavingServer::Options options;
        std::string error;  // empty: the answer is taken
    };
    const std::string bodyTooLarge = "response body larger than 65536 bytes";
    const Case cases[] = {
        {"announced, at the limit", {.behaviour = Behaviour::HugeBody, .answerBytes = 65536}, ""},
        {"unannounced, at the limit",
         {.behaviour = Behaviour::HugeBody, .answerBytes = 65536, .announceLength = false},
         ""},
        {"announced, one byte over", {.behaviour = Behaviour::HugeBody, .answerBytes = 65537}, bodyTooLarge},
        {"unannounced, one byte over",
         {.behaviour = Behaviour::HugeBody, .answerBytes = 65537, .announceLength = false},
         bodyTooLarge},
        {"announced, 100 MB", {.behaviour = Behaviour::HugeBody}, bodyTooLarge},
        {"unannounced, 100 MB", {.behaviour = Behaviour::HugeBody, .announceLength = false}, bodyTooLarge},
        {"header without end", {.behaviour = Behaviour::HugeHeader}, "response header larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        MisbehavingServer server(c.options);
        auto rsp = listTeams(server);
        if (c.error.empty()) {
            ASSERT_TRUE(rsp) << c.what << ": " << rsp.error->message;
            auto body = readAll(*(*rsp.value)->Body);
            ASSERT_TRUE(body) << c.what;
            EXPECT_EQ(body.value->size(), c.options.answerBytes) << c.what;
            continue;
        }
        ASSERT_FALSE(rsp) << c.what;
        EXPECT_EQ(rsp.error->message, requestName(server) + c.error) << c.what;
        // Reading stopped at the limit: of an endless answer the server got
        // no further than the socket buffers took.
        if (c.options.answerBytes == 100'000'000) {
            EXPECT_LT(server.bytesSent(), 50'000'000u) << c.what;
        }
    }
}

}  // namespace
}  // namespace orvelapi
