// Test support: a fixture for whole sessions of the real library with the
// fake agent: the log kept away from the real one (the library is created
// after its folder was cleared, so the log file can be read), and typing a
// command with a readable failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dl_library.h"
#include "log_lines.h"
#include "vt_session.h"

namespace hvtest {

class AgentSessionTest : public testing::Test {
protected:
    void SetUp() override {
        HV_REQUIRE_ISOLATED_LOG();
        ASSERT_EQ(hvLoadError(), "");
        lib = std::make_unique<Library>();
        ASSERT_EQ(lib->created, HV_OK);
    }

    void run(const AgentSession& s, const std::string& command, const std::string& expected) {
        ASSERT_TRUE(typeAndWait(api, s, command, expected))
            << "waiting for " << expected << " after " << command << "\n"
            << SessionEvents::output(s.idx) << "\n"
            << agentLog(s);
    }

    const HvApi& api = hvApi();
    std::unique_ptr<Library> lib;
};

}  // namespace hvtest
