// Loads libhv_commander from this program's own directory (or the path given
// as the only argument), brings it up, asks it for credentials, writes a log
// line, takes it down again, and tells what happened and where the log is.
// Exits 0 when every call answered as expected.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hv_commander.h"

namespace {

// Takes the path this program was started with (AT_EXECFN), makes a relative one absolute with the
// working directory, and cuts off the file name; a path with no slash gives ".". Example:
// "./hv_check" started in /tmp gives "/tmp/.".
std::string ownDirectory() {
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    std::string exe = path ? path : "";
    if (!exe.empty() && exe[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) exe = std::string(cwd) + "/" + exe;
    }
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// The library keeps its log file open while it is created: find it among
// this process's open files, which shows where it really writes.
std::string openLogFile() {
    const std::string suffix = "/Halvenro/hv_commander.log";
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        // readlink does not end its text with a NUL, so only n bytes are used. "." and ".." are
        // not links and are skipped here.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string path(target, static_cast<size_t>(n));
        // When several descriptors match, the last one read wins.
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            found = path;
    }
    closedir(dir);
    return found;
}

// The lines from this run's "loaded" line on.
std::vector<std::string> linesOfThisRun(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Each "loaded" line starts the kept lines afresh, so only the last run's lines remain. A
        // file without such a line is returned whole.
        if (line.find(" hv_commander loaded with build version: ") != std::string::npos) lines.clear();
        lines.push_back(line);
    }
    return lines;
}

// Looks up an export, stores it as slot's function pointer type, and prints the name of any export
// that is missing.
template <typename F>
bool bind(void* handle, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr) printf("missing export: %s\n", name);
    return slot != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = argc > 1 ? argv[1] : ownDirectory() + "/libhv_commander.so";
    printf("library: %s\n", library.c_str());
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
    // than on a later call.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        printf("cannot load it: %s\n", dlerror());
        return 1;
    }

    decltype(&hv_create) create = nullptr;
    decltype(&hv_destroy) destroy = nullptr;
    decltype(&hv_log) log = nullptr;
    decltype(&hv_credentials) credentials = nullptr;
    // The first missing export ends the check with 1 before any library call is made.
    if (!bind(handle, create, "hv_create") || !bind(handle, destroy, "hv_destroy") ||
        !bind(handle, log, "hv_log") || !bind(handle, credentials, "hv_credentials"))
        return 1;
    bool ok = true;

    // The first two arguments are the rates printed below; the other arguments are null or zero.
    int32_t rc = create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    printf("hv_create: %d (rates 100/100 Mbit/s, log echo off)\n", rc);
    ok = ok && rc == HV_OK;
    // Must run between hv_create and hv_destroy, while the library holds its log file open.
    std::string logFile = openLogFile();

    static char key[4096];
    static char cert[4096];
    // Each length goes in as its buffer's capacity and comes back as the length written. The
    // static buffers keep 8 KiB off the stack.
    int32_t keyLen = sizeof key;
    int32_t certLen = sizeof cert;
    rc = credentials(key, &keyLen, cert, &certLen);
    ok = ok && rc == HV_OK;
    if (rc == HV_OK) {
        printf("hv_credentials: %d (Ed25519 private key: %d bytes of PEM, not shown; certificate:)\n",
               rc, keyLen);
        // %.*s prints exactly certLen bytes, whether or not the text ends with a NUL.
        printf("%.*s", certLen, cert);
    } else {
        printf("hv_credentials: %d\n", rc);
    }
    // The key is wiped whether or not the call succeeded.
    memset(key, 0, sizeof key);

    const char text[] = "hv_check: hello from the library check";
    rc = log(text, static_cast<int32_t>(strlen(text)));
    printf("hv_log: %d\n", rc);
    ok = ok && rc == HV_OK;

    rc = destroy();
    printf("hv_destroy: %d\n", rc);
    ok = ok && rc == HV_OK;

    if (logFile.empty()) {
        printf("log file: none (no writable log directory)\n");
    } else {
        printf("log file: %s\nlines of this run:\n", logFile.c_str());
        std::vector<std::string> lines = linesOfThisRun(logFile);
        size_t shown = 0;
        for (const std::string& line : lines) {
            // Lines of this one message are counted but not printed, and they are reported
            // together below.
            if (line.find("Unknown netsession type") != std::string::npos) continue;
            printf("  %s\n", line.c_str());
            ++shown;
        }
        if (shown < lines.size())
            printf("  (and %zu lines \"Unknown netsession type: 0\", one per unused session slot)\n",
                   lines.size() - shown);
    }
    // ok is true only when all four calls returned HV_OK.
    printf("%s\n", ok ? "library check passed" : "library check FAILED");
    return ok ? 0 : 1;
}
