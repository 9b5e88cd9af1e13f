/*
 * Exercises the process-wide log. It covers the line format (a UTC stamp, a blank and the message)
 * and the echo to stdout. It covers silence before the first open and what still gets out after a
 * close. It checks that concurrent lines stay whole, that open resets a file over one mebibyte,
 * that a message is cut at 4096 bytes, and that callers' text is only summed up. It also checks
 * owner-only permissions and the fallback from /var/log to HOME. Most tests use the LogFileTest
 * fixture and read back the file at hvtest::isolatedLogFile.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "file_text.h"
#include "log_file_test.h"
#include "log_lines.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads a stamp as year/month/day hour:minute:second and converts it with timegm, so the stamp is
// taken as UTC; a stamp that does not parse fails the test and prints the text.
time_t parseStamp(const std::string& stamp) {
    struct tm utc {};
    EXPECT_NE(strptime(stamp.c_str(), "%Y/%m/%d %H:%M:%S", &utc), nullptr) << stamp;
    return timegm(&utc);
}

std::string logText() { return hvtest::readFile(hvtest::isolatedLogFile()); }

using LogTest = hvtest::LogFileTest;

TEST(LogSilent, WritesNothingBeforeTheLogIsFirstOpened) {
    // The threadsafe style re-executes the test binary for the death statement, so the child
    // starts with a log that has never been opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HV_REQUIRE_ISOLATED_LOG();
    // The child answers through its exit code: 0 only when nothing reached stdout and the log
    // folder was never created; _Exit ends it without running exit handlers.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            hv::logMessage("too early %d", 1);
            bool silent = testing::internal::GetCapturedStdout().empty() &&
                          !fs::exists(hvtest::isolatedLogFolder());
            std::_Exit(silent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, LineIsUtcStampBlankMessageNewline) {
    hv::openLog();
    hv::setLogEcho(false);
    // The two readings bracket the call, so the parsed stamp, read as UTC, must fall between them.
    time_t before = time(nullptr);
    hv::logMessage("%d apples and %s", 3, "pears");
    time_t after = time(nullptr);

    std::string text = logText();
    auto lines = hvtest::parseLogLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].message, "3 apples and pears");
    time_t stamp = parseStamp(lines[0].stamp);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // 20 is the stamp's 19 characters plus the blank, so 20 + 18 + 1 for the newline gives 39
    // bytes; the file holds nothing else.
    EXPECT_EQ(text.size(), 20 + std::string("3 apples and pears").size() + 1);
}

TEST_F(LogTest, EchoCopiesEachLineToStdoutUntilTurnedOff) {
    testing::internal::CaptureStdout();
    hv::openLog();  // turns the echo on
    hv::logMessage("both");
    hv::setLogEcho(false);
    hv::logMessage("file only");
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(hvtest::logMessages(out), std::vector<std::string>{"both"});
    EXPECT_EQ(hvtest::logMessages(logText()), (std::vector<std::string>{"both", "file only"}));
}

// openLog left the echo on, so after closeLog the next line still reaches stdout; the file keeps
// only the line written while open.
TEST_F(LogTest, AfterCloseLinesGoOnlyToStdoutAndOnlyWithEcho) {
    hv::openLog();
    hv::logMessage("open");
    hv::closeLog();
    testing::internal::CaptureStdout();
    hv::logMessage("closed, echo on");
    hv::setLogEcho(false);
    hv::logMessage("closed, echo off");
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(hvtest::logMessages(out), std::vector<std::string>{"closed, echo on"});
    EXPECT_EQ(hvtest::logMessages(logText()), std::vector<std::string>{"open"});
}

TEST_F(LogTest, OpenDeletesOnlyAFileLargerThanOneMebibyte) {
    struct Case {
        size_t size;
        size_t sizeAfterOpen;
    } cases[] = {{1048576, 1048576}, {1048577, 0}};
    for (const Case& c : cases) {
        hv::closeLog();
        fs::create_directories(hvtest::isolatedLogFolder());
        hvtest::writeFile(hvtest::isolatedLogFile(), std::string(c.size, 'x'));
        hv::openLog();
        EXPECT_EQ(fs::file_size(hvtest::isolatedLogFile()), c.sizeAfterOpen) << c.size;
        hv::setLogEcho(false);
        hv::logMessage("appended");
        std::string text = logText();
        // The first sizeAfterOpen bytes are the old filler and everything after them is the one
        // new line.
        EXPECT_EQ(text.substr(0, c.sizeAfterOpen), std::string(c.sizeAfterOpen, 'x'));
        EXPECT_EQ(hvtest::logMessages(text.substr(c.sizeAfterOpen)),
                  std::vector<std::string>{"appended"});
    }
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
    hv::openLog();
    hv::setLogEcho(false);
    // Long lines (short of the cut) take several writes each on an
    // unbuffered stream.
    const std::string a(4000, 'a');
    const std::string b(4000, 'b');
    constexpr int kLines = 200;
    auto writer = [](const std::string& body) {
        for (int i = 0; i < kLines; ++i) hv::logMessage("%s", body.c_str());
    };
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    first.join();
    second.join();

    auto messages = hvtest::logMessages(logText());
    // Each of the 400 messages must be exactly one writer's 4000-byte body, and 200 of them the
    // a's.
    ASSERT_EQ(messages.size(), 2u * kLines);
    int as = 0;
    for (const std::string& m : messages) {
        ASSERT_TRUE(m == a || m == b) << "mixed line of " << m.size() << " bytes";
        as += m == a;
    }
    EXPECT_EQ(as, kLines);
}

TEST_F(LogTest, AMessageIsCutAtFourKibibytesWithAMarker) {
    hv::openLog();
    hv::setLogEcho(false);
    const std::string fits(4096, 'f');
    // 20 << 20 is 20,971,520 bytes; only its first 4096 reach the file, followed by " [cut]", and
    // the line after it is unaffected.
    const std::string huge(20 << 20, 'h');  // a 20 MB text from a caller
    hv::logMessage("%s", fits.c_str());
    hv::logMessage("%s", huge.c_str());
    hv::logMessage("next");
    const std::vector<std::string> messages = hvtest::logMessages(logText());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], fits);
    EXPECT_EQ(messages[1], std::string(4096, 'h') + " [cut]");
    EXPECT_EQ(messages[2], "next");
}

// logExcerpt gives the byte count and at most the first 16 bytes in quotes; for example, the
// 32-byte certificate text keeps only "-----BEGIN CERTI".
TEST_F(LogTest, ACallersTextIsSummedUpNotCopied) {
    EXPECT_EQ(hv::logExcerpt(""), "0 bytes beginning \"\"");
    EXPECT_EQ(hv::logExcerpt("short"), "5 bytes beginning \"short\"");
    EXPECT_EQ(hv::logExcerpt("-----BEGIN CERTIFICATE-----\nMIIB"),
              "32 bytes beginning \"-----BEGIN CERTI\"");
    // Of the six bytes a, NUL, quote, newline, 0x7f and 0xff, every one except the a comes out as
    // '?'.
    EXPECT_EQ(hv::logExcerpt(std::string("a\0\"\n\x7f\xff", 6)), "6 bytes beginning \"a?????\"");
}

// The log names the session's peers and paths: whatever the process's
// umask, only its owner may read what the library creates.
TEST_F(LogTest, TheFileAndTheFolderTheLibraryCreatesAreTheOwnersOnly) {
    // With umask 0 nothing masks the requested bits, so the 0700 and 0600 checked below are the
    // library's own modes; the old mask is restored once the file exists.
    const mode_t saved = umask(0);
    hv::openLog();
    hv::setLogEcho(false);
    hv::logMessage("private");
    umask(saved);
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(stat(hvtest::isolatedLogFolder().c_str(), &folder), 0);
    ASSERT_EQ(stat(hvtest::isolatedLogFile().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(hvtest::logMessages(logText()), std::vector<std::string>{"private"});
}

// With /var/log read-only the log lives under HOME; the folder is made, but
// nothing above it.
TEST_F(LogTest, FallsBackToHomeWhenVarLogIsNotWritable) {
    hvtest::ReadOnlyVarLog readOnly;
    // The HOME fallback is reached only when /var/log refuses writes, so the test skips if that
    // cannot be arranged.
    if (!readOnly.ok()) GTEST_SKIP() << "cannot make /var/log read-only: " << readOnly.problem();
    const char* savedHome = getenv("HOME");
    // Copied because later setenv calls may invalidate the pointer that getenv returned.
    std::string restoreHome = savedHome ? savedHome : "";

    hvtest::TempDir home;
    // Only .local/state is made here; the Halvenro folder below it is made by openLog.
    fs::create_directories(home.path() + "/.local/state");
    setenv("HOME", home.path().c_str(), 1);
    hv::openLog();
    hv::setLogEcho(false);
    hv::logMessage("under home");
    hv::closeLog();
    std::string file = home.path() + "/.local/state/Halvenro/hv_commander.log";
    EXPECT_EQ(hvtest::logMessages(hvtest::readFile(file)), std::vector<std::string>{"under home"});

    // With a HOME that lacks .local/state, no file is written and .local never appears.
    hvtest::TempDir bareHome;
    setenv("HOME", bareHome.path().c_str(), 1);
    hv::openLog();
    hv::logMessage("nowhere");
    hv::closeLog();
    EXPECT_FALSE(fs::exists(bareHome.path() + "/.local"));

    // With HOME unset and /var/log read-only there is no file; the echo, on after openLog, still
    // copies the line to stdout.
    unsetenv("HOME");
    testing::internal::CaptureStdout();
    hv::openLog();
    hv::logMessage("stdout only");
    hv::closeLog();
    EXPECT_EQ(hvtest::logMessages(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"stdout only"});

    // HOME is put back only if it was set before; otherwise it stays unset.
    if (savedHome) {
        setenv("HOME", restoreHome.c_str(), 1);
    }
}

}  // namespace
