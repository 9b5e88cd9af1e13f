// The real orvel binary as a process, with a home directory of its own:
// help, version, unknown commands, argument counts, configuration errors
// before required flags, and the skill commands.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmd/skill.h"
#include "file_text.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

using hvtest::ProcessResult;

// Every test runs the built binary from the directory given by HV_BIN_DIR, never an installed one
// found on PATH.
const std::string kOrvel = std::string(HV_BIN_DIR) + "/orvel";

// "orvel version ", 14 digits, " (", 40 hexadecimal digits, ")\n".
bool isVersionLine(const std::string& s) {
    // The exact length is 14 + 14 + 2 + 40 + 2 = 72 characters, and rfind(head, 0) == 0 tests that
    // the line starts with head.
    const std::string head = "orvel version ";
    if (s.size() != head.size() + 14 + 2 + 40 + 2 || s.rfind(head, 0) != 0) return false;
    const std::string stamp = s.substr(head.size(), 14);
    // The revision starts 16 characters after head: 14 digits of stamp, then the two characters "
    // (".
    const std::string rev = s.substr(head.size() + 16, 40);
    // Only lowercase hexadecimal digits pass, so an uppercase revision makes the line fail.
    return stamp.find_first_not_of("0123456789") == std::string::npos &&
           s.substr(head.size() + 14, 2) == " (" && rev.find_first_not_of("0123456789abcdef") == std::string::npos &&
           s.substr(s.size() - 2) == ")\n";
}

// Each test gets a fresh TempDir, used both as HOME and as the working directory, so a config
// written by one test never reaches another.
class Cli : public ::testing::Test {
protected:
    // With withHome false, HOME is set to nullopt;
    // WithoutHomeTheConfigurationIsNotLookedForElsewhere expects "$HOME is not defined" in that
    // case.
    ProcessResult run(const std::vector<std::string>& args, bool withHome = true) {
        hvtest::RunOptions options;
        if (withHome) {
            options.env["HOME"] = m_home.path();
        } else {
            options.env["HOME"] = std::nullopt;
        }
        // Pins the time zone so the child's output does not depend on the machine running the
        // tests.
        options.env["TZ"] = "UTC";
        options.workingDirectory = m_home.path();
        // argv[0] is the binary path, followed by the test's arguments unchanged.
        std::vector<std::string> argv = {kOrvel};
        argv.insert(argv.end(), args.begin(), args.end());
        return hvtest::runProcess(argv, options);
    }

    // The mkdir result is ignored, so repeated calls in one test work once the directory exists.
    // Each ofstream truncates, so every call replaces the previous content.
    void writeConfig(const std::string& content) {
        mkdir((m_home.path() + "/.orvel-cli").c_str(), 0700);
        std::ofstream(m_home.path() + "/.orvel-cli/config.json") << content;
    }

    hvtest::TempDir m_home;
};

TEST_F(Cli, RootHelpListsTheCommands) {
    auto r = run({});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Orvel CLI — manage teams and agents via the Orvel API\n"
              "\n"
              "Usage:\n"
              "  orvel [flags]\n"
              "  orvel [command]\n"
              "\n"
              "Available Commands:\n"
              "  agents      Manage agents\n"
              "  auth        Authenticate with the Orvel API\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  deployments Manage deployments\n"
              "  help        Help about any command\n"
              "  native-test Test native library loading and basic functionality\n"
              "  skill       Print the orvel CLI skill documentation\n"
              "  teams       Manage teams\n"
              "  vt          Open a virtual terminal on a remote agent\n"
              "\n"
              "Flags:\n"
              "  -h, --help      help for orvel\n"
              "  -v, --version   version for orvel\n"
              "\n"
              "Use \"orvel [command] --help\" for more information about a command.\n");
    // The no-argument run, --help and the help command must all print byte-identical root help.
    EXPECT_EQ(run({"--help"}).out, r.out);
    EXPECT_EQ(run({"help"}).out, r.out);
}

TEST_F(Cli, Version) {
    for (const char* flag : {"--version", "-v"}) {
        auto r = run({flag});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(isVersionLine(r.out)) << r.out;
    }
    // --version belongs only to the root command, so a subcommand rejects it as an unknown flag
    // and exits 1.
    auto r = run({"agents", "--version"});
    EXPECT_EQ(r.exitStatus, 1);
    // rfind(x, 0) == 0 is a prefix test: only the start of stderr is pinned, not the help text
    // that follows it.
    EXPECT_EQ(r.err.rfind("Error: unknown flag: --version\nUsage:\n  orvel agents [flags]\n", 0), 0u) << r.err;
}

// A group given an unknown subcommand ("frobnicate") still prints its own help and exits 0, unlike
// an unknown top-level command.
TEST_F(Cli, GroupsPrintTheirHelp) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"agents"}, {"agents", "frobnicate"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "Manage agents\n\nUsage:\n  orvel agents [flags]\n  orvel agents [command]\n\n"
                  "Available Commands:\n"
                  "  delete      Delete an agent\n"
                  "  get         Get an agent by ID\n"
                  "  list        List agents in a team\n"
                  "  move        Move an agent to a new path\n"
                  "  move-dir    Move all agents under a directory prefix to a new prefix\n"
                  "  search      Search agents by name\n\n"
                  "Flags:\n  -h, --help   help for agents\n\n"
                  "Use \"orvel agents [command] --help\" for more information about a command.\n");
    }
}

TEST_F(Cli, UnknownCommand) {
    auto r = run({"agent"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: unknown command \"agent\" for \"orvel\"\n\nDid you mean this?\n\tagents\n\n"
              "Run 'orvel --help' for usage.\n");
    // A one-letter name gets two suggestions, vt before teams. A distant name such as xyzzy-plugh
    // gets none, and the blank line before the Run hint disappears with them.
    r = run({"t"});
    EXPECT_EQ(r.err, "Error: unknown command \"t\" for \"orvel\"\n\nDid you mean this?\n\tvt\n\tteams\n\n"
                     "Run 'orvel --help' for usage.\n");
    r = run({"xyzzy-plugh"});
    EXPECT_EQ(r.err, "Error: unknown command \"xyzzy-plugh\" for \"orvel\"\nRun 'orvel --help' for usage.\n");
}

// No config exists yet, but the argument-count error is what appears, so argument validation runs
// before the configuration is loaded.
TEST_F(Cli, ArgumentCountsComeBeforeTheConfiguration) {
    auto r = run({"agents", "get"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: accepts 1 arg(s), received 0\nUsage:\n  orvel agents get <id> [flags]\n\n"
              "Flags:\n  -h, --help   help for get\n\n");
    r = run({"agents", "get", "a", "b"});
    EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 2\n", 0), 0u);
    // vt needs at least one argument, and its usage shows the extra flags, --cols and --rows.
    r = run({"vt"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              "Error: requires at least 1 arg(s), only received 0\nUsage:\n  orvel vt <agent-id> [command...] "
              "[flags]\n\nFlags:\n      --cols int   terminal columns (default: auto-detect)\n"
              "  -h, --help       help for vt\n      --rows int   terminal rows (default: auto-detect)\n\n");
    for (const char* cmd : {"deployments", "teams"}) {
        r = run({cmd, "get"});
        EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 0\n", 0), 0u) << cmd;
    }
    r = run({"deployments", "delete"});
    EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 0\n", 0), 0u);
}

TEST_F(Cli, ConfigurationErrorsComeBeforeRequiredFlags) {
    // With no config file, the command fails as not authenticated before it checks the required
    // --team flag.
    auto r = run({"agents", "list"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: not authenticated — run 'orvel auth' first\nUsage:\n  orvel agents list [flags]\n",
                          0),
              0u)
        << r.err;
    // --help bypasses configuration loading and succeeds with no config.
    r = run({"agents", "list", "--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("List agents in a team\n", 0), 0u);

    // Parseable configs that lack a usable key ({}, an empty secret_key, null) count as
    // incomplete. An array, truncated JSON and a non-string key count as invalid, and only that
    // prefix is compared because parser detail follows it.
    const std::vector<std::pair<std::string, std::string>> configs = {
        {"{}", "Error: incomplete config — run 'orvel auth' first\n"},
        {"{\"secret_key\": \"\"}", "Error: incomplete config — run 'orvel auth' first\n"},
        {"null", "Error: incomplete config — run 'orvel auth' first\n"},
        {"[]", "Error: invalid config file: "},
        {"{\"secret_key\": \"abc\"", "Error: invalid config file: "},
        {"{\"secret_key\": 5}", "Error: invalid config file: "},
    };
    for (const auto& [content, error] : configs) {
        writeConfig(content);
        r = run({"teams", "list"});
        EXPECT_EQ(r.exitStatus, 1) << content;
        EXPECT_EQ(r.err.rfind(error, 0), 0u) << content << ": " << r.err;
    }

    // Unknown keys such as "other" are tolerated. With a usable key, the command reaches its
    // required-flag check, which lists every missing flag quoted and sorted.
    writeConfig("{\n  \"secret_key\": \"sk_test\",\n  \"other\": [1]\n}");
    r = run({"agents", "list"});
    EXPECT_EQ(r.err.rfind("Error: required flag(s) \"team\" not set\n", 0), 0u) << r.err;
    r = run({"agents", "search"});
    EXPECT_EQ(r.err.rfind("Error: required flag(s) \"query\", \"team\" not set\n", 0), 0u) << r.err;
    // Supplying --team still leaves the two directory flags missing for move-dir.
    r = run({"agents", "move-dir", "--team", "t"});
    EXPECT_EQ(r.err.rfind("Error: required flag(s) \"current-dir\", \"new-dir\" not set\n", 0), 0u) << r.err;
    // An uppercase SECRET_KEY is also accepted, since the run reaches the flag check instead of
    // the incomplete-config error.
    writeConfig("{\"SECRET_KEY\": \"sk\"}");
    r = run({"agents", "list"});
    EXPECT_EQ(r.err.rfind("Error: required flag(s) \"team\" not set\n", 0), 0u) << r.err;
}

TEST_F(Cli, OnlyARegularFileOfSaneSizeIsReadAsConfiguration) {
    const std::string dir = m_home.path() + "/.orvel-cli";
    const std::string path = dir + "/config.json";
    const std::string key = "{\"secret_key\": \"sk_test\"}";
    // Appends spaces after the JSON so the file is exactly size bytes; size must be at least
    // key.size().
    const auto padded = [&](std::size_t size) { return key + std::string(size - key.size(), ' '); };
    const std::string unusable = "Error: could not read config file " + path + ": ";
    const std::string notRegular = unusable + "not a regular file\n";
    // 1048576 is 1 << 20, the limit the 1 MiB cases test against.
    const std::string tooLarge = unusable + "larger than 1048576 bytes\n";
    const std::string notAuthenticated = "Error: not authenticated — run 'orvel auth' first\n";
    // Read and accepted: the command goes on to its own flags.
    const std::string accepted = "Error: required flag(s) \"team\" not set\n";
    // Each case has a label for failure messages, a setup action that creates something at path,
    // and the expected stderr prefix.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        // Opening it must not wait for a writer.
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, notRegular},
        // Reading it would never end.
        {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, notRegular},
        {"a socket",
         [&] {
             // bind creates a socket file at path. Closing the descriptor leaves that file in
             // place for the command to find.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // sun_path has a fixed size. The path is copied without its terminator, which is fine
             // because address was zero-initialised.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
         },
         notRegular},
        {"a file one byte over 1 MiB", [&] { std::ofstream(path) << padded((1u << 20) + 1); }, tooLarge},
        {"a file of 1 MiB", [&] { std::ofstream(path) << padded(1u << 20); }, accepted},
        {"a link to a file",
         [&] {
             std::ofstream(dir + "/elsewhere.json") << key;
             // The relative link target resolves against the link's own directory, .orvel-cli.
             ASSERT_EQ(symlink("elsewhere.json", path.c_str()), 0);
         },
         accepted},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, notAuthenticated},
        {"a link to nothing", [&] { ASSERT_EQ(symlink("nowhere.json", path.c_str()), 0); }, notAuthenticated},
    };
    // The directory is created once here; the per-case reset only touches path.
    mkdir(dir.c_str(), 0700);
    for (const Case& c : cases) {
        // Clears the previous case. unlink removes a file, FIFO, socket or link; if it fails, the
        // leftover is taken to be a directory and removed with rmdir. On the first pass both fail
        // harmlessly.
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
        c.make();
        auto r = run({"agents", "list"});
        // describe() adds diagnostics on failure; the FIFO case must return an exit status instead
        // of blocking.
        EXPECT_EQ(r.exitStatus, 1) << c.what << ": " << r.describe();
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.what << ": " << r.err;
    }
}

TEST_F(Cli, WithoutHomeTheConfigurationIsNotLookedForElsewhere) {
    // --team is given so that only the missing home directory can stop the command.
    auto r = run({"agents", "list", "--team", "t"}, false);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: could not determine home directory: $HOME is not defined\n", 0), 0u) << r.err;
}

TEST_F(Cli, Skill) {
    // The expected text comes from the same skillDocument() the binary prints, so the test pins
    // equality, not content.
    const std::string doc(orvelcli::cmd::skillDocument());
    auto r = run({"skill"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, doc);
    // skill printing needs no HOME, and an unrecognised word such as "instal" still prints the
    // document instead of failing.
    EXPECT_EQ(run({"skill"}, false).out, doc);
    EXPECT_EQ(run({"skill", "instal"}).out, doc);

    // install claude writes the document under HOME at .claude/skills/orvel/SKILL.md and reports
    // that path.
    r = run({"skill", "install", "claude"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string path = m_home.path() + "/.claude/skills/orvel/SKILL.md";
    EXPECT_EQ(r.out, "Installed orvel skill to " + path + "\n");
    EXPECT_EQ(hvtest::readFile(path), doc);

    r = run({"skill", "install"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 0\nUsage:\n  orvel skill install [claude|codex|gemini] "
                          "[flags]\n",
                          0),
              0u)
        << r.err;
    // Target names are case-sensitive, so "Claude" is rejected with the list of valid targets.
    r = run({"skill", "install", "Claude"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: unknown target \"Claude\" — use claude, codex, gemini\n", 0), 0u);
}

}  // namespace
