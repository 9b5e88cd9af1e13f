// Test support: a fixture for tests that write the library's log file. The
// log is kept away from the real one (or the test skipped), and closed with
// its echo off after every test.
#pragma once

#include <gtest/gtest.h>

#include "base/log.h"
#include "log_lines.h"

namespace hvtest {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { HV_REQUIRE_ISOLATED_LOG(); }
    void TearDown() override {
        hv::closeLog();
        hv::setLogEcho(false);
    }
};

}  // namespace hvtest
