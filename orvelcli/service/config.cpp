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

// A configuration is a few dozen bytes; a file much larger is not one, and
// is not read into memory.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

Error unusableFile(const std::string& path, const std::string& why) {
    return Error{"could not read config file " + path + ": " + why};
}

// Reads the configuration file whole, following links. Whatever keeps a
// file from being read (missing, no permission, a directory in its place)
// means the same to the user; something in its place that is no file, or a
// file too large to be a configuration, is named.
Status readConfigFile(const std::string& path, std::string& content) {
    const std::string tooLarge = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    // Opening a FIFO would otherwise wait for a writer. Every check is made
    // on the opened descriptor, so the path cannot change in between.
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd() < 0) {
        // A socket cannot be opened at all.
        return errno == ENXIO ? unusableFile(path, "not a regular file") : Error{kNotAuthenticated};
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || S_ISDIR(st.st_mode)) return Error{kNotAuthenticated};
    if (!S_ISREG(st.st_mode)) return unusableFile(path, "not a regular file");
    if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) return unusableFile(path, tooLarge);
    // The file may grow while it is read: no more than the limit is taken.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buf, sizeof buf);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{kNotAuthenticated};
        }
        if (static_cast<std::size_t>(n) > kMaxConfigBytes - content.size()) return unusableFile(path, tooLarge);
        content.append(buf, static_cast<std::size_t>(n));
    }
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
    if (auto err = readConfigFile(*path.value, content)) return err;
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
