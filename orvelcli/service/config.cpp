#include "service/config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvelapi/json_reader.h"
#include "orvelapi/json_writer.h"
#include "text/file_util.h"

namespace orvelcli::cmd {

namespace {

Config g_config;

constexpr const char* kNotAuthenticated = "not authenticated — run 'orvel auth' first";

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
    // Whatever keeps the file from being read means the same to the user.
    if (readFile(*path.value, content)) return Error{kNotAuthenticated};
    auto cfg = orvelapi::decodeWith<Config>(
        content, "Config", [](const orvelapi::JsonNode& node, Config& c, const std::string& where) {
            return orvelapi::readObject(node, where, {orvelapi::field("secret_key", c.SecretKey)});
        });
    if (!cfg) return orvelapi::wrapError("invalid config file", *cfg.error);
    if (cfg.value->SecretKey.empty()) return Error{"incomplete config — run 'orvel auth' first"};
    g_config = std::move(*cfg.value);
    return std::nullopt;
}

Status saveConfig(const Config& cfg) {
    auto dir = configDir();
    if (!dir) return dir.error;
    if (auto e = makeDirectories(*dir.value, 0700)) return e;
    std::string text = "{\n  \"secret_key\": ";
    orvelapi::appendJsonString(text, cfg.SecretKey);
    text += "\n}";

    // The key is written to a private temporary file beside the old one and
    // renamed over it, so the file is never readable by others and a failed
    // write leaves the old configuration intact.
    const std::string path = *dir.value + "/config.json";
    std::string temp = *dir.value + "/.config.json.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fileError("open", temp, errno);
    Status written = std::nullopt;
    if (::fchmod(fd, 0600) != 0) written = fileError("chmod", temp, errno);
    if (!written) written = writeAll(fd, text, temp);
    if (!written && ::fsync(fd) != 0) written = fileError("sync", temp, errno);
    if (::close(fd) != 0 && !written) written = fileError("close", temp, errno);
    if (!written && ::rename(temp.c_str(), path.c_str()) != 0) written = fileError("rename", path, errno);
    if (written) ::unlink(temp.c_str());
    return written;
}

}  // namespace orvelcli::cmd
