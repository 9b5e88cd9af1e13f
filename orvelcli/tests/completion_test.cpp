// The generated bash completion script, sourced in a real bash, completes
// through the program's hidden completion request command.
#include <gtest/gtest.h>

#include <fstream>

#include "run_process.h"
#include "temp_dir.h"

namespace {

using hvtest::runProcess;

// Points at the built binary so completion scripts and requests come from the program under test.
const std::string kOrvel = std::string(HV_BIN_DIR) + "/orvel";

// Each test gets its own directory for the generated script file.
class BashCompletion : public ::testing::Test {
protected:
    // The words bash would offer for the command line `words`, the last one
    // being the word under the cursor.
    std::vector<std::string> complete(const std::string& scriptArgs, const std::vector<std::string>& words) {
        // The script is generated with default options; if scriptArgs is non-empty it is generated
        // again with that flag and the first result is discarded.
        auto script = runProcess({kOrvel, "completion", "bash"});
        if (!scriptArgs.empty()) script = runProcess({kOrvel, "completion", "bash", scriptArgs});
        EXPECT_EQ(script.exitStatus, 0) << script.err;
        const std::string path = m_dir.path() + "/orvel.bash";
        // The script is written to a file because bash loads it with source.
        std::ofstream(path) << script.out;
        std::string wordsText;
        // Each word is single-quoted so an empty last word still becomes an element of COMP_WORDS;
        // a word holding a single quote would break this quoting.
        for (const auto& w : words) wordsText += " '" + w + "'";
        // Exit 9 means sourcing failed and 8 means no completion was registered for orvel.
        // COMP_CWORD is the index of the last word, and _orvel_completion is called directly with
        // COMP_WORDS set by hand.
        const std::string program = "source " + path + " || exit 9\n" +
                                    "complete -p orvel >/dev/null || exit 8\n"
                                    "COMP_WORDS=(" + wordsText + ")\n" +
                                    "COMP_CWORD=" + std::to_string(words.size() - 1) + "\n" +
                                    "_orvel_completion\n"
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        hvtest::RunOptions options;
        // HV_BIN_DIR comes first on PATH so the script's calls to orvel reach the built binary.
        // COLUMNS=200 gives descriptions room on the line.
        options.env["PATH"] = std::string(HV_BIN_DIR) + ":/usr/bin:/bin";
        options.env["COLUMNS"] = "200";
        auto r = runProcess({"/bin/bash", "--norc", "--noprofile", "-c", program}, options);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        std::vector<std::string> out;
        std::size_t start = 0;
        // Splits the output into lines and skips empty ones, so an empty COMPREPLY yields an empty
        // vector instead of one blank entry.
        while (start < r.out.size()) {
            const auto nl = r.out.find('\n', start);
            if (nl > start) out.push_back(r.out.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    hvtest::TempDir m_dir;
};

// Keeps each line up to its first space, dropping the padded description so tests can compare just
// the candidates.
std::vector<std::string> firstWords(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.find(' ')));
    return out;
}

TEST_F(BashCompletion, CompletesCommandNames) {
    // A single match comes back bare, while several matches carry padded descriptions in
    // parentheses.
    EXPECT_EQ(complete("", {"orvel", "ag"}), std::vector<std::string>{"agents"});
    EXPECT_EQ(complete("", {"orvel", "agents", "mo"}),
              (std::vector<std::string>{"move      (Move an agent to a new path)",
                                        "move-dir  (Move all agents under a directory prefix to a new prefix)"}));
    const std::vector<std::string> agents = {"delete", "get", "list", "move", "move-dir", "search"};
    EXPECT_EQ(firstWords(complete("", {"orvel", "agents", ""})), agents);
    EXPECT_EQ(complete("--no-descriptions", {"orvel", "agents", ""}), agents);
    // help completes command names too, here narrowed to deployments.
    EXPECT_EQ(complete("--no-descriptions", {"orvel", "help", "de"}), std::vector<std::string>{"deployments"});
    EXPECT_EQ(firstWords(complete("", {"orvel", "completion", ""})),
              (std::vector<std::string>{"bash", "fish", "powershell", "zsh"}));
}

TEST_F(BashCompletion, CompletesFlagsButNotTheirValues) {
    EXPECT_EQ(complete("", {"orvel", "agents", "list", "--t"}), std::vector<std::string>{"--team"});
    // Once --team has a value, the remaining flags are offered, sorted, without --team.
    EXPECT_EQ(complete("--no-descriptions", {"orvel", "agents", "list", "--team", "x", "--"}),
              (std::vector<std::string>{"--help", "--limit", "--starting-after"}));
    // The word after --team is its value, which gets no candidates, and neither does an unknown
    // command.
    EXPECT_TRUE(complete("", {"orvel", "agents", "list", "--team", ""}).empty());
    EXPECT_TRUE(complete("", {"orvel", "nonsense", ""}).empty());
}

TEST(CompletionRequest, ProtocolLines) {
    auto r = runProcess({kOrvel, "__complete", "teams", ""});
    EXPECT_EQ(r.exitStatus, 0);
    // Each request prints name, tab, description per candidate, then a final line holding the
    // directive ":4". The no-description variant prints names only, filtered by the prefix "l".
    EXPECT_EQ(r.out, "get\tGet a team by ID\nlist\tList teams\n:4\n");
    r = runProcess({kOrvel, "__completeNoDesc", "teams", "l"});
    EXPECT_EQ(r.out, "list\n:4\n");
}

TEST(CompletionScripts, EveryShellHasOne) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        auto r = runProcess({kOrvel, "completion", shell});
        EXPECT_EQ(r.exitStatus, 0) << shell;
        // Every shell's script calls __complete, and its --no-descriptions form calls
        // __completeNoDesc instead.
        EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
        auto n = runProcess({kOrvel, "completion", shell, "--no-descriptions"});
        EXPECT_NE(n.out.find("__completeNoDesc"), std::string::npos) << shell;
    }
    // bash -n only parses the script without running it, catching syntax errors in the generated
    // bash script.
    auto r = runProcess({"/bin/bash", "-n", "-c", runProcess({kOrvel, "completion", "bash"}).out});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

}  // namespace
