// Test support: the library's log lines written while a LogCapture exists
// (the log's echo to standard output is on and standard output captured).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace hvtest {

class LogCapture {
public:
    LogCapture() {
        hv::setLogEcho(true);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() { text(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture on first use; later calls return the same text.
    const std::string& text() {
        if (m_active) {
            m_text = testing::internal::GetCapturedStdout();
            hv::setLogEcho(false);
            m_active = false;
        }
        return m_text;
    }
    std::string take() { return text(); }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
    int count(const std::string& line) {
        int n = 0;
        for (size_t at = text().find(line); at != std::string::npos; at = m_text.find(line, at + 1)) ++n;
        return n;
    }

private:
    bool m_active = true;
    std::string m_text;
};

}  // namespace hvtest
