// The real command tree run in process against a stand-in for the service
// (setServiceDoerForTesting): what a command sends, and how it shows an
// answer it cannot read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/root.h"
#include "orvelapi/http.h"
#include "service/service.h"
#include "settings/build_settings.h"
#include "temp_dir.h"

namespace orvelcli {
namespace {

// Implements HttpRequestDoer in place of the network. Each request's method, full URL and
// x-api-key header are recorded. Every request gets a 200 JSON answer with the current body.
class StandIn : public orvelapi::HttpRequestDoer {
public:
    orvelapi::Result<std::shared_ptr<orvelapi::HttpResponse>> Do(orvelapi::HttpRequest& request) override {
        requests.push_back({request.Method, request.URL, request.Header.get("x-api-key")});
        auto response = std::make_shared<orvelapi::HttpResponse>();
        response->StatusCode = 200;
        response->Status = "200 OK";
        response->Header.set("Content-Type", "application/json");
        response->Body = std::make_unique<orvelapi::MemoryBody>(body);
        return orvelapi::Result<std::shared_ptr<orvelapi::HttpResponse>>::ok(std::move(response));
    }

    struct Seen {
        std::string method, url, key;
    };
    std::vector<Seen> requests;
    std::string body;
};

class InProcess : public ::testing::Test {
protected:
    // Points HOME at a temporary directory holding a config with secret key sk_test_1, so the
    // commands read that key. The previous HOME is saved for TearDown. mkdir must succeed, so the
    // directory must not exist yet. Commands then send their requests to the StandIn in service.
    void SetUp() override {
        const char* home = std::getenv("HOME");
        if (home != nullptr) m_savedHome = home;
        setenv("HOME", m_home.path().c_str(), 1);
        ASSERT_EQ(mkdir(m_home.file(".orvel-cli").c_str(), 0700), 0);
        std::ofstream(m_home.file(".orvel-cli/config.json")) << R"({"secret_key":"sk_test_1"})";
        cmd::setServiceDoerForTesting(service);
    }
    // Removes the StandIn and restores HOME, or unsets it if it was unset before, so later tests
    // see neither.
    void TearDown() override {
        cmd::setServiceDoerForTesting(nullptr);
        if (m_savedHome)
            setenv("HOME", m_savedHome->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // Builds a fresh command tree for each run, with output going to the fixture's streams.
    Status run(const Args& args) {
        auto root = cmd::newRootCommand();
        root->setOut(out);
        root->setErr(err);
        return execute(*root, args);
    }

    std::shared_ptr<StandIn> service = std::make_shared<StandIn>();
    std::ostringstream out;
    std::ostringstream err;

private:
    hvtest::TempDir m_home;
    std::optional<std::string> m_savedHome;
};

TEST_F(InProcess, ACommandSendsItsRequestWithTheStoredKey) {
    service->body = R"({"data":[{"id":"team_1","name":"Ops","role":"owner","is_suspended":false,"created_at":1}],)"
                    R"("has_more":false,"object":"list"})";
    ASSERT_FALSE(run({"teams", "list"})) << err.str();
    ASSERT_EQ(service->requests.size(), 1u);
    EXPECT_EQ(service->requests[0].method, "GET");
    // The URL is the configured API base plus the path, with the default limit=10.
    EXPECT_EQ(service->requests[0].url, std::string(apiBaseURL()) + "/v1/teams?limit=10");
    EXPECT_EQ(service->requests[0].key, "sk_test_1");
    EXPECT_NE(out.str().find("team_1"), std::string::npos) << out.str();
}

TEST_F(InProcess, AnAnswerThatIsNoJsonIsQuotedMadeVisible) {
    // The reader's syntax error quotes what it last read: here a DEL and a
    // C1 control character, which must not reach the terminal as they are.
    service->body = "{\"id\":\"a\x7f\xc2\x9b" "2J\x01\"}";
    const Status status = run({"agents", "get", "agent_1"});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message.rfind("API request failed: invalid JSON: ", 0), 0u) << status->message;
    EXPECT_EQ(status->message.find('\x7f'), std::string::npos) << status->message;
    EXPECT_EQ(status->message.find("\xc2\x9b"), std::string::npos) << status->message;
    EXPECT_NE(status->message.find("a\\x7f\\u009b2J"), std::string::npos) << status->message;
    // The same message is also printed to stderr after "Error: ".
    EXPECT_NE(err.str().find("Error: " + status->message + "\n"), std::string::npos);
}

}  // namespace
}  // namespace orvelcli
