/*
 * A global Isolation object, built before main, decides where the library's log goes. As root it
 * moves into a private mount namespace with a tmpfs over /var/log. Otherwise, when /var/log is not
 * writable, it points HOME at a temporary directory. Otherwise it isolates nothing and keeps the
 * reason. The exported functions only read that object, and ReadOnlyVarLog stacks a read-only
 * tmpfs over the private /var/log for as long as it lives.
 */
#include "isolated_log.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hvtest {

namespace {

constexpr const char* kVarLog = "/var/log";

struct Isolation {
    std::string baseDir;  // where the library puts its folder; empty: not isolated
    std::string problem;
    std::string tempHome;

    Isolation() {
        std::string why;
        if (privateVarLog(why)) {
            baseDir = "/var/log/";
            return;
        }
        // Pointing HOME elsewhere only helps when the library cannot write /var/log; if it can, it
        // would still write the shared log.
        if (access("/var/log/", W_OK) == 0) {
            problem = why + "; and /var/log is writable, so HOME cannot take its place";
            return;
        }
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the created
        // directory.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hvtest-home.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            problem = why + "; and no temporary HOME: " + strerror(errno);
            return;
        }
        tempHome = pattern;
        std::error_code error;
        std::filesystem::create_directories(tempHome + "/.local/state", error);
        setenv("HOME", tempHome.c_str(), 1);
        baseDir = tempHome + "/.local/state/";
    }

    ~Isolation() {
        if (tempHome.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(tempHome, ignored);
    }

    static bool privateVarLog(std::string& why) {
        if (geteuid() != 0) {
            why = "not running as root";
            return false;
        }
        if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("no private mount namespace (unshare: ") + strerror(errno) + ")";
            return false;
        }
        // Unless every mount is made private first, the tmpfs mounted below could spread back to
        // the machine's own /var/log through shared mount propagation.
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
std::string isolatedLogFolder() { return isolation.baseDir + "Halvenro"; }
std::string isolatedLogFile() { return isolatedLogFolder() + "/hv_commander.log"; }

void resetIsolatedLog() {
    if (!logIsolated()) return;
    std::error_code ignored;
    std::filesystem::remove_all(isolatedLogFolder(), ignored);
}

ReadOnlyVarLog::ReadOnlyVarLog() {
    if (!logIsolated()) {
        m_problem = logIsolationProblem();
        return;
    }
    // A non-writable /var/log means isolation chose HOME, so m_problem stays empty, ok() is true
    // and nothing is mounted.
    if (access("/var/log/", W_OK) != 0) return;  // HOME fallback mode already
    if (isolation.baseDir != "/var/log/") {
        m_problem = "/var/log is writable outside a private namespace";
        return;
    }
    // This lies over the first tmpfs; the destructor's lazy detach removes only this top layer,
    // which brings the writable private /var/log back.
    if (mount("hvtest-ro", kVarLog, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        m_problem = std::string("cannot mount a read-only tmpfs on /var/log: ") + strerror(errno);
        return;
    }
    m_mounted = true;
}

ReadOnlyVarLog::~ReadOnlyVarLog() {
    if (m_mounted) umount2(kVarLog, MNT_DETACH);
}

}  // namespace hvtest
