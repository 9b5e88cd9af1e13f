// Test support: the library's log as GoogleTest cases read it. A test that
// makes the library write its log calls HV_REQUIRE_ISOLATED_LOG() first; it
// skips the test, with the reason, when the log could not be kept away from
// the real one (isolated_log.h), and otherwise starts it empty. The lines are
// then read whole, a malformed one failing the test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "isolated_log.h"

namespace hvtest {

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

}  // namespace hvtest

#define HV_REQUIRE_ISOLATED_LOG()                                                          \
    do {                                                                                   \
        if (!::hvtest::logIsolated())                                                      \
            GTEST_SKIP() << "cannot keep the library's log away from the real one: "      \
                         << ::hvtest::logIsolationProblem();                               \
        ::hvtest::resetIsolatedLog();                                                      \
    } while (0)
