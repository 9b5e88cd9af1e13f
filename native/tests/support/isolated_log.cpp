/*
 * Decides, before main runs, where the library's log goes in this test process, and offers helpers
 * to read that log. A static Isolation object first tries, as root, a private mount namespace with
 * a fresh tmpfs over /var/log. Failing that, it creates a temporary directory and points HOME at
 * it, but only if /var/log is not writable. Otherwise it records the reason in problem. The
 * accessors derive their paths from baseDir, and ReadOnlyVarLog stacks a read-only mount over
 * /var/log inside the same namespace.
 */
#include "isolated_log.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "file_text.h"

namespace hvtest {

namespace {

// Target of the private tmpfs mount, of the read-only mount stacked on it, and of the unmount.
constexpr const char* kVarLog = "/var/log";

struct Isolation {
    std::string baseDir;  // where the library puts its folder; empty: not isolated
    // Reason isolation failed; set only when baseDir stays empty.
    std::string problem;
    // Non-empty only when the HOME fallback created a directory, which the destructor then
    // removes.
    std::string tempHome;

    Isolation() {
        std::string why;
        // privateVarLog writes why only on failure, and both later error messages begin with it.
        if (privateVarLog(why)) {
            baseDir = "/var/log/";
            return;
        }
        // The library falls back to HOME only when /var/log is not writable, so a writable
        // /var/log would still receive the real log.
        if (access("/var/log/", W_OK) == 0) {
            problem = why + "; and /var/log is writable, so HOME cannot take its place";
            return;
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hvtest-home.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then holds the created
        // directory's path.
        if (mkdtemp(pattern.data()) == nullptr) {
            problem = why + "; and no temporary HOME: " + strerror(errno);
            return;
        }
        tempHome = pattern;
        std::error_code error;
        std::filesystem::create_directories(tempHome + "/.local/state", error);
        // Overwrites any existing HOME. Child processes inherit the new value.
        setenv("HOME", tempHome.c_str(), 1);
        baseDir = tempHome + "/.local/state/";
    }

    ~Isolation() {
        // Only the fallback leaves something on disk. The tmpfs mount ends with the namespace.
        if (tempHome.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(tempHome, ignored);
    }

    static bool privateVarLog(std::string& why) {
        if (geteuid() != 0) {
            why = "not running as root";
            return false;
        }
        // Gives this process its own copy of the mount table, so later mounts are not seen outside
        // it.
        if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("no private mount namespace (unshare: ") + strerror(errno) + ")";
            return false;
        }
        // Makes every mount private, recursively, so that the tmpfs below does not propagate back
        // to the host when / is a shared mount.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("cannot make mounts private: ") + strerror(errno);
            return false;
        }
        if (mount("hvtest-log", kVarLog, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            why = std::string("cannot mount a tmpfs on /var/log: ") + strerror(errno);
            return false;
        }
        return true;
    }
};

// Set up before main, while the process still has a single thread.
Isolation isolation;

}  // namespace

bool logIsolated() { return !isolation.baseDir.empty(); }
const std::string& logIsolationProblem() { return isolation.problem; }
// Example: "/var/log/" gives "/var/log/Halvenro"; the fallback gives
// "<tempHome>/.local/state/Halvenro".
std::string isolatedLogFolder() { return isolation.baseDir + "Halvenro"; }
std::string isolatedLogFile() { return isolatedLogFolder() + "/hv_commander.log"; }

void resetIsolatedLog() {
    if (!logIsolated()) return;
    std::error_code ignored;
    // Errors are ignored, so a folder that does not exist is no failure.
    std::filesystem::remove_all(isolatedLogFolder(), ignored);
}

namespace {
// "YYYY/MM/DD hh:mm:ss " with digits where the pattern has 9.
bool hasStampPrefix(const std::string& line) {
    static const std::string kPattern = "9999/99/99 99:99:99 ";
    if (line.size() < kPattern.size()) return false;
    for (size_t i = 0; i < kPattern.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A '9' in the pattern accepts any digit; every other position must match exactly,
        // including the trailing space.
        if (kPattern[i] == '9' ? !digit : line[i] != kPattern[i]) return false;
    }
    return true;
}
}  // namespace

std::vector<LogLine> parseLogLines(const std::string& text) {
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "log text does not end in a newline: " << text.substr(start);
            break;
        }
        std::string line = text.substr(start, end - start);
        if (hasStampPrefix(line)) {
            // The stamp is the first 19 characters; the message starts after the space at index
            // 19, so a 20-character line gives an empty message.
            lines.push_back({line.substr(0, 19), line.substr(20)});
        } else {
            ADD_FAILURE() << "not a log line: \"" << line << "\"";
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> messages;
    for (const LogLine& line : parseLogLines(text)) messages.push_back(line.message);
    return messages;
}

std::vector<std::string> isolatedLogMessages() { return logMessages(readFile(isolatedLogFile())); }

std::vector<std::string> strangerEndpointLines(const std::vector<std::string>& messages) {
    const std::string tag = "origin: p2p_discovered";
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        const std::string& next = messages[i + 1];
        if (messages[i] == "Added 1 outputs:" && next.size() > tag.size() &&
            next.compare(next.size() - tag.size(), tag.size(), tag) == 0) {
            found.push_back(next);
        }
    }
    return found;
}

std::vector<std::string> repeated(const std::string& line, size_t times) {
    return std::vector<std::string>(times, line);
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

ReadOnlyVarLog::ReadOnlyVarLog() {
    if (!logIsolated()) {
        m_problem = logIsolationProblem();
        return;
    }
    // With the HOME fallback, /var/log is already not writable, so ok() stays true without a
    // mount.
    if (access("/var/log/", W_OK) != 0) return;  // HOME fallback mode already
    if (isolation.baseDir != "/var/log/") {
        m_problem = "/var/log is writable outside a private namespace";
        return;
    }
    // Covers the private tmpfs, which becomes visible again once this mount is detached. The mount
    // stays inside this process's namespace.
    if (mount("hvtest-ro", kVarLog, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        m_problem = std::string("cannot mount a read-only tmpfs on /var/log: ") + strerror(errno);
        return;
    }
    m_mounted = true;
}

ReadOnlyVarLog::~ReadOnlyVarLog() {
    // MNT_DETACH unmounts lazily, even if something is still open under it.
    if (m_mounted) umount2(kVarLog, MNT_DETACH);
}

}  // namespace hvtest
