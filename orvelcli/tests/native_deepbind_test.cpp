// native-test with the real library beside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "isolated_log.h"
#include "support/process.h"

namespace {

using orveltest::ProcessResult;

ProcessResult nativeTest(const std::string& program, const std::string& home) {
    orveltest::ProcessOptions options;
    options.env["HOME"] = home;
    return orveltest::runProcess(program, {"native-test", "ignored"}, options);
}

void expectThreeLines(const ProcessResult& r) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("Native library loaded successfully\n"
                                            "Private key length: ([0-9]+)\n"
                                            "Certificate length: ([0-9]+)\n")))
        << r.out;
    // A PKCS#8 Ed25519 key and a self-signed certificate, both PEM.
    EXPECT_EQ(std::stoi(m[1]), 119);
    EXPECT_GT(std::stoi(m[2]), 300);
    EXPECT_LT(std::stoi(m[2]), 4096);
}

TEST(NativeTest, WithTheLibraryBesideTheProgram) {
    orveltest::TempDir home;
    expectThreeLines(nativeTest(std::string(HV_BIN_DIR) + "/orvel", home.path()));
    expectThreeLines(nativeTest(std::string(HV_BIN_DIR) + "/orvel_test_build", home.path()));
}

TEST(NativeTest, ThroughALinkBesideALinkToTheLibrary) {
    orveltest::TempDir home, dir;
    std::filesystem::create_symlink(std::string(HV_BIN_DIR) + "/orvel", dir.path() + "/orvel");
    std::filesystem::create_symlink(std::string(HV_BIN_DIR) + "/libhv_commander.so", dir.path() + "/libhv_commander.so");
    expectThreeLines(nativeTest(dir.path() + "/orvel", home.path()));
}

}  // namespace
