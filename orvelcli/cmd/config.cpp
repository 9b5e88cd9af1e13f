#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_util.h"

namespace orvelcli::cmd {

namespace {

Config g_config;

constexpr const char* kNotAuthenticated = "not authenticated — run 'orvel auth' first";

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

Status readFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", path, errno);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            return fileError("read", path, saved);
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace

orvelapi::Result<std::string> configDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return orvelapi::Result<std::string>::fail(Error{"could not determine home directory: $HOME is not defined"});
    }
    return orvelapi::Result<std::string>::ok(cleanPath(std::string(home) + "/.orvel-cli"));
}

orvelapi::Result<std::string> configPath() {
    auto dir = configDir();
    if (!dir) return dir;
    return orvelapi::Result<std::string>::ok(*dir.value + "/config.json");
}

const Config& currentConfig() { return g_config; }

Status loadConfigHook(Command&, const Args&) { return loadConfig(); }

Status loadConfig() {
    auto path = configPath();
    if (!path) return path.error;
    std::string content;
    if (readFile(*path.value, content)) return Error{kNotAuthenticated};
    // TODO(phase 2): read with the service client's JSON reader.
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(content);
    } catch (const std::exception& e) {
        return Error{std::string("invalid config file: ") + e.what()};
    }
    Config cfg;
    if (!doc.is_null()) {
        if (!doc.is_object()) return Error{"invalid config file: expected a JSON object"};
        const nlohmann::json* key = nullptr;
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it.key() == "secret_key") key = &it.value();
        if (key == nullptr) {
            for (auto it = doc.begin(); it != doc.end(); ++it)
                if (equalFoldAscii(it.key(), "secret_key")) key = &it.value();
        }
        if (key != nullptr && !key->is_null()) {
            if (!key->is_string()) return Error{"invalid config file: secret_key is not a string"};
            cfg.SecretKey = key->get<std::string>();
        }
    }
    if (cfg.SecretKey.empty()) return Error{"incomplete config — run 'orvel auth' first"};
    g_config = std::move(cfg);
    return std::nullopt;
}

Status saveConfig(const Config&) { return Error{"not implemented"}; }

}  // namespace orvelcli::cmd
