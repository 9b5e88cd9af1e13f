/*
 * Writes the library's log lines. openLog picks a writable directory, drops an oversized old file
 * and opens the file for appending with owner-only rights. logMessage formats each event under the
 * one mutex and writes it to standard output while echo is on, and to the file while it is open.
 * closeLog and setLogEcho change that shared state under the same mutex.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace hv {

namespace {

// 1 MiB. A file larger than this at openLog is deleted rather than appended to.
constexpr long kMaxLogSize = 1048576;
// A longer message is cut there and marked, so that no single event (a
// caller's oversized input, say) can make a line of any length.
constexpr size_t kMaxMessage = 4096;
constexpr const char* kCutMarker = " [cut]";
constexpr const char* kFolderName = "Halvenro";
constexpr const char* kFileName = "hv_commander.log";

#ifdef __APPLE__
constexpr const char* kSystemLogDir = "/Library/Logs/";
constexpr const char* kHomeLogDir = "/Library/Logs/";
#else
constexpr const char* kSystemLogDir = "/var/log/";
constexpr const char* kHomeLogDir = "/.local/state/";
#endif

// The log outlives every other static object of the library so that their
// teardown may still write lines; it is therefore never destroyed.
struct LogState {
    std::mutex mutex;
    bool echo = false;
    FILE* file = nullptr;
};

LogState& state() {
    // The object is allocated and never freed, so no static destructor can tear it down under a
    // late writer.
    static LogState* s = new LogState;
    return *s;
}

std::string logDirectory() {
    // The system directory is used when this process may write there; otherwise the log goes under
    // the user's home directory.
    if (access(kSystemLogDir, W_OK) == 0) return kSystemLogDir;
    const char* home = getenv("HOME");
    // Without HOME there is no file, and the log only echoes to standard output.
    if (home == nullptr) return {};
    return std::string(home) + kHomeLogDir;
}

void writePrefix(FILE* out, const struct tm& utc) {
    fprintf(out, "%04d/%02d/%02d %02d:%02d:%02d ", utc.tm_year + 1900, utc.tm_mon + 1,
            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

void openLog() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.echo = true;
    // Unbuffered standard output makes each echoed line appear at once, interleaved correctly with
    // other output.
    setvbuf(stdout, nullptr, _IONBF, 0);

    std::string dir = logDirectory();
    if (dir.empty()) return;
    std::string folder = dir + kFolderName;
    // The log names the session's peers and paths: only its owner reads it.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    std::string path = folder + "/" + kFileName;

    // The size is checked before opening, so an oversized file is removed and the log starts again
    // in an empty one.
    if (FILE* probe = fopen(path.c_str(), "rb")) {
        long size = -1;
        if (fseek(probe, 0, SEEK_END) == 0) size = ftell(probe);
        fclose(probe);
        if (size > kMaxLogSize) unlink(path.c_str());
    }

    // A second openLog closes the file it opened before instead of leaking it.
    if (s.file != nullptr) {
        fclose(s.file);
        s.file = nullptr;
    }
    // open is used rather than fopen so the file is created with mode 0600 and is not inherited
    // across exec.
    const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    s.file = fdopen(descriptor, "a");
    if (s.file == nullptr) {
        ::close(descriptor);
        return;
    }
    setvbuf(s.file, nullptr, _IONBF, 0);
}

void closeLog() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file != nullptr) {
        fclose(s.file);
        s.file = nullptr;
    }
}

void setLogEcho(bool on) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.echo = on;
}

std::string logExcerpt(std::string_view text) {
    constexpr size_t kPrefix = 16;
    // For example, the 4-byte text ab"c gives: 4 bytes beginning "ab?c". Quotes and non-printable
    // bytes become '?'.
    std::string out = std::to_string(text.size()) + " bytes beginning \"";
    for (const char c : text.substr(0, kPrefix)) {
        out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
    }
    out += '"';
    return out;
}

void logMessage(const char* format, ...) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // With neither output active, nothing is formatted at all.
    if (!s.echo && s.file == nullptr) return;

    time_t now = time(nullptr);
    struct tm utc {};
    // gmtime_r fills the caller's struct, so the time stamp is UTC without shared static storage.
    gmtime_r(&now, &utc);

    char message[kMaxMessage + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length it wanted. For example, 5,000 bytes of text leave 4,096 in
    // the buffer and set cut.
    const int length = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const bool cut = length > static_cast<int>(kMaxMessage);

    FILE* outs[2] = {s.echo ? stdout : nullptr, s.file};
    for (FILE* out : outs) {
        if (out == nullptr) continue;
        writePrefix(out, utc);
        // A negative length means formatting failed; the line then carries only its prefix.
        fputs(length < 0 ? "" : message, out);
        if (cut) fputs(kCutMarker, out);
        fputc('\n', out);
    }
}

}  // namespace hv
