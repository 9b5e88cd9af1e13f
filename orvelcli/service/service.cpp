/*
 * Builds what every service command shares: a command record whose pre-run hook loads the
 * configuration, and a client whose request editor sets x-api-key, taken either from the stored
 * configuration or from a key given by the caller. Both client constructors go through
 * clientWithEditor, which also installs the test doer when one has been set. kCommandWords and
 * unexpectedResponseErr give the wording that checkAnswer uses for failed answers.
 */
#include "service/service.h"

#include "service/config.h"
#include "settings/build_settings.h"
#include "text/visible.h"

namespace orvelcli::cmd {

std::unique_ptr<Command> serviceCommand(const char* use, const char* shortText, ArgRule rule, CommandFn run) {
    auto cmd = std::make_unique<Command>(use, shortText);
    cmd->args = rule;
    // The hook runs loadConfig before run, so currentConfig holds the stored key by the time
    // newClient's editor reads it.
    cmd->preRun = loadConfigHook;
    cmd->run = std::move(run);
    return cmd;
}

namespace {

std::shared_ptr<orvelapi::HttpRequestDoer>& doerForTesting() {
    // A function-local static, initialised on first use; an empty pointer means the client keeps
    // its own HTTP client.
    static std::shared_ptr<orvelapi::HttpRequestDoer> doer;
    return doer;
}

orvelapi::Result<orvelapi::ClientWithResponses> clientWithEditor(orvelapi::RequestEditorFn editor) {
    std::vector<orvelapi::ClientSetupFn> options{orvelapi::WithRequestEditorFn(std::move(editor))};
    // The lambda captures a copy of the shared pointer, so the doer stays alive as long as the
    // client option does.
    if (auto doer = doerForTesting()) {
        options.push_back([doer](orvelapi::Client& client) -> Status {
            client.HttpClient = doer;
            return std::nullopt;
        });
    }
    return orvelapi::NewClientWithResponses(apiBaseURL(), options);
}

}  // namespace

void setServiceDoerForTesting(std::shared_ptr<orvelapi::HttpRequestDoer> doer) { doerForTesting() = std::move(doer); }

orvelapi::Result<orvelapi::ClientWithResponses> newClient() {
    return clientWithEditor([](const orvelapi::Context&, orvelapi::HttpRequest& request) -> Status {
        // The key is read from the configuration each time a request is sent, not when the client
        // is made.
        request.Header.set("x-api-key", currentConfig().SecretKey);
        return std::nullopt;
    });
}

orvelapi::Result<orvelapi::ClientWithResponses> newClientWithKey(std::string key) {
    // The key is moved into the editor, which owns it for the client's lifetime.
    return clientWithEditor([key = std::move(key)](const orvelapi::Context&, orvelapi::HttpRequest& request) -> Status {
        request.Header.set("x-api-key", key);
        return std::nullopt;
    });
}

const AnswerWords kCommandWords{
    [](const Error& cause) { return orvelapi::wrapError("API request failed", cause); },
    [](int status, const std::string& body) {
        // The body comes from the service unchanged and is made visible before it reaches the
        // terminal.
        return Error{"API error (HTTP " + std::to_string(status) + "): " + visible(body)};
    },
};

Error unexpectedResponseErr(const std::shared_ptr<orvelapi::HttpResponse>& response, std::size_t bodyLength) {
    // With no response object the content type shows as empty. For example, a 9-byte HTML body
    // gives "unexpected response (content-type: text/html, length: 9)".
    const std::string contentType = response ? response->Header.get("Content-Type") : std::string();
    return Error{"unexpected response (content-type: " + visible(contentType) +
                 ", length: " + std::to_string(bodyLength) + ")"};
}

}  // namespace orvelcli::cmd
