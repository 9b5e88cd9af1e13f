/*
 * Runs the hv_check program as a child with a two-minute limit. From its output the test checks
 * that each library call answered 0, that the reported log path is the isolated log file, and that
 * the private key never appears.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_lines.h"
#include "run_process.h"

namespace {

TEST(HvCheck, ChecksTheLibraryAndShowsWhereItLogged) {
    HV_REQUIRE_ISOLATED_LOG();
    hvtest::ProcessResult run =
        hvtest::runProcess({HV_BIN_DIR "/hv_check"}, {.timeout = std::chrono::seconds(120)});
    ASSERT_EQ(run.exitStatus, 0) << run.describe();
    for (const std::string& expected :
         {std::string("hv_create: 0"), std::string("hv_credentials: 0"),
          std::string("-----BEGIN CERTIFICATE-----"), std::string("hv_log: 0"),
          std::string("hv_destroy: 0"), "log file: " + hvtest::isolatedLogFile(),
          std::string("hv_check: hello from the library check"),
          std::string("library check passed")}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // Matches the end of any PEM private key header, whatever the key's kind.
    EXPECT_EQ(run.out.find("PRIVATE KEY-----"), std::string::npos) << "the key is never shown";
}

}  // namespace
