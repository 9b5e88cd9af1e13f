// Captures the library's log lines for one test: turns the log's echo to
// standard output on and captures standard output until take().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log.h"

namespace hvtest {

class LogCapture {
public:
    LogCapture() {
        hv::setLogEcho(true);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (m_active) take();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since construction; ends the capture.
    std::string take() {
        m_active = false;
        std::string text = testing::internal::GetCapturedStdout();
        hv::setLogEcho(false);
        return text;
    }

private:
    bool m_active = true;
};

}  // namespace hvtest
