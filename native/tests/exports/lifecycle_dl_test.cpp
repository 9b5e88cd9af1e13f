// hv_create, hv_destroy and hv_log of the real library, each scenario in a
// fresh process (hv_probe) so that it starts from a library just loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_text.h"
#include "log_lines.h"
#include "run_process.h"

namespace {

using hvtest::join;
using hvtest::repeated;

// The line the library writes when it is created. The quiet-create test shows that nothing follows
// the colon in this build.
const std::string kLoaded = "hv_commander loaded with build version: ";
// In the create-and-destroy cycle this line is expected 32 times in the file after each loaded
// line. After a destroy it is also the last line the file holds.
const std::string kUnknownType = "Unknown netsession type: 0";

// What one run of hv_probe leaves behind: the process result, plus the log lines parsed from
// standard output and from the isolated log file.
struct Probe {
    hvtest::ProcessResult process;
    std::vector<std::string> echoed;  // log lines on standard output
    std::vector<std::string> logged;  // log lines in the file; empty without one
    // Separates a missing file from an empty one, since logged is empty in both cases.
    bool fileExists = false;
};

// hv_probe gets the steps as arguments and reports each step with its result on standard error,
// for example "destroy 1". The tests compare that text as a whole.
Probe probe(const std::vector<std::string>& steps) {
    std::vector<std::string> argv{HV_PROBE_PATH};
    argv.insert(argv.end(), steps.begin(), steps.end());
    Probe result;
    result.process = hvtest::runProcess(argv, {.timeout = std::chrono::seconds(120)});
    // This is EXPECT rather than ASSERT, so the remaining fields are still filled and each
    // scenario's own checks still report.
    EXPECT_EQ(result.process.exitStatus, 0) << result.process.describe();
    result.echoed = hvtest::logMessages(result.process.out);
    // The file is read only if it exists; otherwise logged stays empty.
    result.fileExists = std::filesystem::exists(hvtest::isolatedLogFile());
    if (result.fileExists)
        result.logged = hvtest::isolatedLogMessages();
    return result;
}

class LifecycleDl : public ::testing::Test {
protected:
    void SetUp() override { HV_REQUIRE_ISOLATED_LOG(); }
};

TEST_F(LifecycleDl, BeforeTheFirstCreateNothingIsWrittenAnywhere) {
    // Before any create, the log step returns 0 and destroy returns 1. Both outputs then hold only
    // the loaded line, so the early text went nowhere.
    Probe p = probe({"log:too early", "destroy", "create"});
    EXPECT_EQ(p.process.err, "log:too early 0\ndestroy 1\ncreate 0\n");
    EXPECT_EQ(p.echoed, std::vector<std::string>{kLoaded});
    EXPECT_EQ(p.logged, std::vector<std::string>{kLoaded});
}

TEST_F(LifecycleDl, QuietCreateWritesTheLoadedLineOnlyToTheFile) {
    Probe p = probe({"create-quiet"});
    EXPECT_EQ(p.process.err, "create-quiet 0\n");
    // The quiet create echoes nothing, while the file still gets the loaded line.
    EXPECT_EQ(p.process.out, "");
    EXPECT_EQ(p.logged, std::vector<std::string>{kLoaded});
    EXPECT_EQ(hvtest::readFile(hvtest::isolatedLogFile()).substr(19),
              " hv_commander loaded with build version: \n");
}

TEST_F(LifecycleDl, SecondCreateFailsButReopensTheLogAndTurnsTheEchoOn) {
    // The second create returns 1, yet it writes the loaded line to the file again. From then on
    // every line is also echoed to standard output.
    Probe p = probe({"create-quiet", "create"});
    EXPECT_EQ(p.process.err, "create-quiet 0\ncreate 1\n");
    EXPECT_EQ(p.echoed, (std::vector<std::string>{kLoaded, "attach called more than once."}));
    EXPECT_EQ(p.logged, (std::vector<std::string>{kLoaded, kLoaded, "attach called more than once."}));
}

TEST_F(LifecycleDl, CreateAndDestroyCycle) {
    // A destroy with nothing created returns 1.
    Probe p = probe({"create-quiet", "destroy", "create-quiet", "destroy", "destroy"});
    EXPECT_EQ(p.process.err,
              "create-quiet 0\ndestroy 0\ncreate-quiet 0\ndestroy 0\ndestroy 1\n");
    EXPECT_EQ(p.process.out, "");
    // The last destroy finds the log closed: its line goes nowhere.
    EXPECT_EQ(p.logged, join({{kLoaded},
                              repeated(kUnknownType, 32),
                              {kLoaded},
                              repeated(kUnknownType, 32)}));
}

TEST_F(LifecycleDl, AfterDestroyLinesGoOnlyToStdoutAndOnlyWithEcho) {
    Probe echo = probe({"create", "destroy", "log:after destroy"});
    EXPECT_EQ(echo.echoed.back(), "after destroy");
    // The line logged after destroy reaches standard output but not the file, whose last line is
    // still the one from destroy.
    EXPECT_EQ(echo.logged.back(), kUnknownType);

    // Without this reset, the quiet run would read the file the echo run left behind.
    hvtest::resetIsolatedLog();
    Probe quiet = probe({"create-quiet", "destroy", "log:after destroy"});
    EXPECT_EQ(quiet.process.out, "");
    EXPECT_EQ(quiet.logged.back(), kUnknownType);
}

TEST_F(LifecycleDl, LogTextEdgeCases) {
    // The negative and null steps return 1 and add no line. The empty step writes an empty line,
    // and percent signs are written as they stand.
    Probe p = probe({"create-quiet", "log-empty", "log-nul", "log-negative", "log-null",
                     "log:100% plain %s"});
    EXPECT_EQ(p.process.err,
              "create-quiet 0\nlog-empty 0\nlog-nul 0\nlog-negative 1\nlog-null 1\n"
              "log:100% plain %s 0\n");
    EXPECT_EQ(p.logged, (std::vector<std::string>{kLoaded, "", "ab", "100% plain %s"}));
}

}  // namespace
