// native-test with the real library beside the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_process.h"
#include "temp_dir.h"

namespace {

using hvtest::ProcessResult;

ProcessResult nativeTest(const std::string& program, const std::string& home) {
    hvtest::RunOptions options;
    options.env["HOME"] = home;
    return hvtest::runProcess({program, "native-test", "ignored"}, options);
}

void expectThreeLines(const ProcessResult& r) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A PKCS#8 Ed25519 key and a self-signed certificate, both PEM.
    const std::string head = "Native library loaded successfully\nPrivate key length: 119\nCertificate length: ";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    ASSERT_EQ(r.out.back(), '\n') << r.out;
    const std::string certLength = r.out.substr(head.size(), r.out.size() - head.size() - 1);
    ASSERT_FALSE(certLength.empty());
    ASSERT_EQ(certLength.find_first_not_of("0123456789"), std::string::npos) << r.out;
    EXPECT_GT(std::stoi(certLength), 200);
    EXPECT_LT(std::stoi(certLength), 4096);
}

TEST(NativeTest, WithTheLibraryBesideTheProgram) {
    hvtest::TempDir home;
    expectThreeLines(nativeTest(std::string(HV_BIN_DIR) + "/orvel", home.path()));
    expectThreeLines(nativeTest(std::string(HV_BIN_DIR) + "/orvel_test_build", home.path()));
}

TEST(NativeTest, ThroughALinkBesideALinkToTheLibrary) {
    hvtest::TempDir home, dir;
    std::filesystem::create_symlink(std::string(HV_BIN_DIR) + "/orvel", dir.path() + "/orvel");
    std::filesystem::create_symlink(std::string(HV_BIN_DIR) + "/libhv_commander.so", dir.path() + "/libhv_commander.so");
    expectThreeLines(nativeTest(dir.path() + "/orvel", home.path()));
}

}  // namespace
