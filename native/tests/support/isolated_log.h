// Test support: keeps the library's log away from the machine's real log.
//
// Before main runs, a test process that links this file moves into a mount
// namespace of its own and mounts an empty tmpfs over /var/log, so that the
// library writes /var/log/Halvenro/hv_commander.log there; child processes
// inherit the namespace. Without the privilege for that, a process whose
// /var/log is not writable points HOME at a temporary directory instead, so
// that the library falls back to it. Tests that make the library write its
// log call HV_REQUIRE_ISOLATED_LOG() first; it skips them, with the reason,
// when neither was possible.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace hvtest {

bool logIsolated();
const std::string& logIsolationProblem();
// The folder and the file the library uses in this process and its children.
std::string isolatedLogFolder();
std::string isolatedLogFile();
// Removes the folder with the file, as on a machine that never ran the library.
void resetIsolatedLog();

struct LogLine {
    std::string stamp;    // "YYYY/MM/DD hh:mm:ss"
    std::string message;
};
// Splits log text into lines; a line that does not have the time-stamp
// prefix, or a missing final newline, fails the calling test.
std::vector<LogLine> parseLogLines(const std::string& text);
std::vector<std::string> logMessages(const std::string& text);
// The messages of the log file in isolatedLogFile(); none without one.
std::vector<std::string> isolatedLogMessages();

// The lines that describe strangers' endpoints as the library added them:
// the line after each "Added 1 outputs:" whose origin is p2p_discovered.
std::vector<std::string> strangerEndpointLines(const std::vector<std::string>& messages);

// For expected messages: a line several times, and lists joined.
std::vector<std::string> repeated(const std::string& line, size_t times);
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts);

// Stacks a read-only file system over /var/log while it lives, so that the
// library must fall back to HOME. ok() is false (with problem()) when the
// process has no private namespace to do it in; in the HOME fallback mode
// /var/log is already not writable and nothing needs doing.
class ReadOnlyVarLog {
public:
    ReadOnlyVarLog();
    ~ReadOnlyVarLog();
    ReadOnlyVarLog(const ReadOnlyVarLog&) = delete;
    ReadOnlyVarLog& operator=(const ReadOnlyVarLog&) = delete;
    bool ok() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

private:
    bool m_mounted = false;
    std::string m_problem;
};

}  // namespace hvtest

#define HV_REQUIRE_ISOLATED_LOG()                                                          \
    do {                                                                                   \
        if (!::hvtest::logIsolated())                                                      \
            GTEST_SKIP() << "cannot keep the library's log away from the real one: "      \
                         << ::hvtest::logIsolationProblem();                               \
        ::hvtest::resetIsolatedLog();                                                      \
    } while (0)
