// The command dispatcher and its flag parser with any argument vector, on
// the program's real command tree, in process. Nothing leaves the process:
// HOME is a folder of the target's own (holding a configuration or not), the
// secret key is read from /dev/null, the library is never opened (so vt and
// native-test stop at its absence), and the service is answered in process
// (setServiceDoerForTesting) with an answer the input chooses.
//
// The first byte: bits 0-1 the home (0, 1 with a configuration, 2 without,
// 3 HOME unset), bits 2-3 the service's answer (200, 404 with an error
// record, 500 with text, the request failing), bit 4 a JSON content type.
// The rest: the arguments, each ended by a NUL byte, then three NUL bytes
// and the body of the service's answer.
//
// Checked: the dispatcher never throws; a failure is printed as "Error: "
// with its message; while no argument holds a control character, nothing
// printed does either (the service's texts are shown made visible); every
// request goes to the service's base URL with the stored key; a completion
// request ends with its directive; integers are read as strtoll reads
// decimal ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "cli/flag_parse.h"
#include "cmd/root.h"
#include "fuzz_check.h"
#include "orvelapi/http.h"
#include "orvelapi/url.h"
#include "service/service.h"
#include "settings/build_settings.h"
#include "temp_dir.h"
#include "text/visible.h"

namespace {

using hv_fuzz::quoted;
using orvelcli::Args;

constexpr const char* kSecretKey = "fuzz-secret-key";

struct Answer {
    bool fail = false;
    int status = 200;
    bool json = true;
    std::string body;
};

class FakeService : public orvelapi::HttpRequestDoer {
public:
    orvelapi::Result<std::shared_ptr<orvelapi::HttpResponse>> Do(orvelapi::HttpRequest& request) override {
        using R = orvelapi::Result<std::shared_ptr<orvelapi::HttpResponse>>;
        FUZZ_CHECK(request.URL.starts_with(orvelcli::apiBaseURL()), quoted(request.URL));
        FUZZ_CHECK(orvelapi::parseUrl(request.URL), quoted(request.URL));
        FUZZ_CHECK(request.Header.get("x-api-key") == kSecretKey, quoted(request.Header.get("x-api-key")));
        ++requests;
        if (answer.fail) return R::fail(orvelapi::Error{"connection refused"});
        auto response = std::make_shared<orvelapi::HttpResponse>();
        response->StatusCode = answer.status;
        response->Status = std::to_string(answer.status) + " Status";
        if (answer.json) response->Header.set("Content-Type", "application/json");
        response->Body = std::make_unique<orvelapi::MemoryBody>(answer.body);
        return R::ok(std::move(response));
    }

    Answer answer;
    int requests = 0;
};

struct Setup {
    Setup() {
        // The secret key prompt reads standard input.
        const int devNull = open("/dev/null", O_RDONLY);
        FUZZ_CHECK(devNull >= 0 && dup2(devNull, STDIN_FILENO) == STDIN_FILENO, "no /dev/null");
        close(devNull);
        const std::string dir = configured.file(".orvel-cli");
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0, dir);
        const std::string config = "{\"secret_key\":\"" + std::string(kSecretKey) + "\"}";
        const int fd = open((dir + "/config.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(fd >= 0 && write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size()), dir);
        close(fd);
        setenv("TZ", "UTC", 1);
        orvelcli::cmd::setServiceDoerForTesting(service);
    }

    void home(int choice) {
        if (choice == 3)
            unsetenv("HOME");
        else
            setenv("HOME", (choice == 2 ? empty : configured).path().c_str(), 1);
    }

    hvtest::TempDir configured;
    hvtest::TempDir empty;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
};

// Its folders go when the process ends normally.
Setup& setup() {
    static Setup s;
    return s;
}

// No control character but line feed and tab, as visible() sees them.
bool clean(std::string_view text) {
    std::string rest;
    for (char c : text)
        if (c != '\n' && c != '\t') rest += c;
    return orvelcli::visible(rest) == rest;
}

// Decimal integers read as the C library reads them.
void checkInteger(const std::string& text) {
    const auto parsed = orvelcli::parseInteger(text);
    const auto* value = std::get_if<std::int64_t>(&parsed);
    if (value != nullptr) {
        const auto again = orvelcli::parseInteger(std::to_string(*value));
        FUZZ_CHECK(std::get_if<std::int64_t>(&again) && std::get<std::int64_t>(again) == *value, quoted(text));
    }
    std::size_t digits = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
    const bool decimal = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos &&
                         (text[digits] != '0' || text.size() == digits + 1);
    if (!decimal) return;
    errno = 0;
    const long long expected = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        FUZZ_CHECK(!value && std::get<orvelapi::Error>(parsed).message.ends_with("value out of range"), quoted(text));
    } else {
        FUZZ_CHECK(value && *value == expected, quoted(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Setup& s = setup();
    const std::uint8_t flags = data[0];
    s.home(flags & 3);
    Answer& answer = s.service->answer;
    answer = Answer{};
    switch (flags >> 2 & 3) {
        case 0: answer.status = 200; break;
        case 1: answer.status = 404; break;
        case 2: answer.status = 500; break;
        default: answer.fail = true; break;
    }
    answer.json = (flags & 0x10) == 0;
    s.service->requests = 0;

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t end = rest.find(std::string_view("\0\0\0", 3));
    if (end != std::string_view::npos) {
        answer.body = std::string(rest.substr(end + 3));
        rest = rest.substr(0, end);
    }
    Args args;
    bool argsClean = true;
    for (std::size_t at = 0; at < rest.size() && args.size() < 64;) {
        const std::size_t nul = std::min(rest.find('\0', at), rest.size());
        args.emplace_back(rest.substr(at, nul - at));
        argsClean = argsClean && clean(args.back()) && args.back().find('\n') == std::string::npos &&
                    args.back().find('\t') == std::string::npos;
        checkInteger(args.back());
        at = nul + 1;
    }

    auto root = orvelcli::cmd::newRootCommand();
    root->setVersion(orvelcli::versionText());
    std::ostringstream out;
    std::ostringstream err;
    root->setOut(out);
    root->setErr(err);
    const orvelcli::Status status = orvelcli::execute(*root, args);

    const std::string printed = out.str();
    const std::string errors = err.str();
    if (status) {
        FUZZ_CHECK(errors.find("Error: " + status->message + "\n") != std::string::npos,
                   quoted(status->message) + " printed as " + quoted(errors));
    } else {
        FUZZ_CHECK(errors.empty() || errors.starts_with("Unknown help topic "), quoted(errors));
    }
    if (argsClean) {
        FUZZ_CHECK(clean(printed), "printed " + quoted(printed));
        FUZZ_CHECK(clean(errors), "printed " + quoted(errors));
    }
    const orvelcli::FoundCommand found = orvelcli::findCommand(*root, args);
    if (!status && found.command->name().starts_with("__complete")) {
        const std::size_t last = printed.rfind(':');
        FUZZ_CHECK(last != std::string::npos && last + 2 < printed.size() && printed.ends_with("\n") &&
                       printed.find_first_not_of("0123456789", last + 1) == printed.size() - 1,
                   "completion answered " + quoted(printed));
    }
    return 0;
}
