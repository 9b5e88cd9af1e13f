// The skill document's shape and its installation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "cli/command.h"
#include "cmd/skill.h"
#include "file_text.h"
#include "temp_dir.h"

namespace orvelcli::cmd {
namespace {

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Both commands write to the command's own stream, as every command does.
TEST(SkillCommands, WriteToTheCommandsStream) {
    hvtest::TempDir home;
    const char* before = std::getenv("HOME");
    const std::string saved = before ? before : "";
    setenv("HOME", home.path().c_str(), 1);
    Command root("orvel", "test");
    addSkillCommand(root);
    std::ostringstream out;
    root.setOut(out);
    EXPECT_FALSE(execute(root, {"skill"}));
    EXPECT_EQ(out.str(), skillDocument());
    out.str("");
    EXPECT_FALSE(execute(root, {"skill", "install", "claude"}));
    EXPECT_EQ(out.str().rfind("Installed orvel skill to " + home.path() + "/", 0), 0u) << out.str();
    if (before) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

TEST(SkillDocument, Shape) {
    const std::string_view doc = skillDocument();
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.back(), '\n');
    const auto all = lines(doc);
    // Every code block opens with ```bash and closes with ```; blank lines
    // never come in pairs.
    EXPECT_EQ(all.size(), 126u);
    EXPECT_GT(doc.size(), 4200u);
    EXPECT_LT(doc.size(), 4800u);
    EXPECT_EQ(all[0], "---");
    EXPECT_EQ(all[1], "name: orvel");
    EXPECT_EQ(all[3], "allowed-tools: Bash(orvel *), Read");
    EXPECT_EQ(all[4], "---");
    EXPECT_EQ(all[6], "# Orvel CLI");
    int open = 0, close = 0;
    bool inBlock = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string trimmed = all[i];
        trimmed.erase(0, trimmed.find_first_not_of(' ') == std::string::npos ? trimmed.size()
                                                                              : trimmed.find_first_not_of(' '));
        if (trimmed.rfind("```", 0) == 0) {
            if (!inBlock) {
                EXPECT_EQ(trimmed, "```bash") << "line " << i + 1;
                ++open;
            } else {
                EXPECT_EQ(trimmed, "```") << "line " << i + 1;
                ++close;
            }
            inBlock = !inBlock;
        }
        if (i > 0) {
            EXPECT_FALSE(all[i].empty() && all[i - 1].empty()) << "line " << i + 1;
        }
    }
    EXPECT_EQ(open, 7);
    EXPECT_EQ(close, 7);
    EXPECT_NE(doc.find("orvel vt agent_XXX -- dir C:\\\\\n"), std::string_view::npos);
    EXPECT_NE(doc.find("**Workarounds (use one of these):**\n1. **Double-slash prefix**"), std::string_view::npos);
    EXPECT_NE(doc.find("   ```\n2. **`MSYS_NO_PATHCONV=1` with `--`**:\n   ```bash\n"), std::string_view::npos);
    EXPECT_NE(doc.find("If you don't know the agent ID:\n1. List teams with `orvel teams list`\n"),
              std::string_view::npos);
}

TEST(SkillInstall, WritesTheDocumentAndReplacesAnOldOne) {
    hvtest::TempDir home;
    const char* saved = std::getenv("HOME");
    setenv("HOME", (home.path() + "/").c_str(), 1);
    std::ostringstream out;
    EXPECT_FALSE(installSkill("codex", out));
    const std::string path = home.path() + "/.agents/skills/orvel/SKILL.md";
    EXPECT_EQ(out.str(), "Installed orvel skill to " + path + "\n");
    EXPECT_EQ(hvtest::readFile(path), skillDocument());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

    chmod(path.c_str(), 0600);
    { std::ofstream(path) << "old content that is longer than nothing at all"; }
    std::ostringstream again;
    EXPECT_FALSE(installSkill("codex", again));
    EXPECT_EQ(again.str(), out.str());
    EXPECT_EQ(hvtest::readFile(path), skillDocument());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode

    auto e = installSkill("Claude", out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "unknown target \"Claude\" — use claude, codex, gemini");

    // A file where a directory must be.
    { std::ofstream(home.path() + "/.gemini") << "x"; }
    e = installSkill("gemini", out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("failed to create directory " + home.path() + "/.gemini/skills/orvel: mkdir " +
                                   home.path() + "/.gemini: ",
                               0),
              0u)
        << e->message;

    unsetenv("HOME");
    e = installSkill("claude", out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "could not determine home directory: $HOME is not defined");
    if (saved != nullptr) setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace orvelcli::cmd
