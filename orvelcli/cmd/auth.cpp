#include "cmd/auth.h"

#include <iostream>
#include <unistd.h>

#include "service/config.h"
#include "service/service.h"
#include "text/secret_input.h"
#include "text/utf8.h"
#include "text/visible.h"

namespace orvelcli::cmd {

namespace {

bool isSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// The text without white space at either end.
std::string trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const DecodedRune d = decodeRune(s, start);
        if (!d.valid || !isSpace(d.rune)) break;
        start += d.width;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        const DecodedRune d = decodeRune(s, i);
        i += d.width;
        if (!d.valid || !isSpace(d.rune)) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// The key is checked by listing the teams with it.
const AnswerWords kValidationWords{
    [](const Error& cause) { return orvelapi::wrapError("validation failed", cause); },
    [](int status, const std::string& body) {
        return Error{"authentication failed (HTTP " + std::to_string(status) + "): " + visible(body)};
    },
};

Status runAuth(Command& cmd, const Args&) {
    // Where the key will be stored is known before it is asked for: without
    // a home directory there is nowhere to keep it.
    auto path = configPath();
    if (!path) return path.error;

    std::ostream& out = cmd.out();
    out << "Secret Key: " << std::flush;
    const std::string key = trimSpace(readSecretLine(STDIN_FILENO, STDOUT_FILENO));
    if (key.empty()) return Error{"Secret Key is required"};

    auto client = newClientWithKey(key);
    if (!client) return orvelapi::wrapError("failed to create client", *client.error);
    // The teams themselves are not used: the answer only tells whether the
    // service accepts the key.
    auto teams = checkAnswer(client.value->ListTeamsWithResponse(background(), nullptr), kValidationWords);
    if (!teams) return teams.error;
    if (auto e = saveConfig(Config{key})) return orvelapi::wrapError("failed to save config", *e);
    out << "Authenticated successfully. Config saved to " << *path.value << "\n";
    return std::nullopt;
}

}  // namespace

void addAuthCommand(Command& root) {
    auto auth = std::make_unique<Command>("auth", "Authenticate with the Orvel API");
    auth->run = runAuth;
    root.addCommand(std::move(auth));
}

}  // namespace orvelcli::cmd
