// Where the program looks for the library, and what it says when the
// library is not there: only the commands that need it fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "run_process.h"
#include "temp_dir.h"

namespace {

using hvtest::ProcessResult;
using hvtest::runProcess;
using hvtest::TempDir;

const std::string kBuiltOrvel = std::string(HV_BIN_DIR) + "/orvel_test_build";
const std::string kUsage = "Usage:\n  orvel native-test [flags]\n\nFlags:\n  -h, --help   help for native-test\n\n";

std::string missingLibraryError(const std::string& dir) {
    const std::string library = dir + "/libhv_commander.so";
    return "Error: native library failed to load: open library " + library + ": " + library +
           ": cannot open shared object file: No such file or directory\n" + kUsage;
}

class NativeLoad : public ::testing::Test {
protected:
    ProcessResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = {}) {
        hvtest::RunOptions options;
        options.env["HOME"] = m_home.path();
        options.workingDirectory = cwd.empty() ? m_home.path() : cwd;
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, options);
    }
    TempDir m_home;
    TempDir m_dir;
};

TEST_F(NativeLoad, ACopyWithoutTheLibraryReportsItOnlyWhereNeeded) {
    const std::string copy = m_dir.path() + "/orvel";
    std::filesystem::copy_file(kBuiltOrvel, copy);
    const ProcessResult r = run(copy, {"native-test"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missingLibraryError(m_dir.path()));

    // Commands that do not need the library work.
    const ProcessResult skill = run(copy, {"skill"});
    EXPECT_EQ(skill.exitStatus, 0);
    EXPECT_FALSE(skill.out.empty());

    // vt fails before it calls the service (nothing listens for it here).
    std::filesystem::create_directory(m_home.path() + "/.orvel-cli");
    std::ofstream(m_home.path() + "/.orvel-cli/config.json") << R"({"secret_key":"sk_x"})";
    const ProcessResult vt = run(copy, {"vt", "agent_x", "true"});
    EXPECT_EQ(vt.exitStatus, 1);
    const std::string library = m_dir.path() + "/libhv_commander.so";
    EXPECT_EQ(vt.err.substr(0, vt.err.find('\n')),
              "Error: native library not available: open library " + library + ": " + library +
                  ": cannot open shared object file: No such file or directory");
}

TEST_F(NativeLoad, StartedThroughALinkItLooksNextToTheLink) {
    const std::string link = m_dir.path() + "/orvel";
    std::filesystem::create_symlink(kBuiltOrvel, link);
    const ProcessResult r = run(link, {"native-test"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, missingLibraryError(m_dir.path()));
}

TEST_F(NativeLoad, ARelativeStartPathJoinsTheWorkingDirectory) {
    std::filesystem::copy_file(kBuiltOrvel, m_dir.path() + "/orvel");
    ProcessResult r = run("./orvel", {"native-test"}, m_dir.path());
    EXPECT_EQ(r.err, missingLibraryError(m_dir.path()));
    std::filesystem::create_directory(m_dir.path() + "/sub");
    r = run("../orvel", {"native-test"}, m_dir.path() + "/sub");
    EXPECT_EQ(r.err, missingLibraryError(m_dir.path()));
}

TEST_F(NativeLoad, ALibraryWithoutTheFunctionsCountsAsNotLoaded) {
    // Any shared object without the library's functions, under its name.
    std::filesystem::copy_file(kBuiltOrvel, m_dir.path() + "/orvel");
    std::filesystem::copy_file(std::string(HV_BINARY_DIR) + "/tests/libpartial_hv_commander.so",
                               m_dir.path() + "/libhv_commander.so");
    const ProcessResult r = run(m_dir.path() + "/orvel", {"native-test"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Error: native library failed to load: library " + m_dir.path() +
                         "/libhv_commander.so has no function hv_log\n" + kUsage);
}

}  // namespace
