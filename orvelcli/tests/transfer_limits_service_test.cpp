// The test build of orvel against a service that answers far more than any
// real answer: the command ends with an error that names the request, having
// held no more than the limit of it in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "address_sanitized.h"
#include "misbehaving_server.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

using hvtest::MisbehavingServer;
using Behaviour = MisbehavingServer::Behaviour;

const std::string kTestOrvel = std::string(HV_BIN_DIR) + "/orvel_test_build";

// Without the limits the program held a 100 MB answer several times over
// (near 600 MB). AddressSanitizer keeps freed blocks resident for a while,
// so the body's growth to its limit counts about twice there.
#if defined(HV_ADDRESS_SANITIZED)
constexpr long kPeakRssLimitKiB = 200 * 1024;
#else
constexpr long kPeakRssLimitKiB = 100 * 1024;
#endif

TEST(TransferLimitsService, AnEndlessAnswerEndsTheCommandInBoundedMemory) {
    hvtest::TempDir home;
    mkdir((home.path() + "/.orvel-cli").c_str(), 0700);
    std::ofstream(home.path() + "/.orvel-cli/config.json") << R"({"secret_key": "sk_test"})";
    hvtest::RunOptions run;
    run.env["HOME"] = home.path();
    run.workingDirectory = home.path();

    struct Case {
        const char* what;
        MisbehavingServer::Options options;
        std::string error;
    };
    const std::string bodyTooLarge = "response body larger than 16777216 bytes";
    const Case cases[] = {
        {"100 MB body, announced", {.behaviour = Behaviour::HugeBody}, bodyTooLarge},
        {"100 MB body, unannounced", {.behaviour = Behaviour::HugeBody, .announceLength = false}, bodyTooLarge},
        {"100 MB of header fields", {.behaviour = Behaviour::HugeHeader}, "response header larger than 262144 bytes"},
    };
    for (const Case& c : cases) {
        MisbehavingServer::Options options = c.options;
        options.port = ORVEL_TEST_SERVICE_PORT;
        MisbehavingServer server(options);
        auto r = hvtest::runProcess({kTestOrvel, "teams", "list"}, run);
        EXPECT_EQ(r.exitStatus, 1) << c.what << ": " << r.describe();
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err.rfind("Error: API request failed: Get \"" + server.baseUrl() + "/v1/teams?limit=10\": " +
                                  c.error + "\nUsage:\n  orvel teams list [flags]\n",
                              0),
                  0u)
            << c.what << ": " << r.err;
        EXPECT_LT(r.peakRssKiB, kPeakRssLimitKiB) << c.what;
        EXPECT_LT(server.bytesSent(), 50'000'000u) << c.what;
    }
}

}  // namespace
