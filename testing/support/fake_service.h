// Test support: the fake remote-management service (a Python process,
// testing/fake_service/fake_service.py) started on a free loopback port for
// the life of this object, with its control interface: scripted answers,
// recorded requests, state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace hvtest {

// One request as the fake service received it.
struct RecordedRequest {
    std::string requestLine;  // for example "GET /v1/teams?limit=5 HTTP/1.1"
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // before "?"
    std::string query;   // after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // raw bytes

    // The first value of a header, name compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// An answer the fake gives instead of serving the route, for the next
// `count` requests whose method (empty: any) and path (without query) match.
// Scripted answers skip the key check.
struct ScriptedAnswer {
    std::string method;
    std::string path;
    int status = 200;
    std::optional<std::string> contentType = std::string("application/json");  // nullopt: no header
    std::string body;
    int count = 1;
    std::vector<std::pair<std::string, std::string>> headers;
    // Announce the whole body, send only this many bytes, then close.
    std::optional<std::size_t> truncateTo;
    double delaySeconds = 0;
};

class FakeService {
public:
    struct Options {
        std::string apiKey = "test-key";
        // Initial state as JSON text (see the fake's README); empty: no data.
        std::string stateJson;
        // Python file with handle_meeting(service, body); empty: none.
        std::string hookPath;
        bool verbose = false;
    };

    // Starts the process and waits until it answers; throws std::runtime_error on failure.
    FakeService() : FakeService(Options{}) {}
    explicit FakeService(Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:<port>", without a final "/".
    const std::string& baseUrl() const { return m_baseUrl; }
    std::uint16_t port() const { return m_port; }
    const std::string& apiKey() const { return m_apiKey; }

    void setState(const std::string& stateJson);
    std::string stateJson();
    void setApiKey(const std::string& key);
    void script(const ScriptedAnswer& answer);
    std::vector<RecordedRequest> requests();
    void clearRequests();
    // Empty state, no records, no scripts.
    void reset();
    // Ends the process (also done by the destructor).
    void stop();

    // A raw control call: method, action (after "/__control/"), JSON body;
    // returns status and body. Throws when the fake cannot be reached.
    std::pair<int, std::string> control(std::string_view method, std::string_view action, std::string_view body = {});

private:
    std::string m_apiKey;
    std::string m_baseUrl;
    std::uint16_t m_port = 0;
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
};

// Sends one raw HTTP/1.1 exchange to 127.0.0.1:port and returns the status
// and body; for tests that need a request the client would never build.
std::pair<int, std::string> rawHttpExchange(std::uint16_t port, std::string_view request);

}  // namespace hvtest
