// The dispatcher on a small tree of its own: the order of checks, flag
// parsing, suggestions, help and usage texts.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace orvelcli {
namespace {

// Builds a command tree of its own: root "tool" with the group "things" (list, get), plus "open"
// and "fails". calls records preRun and run in the order they happen. runArgs keeps the positional
// words that run received. failPreRun makes preRun fail.
struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> calls;  // what ran, in order
    Args runArgs;
    bool failPreRun = false;

    // Both streams go to string buffers so the tests can compare text. Setting a version enables
    // --version on the root.
    Tree() {
        root->setOut(out);
        root->setErr(err);
        root->setVersion("1.2.3");
        auto group = std::make_unique<Command>("things", "Manage things");
        auto list = std::make_unique<Command>("list", "List things");
        // team and query are required. limit defaults to 10 and mode to "fast", and both defaults
        // show up in the help text.
        list->addTextFlag("team", "", "team ID (required)", Required::Yes);
        list->addTextFlag("query", "", "search query (required)", Required::Yes);
        list->addIntFlag("limit", 10, "max number");
        list->addTextFlag("mode", "fast", "the mode");
        // Returns an Error when failPreRun is set. An empty Status means success.
        list->preRun = [this](Command&, const Args&) -> Status {
            calls.push_back("preRun");
            if (failPreRun) return Error{"config broken"};
            return std::nullopt;
        };
        list->run = [this](Command& c, const Args& a) -> Status {
            calls.push_back("run");
            runArgs = a;
            c.out() << "team=" << c.textFlag("team") << " limit=" << c.intFlag("limit") << "\n";
            return std::nullopt;
        };
        // The usage string "get <id>" is used as given. The usage line shows all of it, while the
        // command is invoked as "get".
        auto get = std::make_unique<Command>("get <id>", "Get a thing");
        get->args = ArgRule::exactly(1);
        // get uses a copy of list's preRun, so it writes to the same calls vector and sees the
        // same failPreRun.
        get->preRun = list->preRun;
        get->run = [this](Command&, const Args& a) -> Status {
            calls.push_back("run");
            runArgs = a;
            return std::nullopt;
        };
        group->addCommand(std::move(list));
        group->addCommand(std::move(get));
        root->addCommand(std::move(group));
        auto open = std::make_unique<Command>("open <id> [command...]", "Open one");
        // open needs at least one positional word. After "--", flag-like words stay positional.
        open->args = ArgRule::atLeast(1);
        open->addIntFlag("cols", 0, "columns");
        open->run = [this](Command&, const Args& a) -> Status {
            calls.push_back("run");
            runArgs = a;
            return std::nullopt;
        };
        root->addCommand(std::move(open));
        auto fails = std::make_unique<Command>("fails", "Always fails");
        // Always returns an error, so the test can check how errors are printed.
        fails->run = [](Command&, const Args&) -> Status { return Error{"it broke"}; };
        root->addCommand(std::move(fails));
    }

    // args excludes the program name. The root's own name "tool" appears only in usage text.
    Status run(const Args& args) { return execute(*root, args); }
};

// The order of checks is: argument count, then preRun, then required flags. A missing argument
// fails before preRun runs, even with failPreRun set. A failing preRun hides the missing required
// flags. The missing flags are reported sorted: "query" before "team", although team was declared
// first.
TEST(Dispatcher, ChecksArgumentCountBeforePreRunAndRequiredFlagsAfterIt) {
    {
        Tree t;
        t.failPreRun = true;
        auto e = t.run({"things", "get"});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "accepts 1 arg(s), received 0");
        EXPECT_TRUE(t.calls.empty());
    }
    {
        Tree t;
        t.failPreRun = true;
        auto e = t.run({"things", "list"});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "config broken");
    }
    {
        Tree t;
        auto e = t.run({"things", "list"});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "required flag(s) \"query\", \"team\" not set");
        EXPECT_EQ(t.calls, std::vector<std::string>{"preRun"});
    }
    {
        Tree t;
        auto e = t.run({"open"});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "requires at least 1 arg(s), only received 0");
    }
}

TEST(Dispatcher, ErrorIsPrintedWithUsageOnStandardError) {
    Tree t;
    ASSERT_TRUE(t.run({"fails"}));
    // The error line is followed by the usage, including the --help flag that every command gets.
    // Nothing goes to stdout.
    EXPECT_EQ(t.err.str(), "Error: it broke\nUsage:\n  tool fails [flags]\n\nFlags:\n  -h, --help   help for fails\n\n");
    EXPECT_EQ(t.out.str(), "");
}

TEST(Dispatcher, HelpComesBeforeEveryOtherCheck) {
    Tree t;
    t.failPreRun = true;
    // --help returns no error and skips everything else: get's argument count is not checked and
    // preRun never runs.
    EXPECT_FALSE(t.run({"things", "get", "--help"}));
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(t.out.str().rfind("Get a thing\n\nUsage:\n  tool things get <id> [flags]\n", 0), 0u) << t.out.str();
}

TEST(Dispatcher, VersionOnlyOnTheRoot) {
    {
        Tree t;
        EXPECT_FALSE(t.run({"--version"}));
        EXPECT_EQ(t.out.str(), "tool version 1.2.3\n");
    }
    {
        Tree t;
        EXPECT_FALSE(t.run({"-v"}));
        EXPECT_EQ(t.out.str(), "tool version 1.2.3\n");
    }
    {
        Tree t;
        // Below the root, --version is an unknown flag.
        auto e = t.run({"things", "--version"});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "unknown flag: --version");
    }
}

TEST(Dispatcher, ParsesFlagsInAnyOrderAndForm) {
    struct Case {
        Args args;
        std::string out;
        Args positional;
    };
    // The cases cover these rules. --name=value and --name= (empty) both work. Flags may come
    // before or between command names. A value may look like a flag ("--team --query" sets team to
    // "--query"). The last repeated flag wins. "0x10" is read as 16. After "--", all words are
    // positional.
    const std::vector<Case> cases = {
        {{"things", "list", "--team", "t1", "--query=q"}, "team=t1 limit=10\n", {}},
        {{"things", "list", "--team=", "--query", "q", "x", "y"}, "team= limit=10\n", {"x", "y"}},
        {{"--team", "t2", "things", "--limit", "5", "list", "--query", "q"}, "team=t2 limit=5\n", {}},
        {{"things", "list", "--team", "--query", "--query", "q"}, "team=--query limit=10\n", {}},
        {{"things", "list", "--team", "a", "--team", "b", "--query", "q", "--limit=-3"}, "team=b limit=-3\n", {}},
        {{"things", "list", "--query", "q", "--team", "t", "--limit", "0x10"}, "team=t limit=16\n", {}},
        {{"things", "list", "--query", "q", "--team", "t", "--", "--limit", "7"}, "team=t limit=10\n", {"--limit", "7"}},
    };
    for (const auto& c : cases) {
        Tree t;
        EXPECT_FALSE(t.run(c.args)) << t.err.str();
        EXPECT_EQ(t.out.str(), c.out);
        EXPECT_EQ(t.runArgs, c.positional);
    }
}

TEST(Dispatcher, DoubleDashKeepsFlagLikeWordsAsArguments) {
    Tree t;
    // "id1" before "--" and every word after it end up in runArgs, including "-la" and "--help".
    EXPECT_FALSE(t.run({"open", "id1", "--cols", "90", "--", "ls", "-la", "--help"})) << t.err.str();
    EXPECT_EQ(t.runArgs, (Args{"id1", "ls", "-la", "--help"}));
}

TEST(Dispatcher, FlagErrors) {
    // Each case fails before preRun or run. For a bundle like -la, only the first unknown letter
    // is named. --help takes only a boolean value. Three leading dashes are bad syntax. A number
    // too large for the flag is reported as out of range.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"things", "list", "--bogus"}, "unknown flag: --bogus"},
        {{"things", "list", "-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"open", "id", "-la"}, "unknown shorthand flag: 'l' in -la"},
        {{"things", "list", "--team"}, "flag needs an argument: --team"},
        {{"things", "list", "--limit", "ten"},
         "invalid argument \"ten\" for \"--limit\" flag: parsing \"ten\": invalid syntax"},
        {{"things", "list", "--limit", "99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"--limit\" flag: parsing \"99999999999999999999\": value "
         "out of range"},
        {{"things", "list", "--help=maybe"},
         "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax"},
        {{"things", "list", "---team"}, "bad flag syntax: ---team"},
    };
    for (const auto& [args, message] : cases) {
        Tree t;
        auto e = t.run(args);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, message);
        EXPECT_TRUE(t.calls.empty());
    }
}

TEST(Dispatcher, UnknownCommandAtTheRootWithSuggestions) {
    Tree t;
    auto e = t.run({"thigns"});
    ASSERT_TRUE(e);
    EXPECT_EQ(t.err.str(),
              "Error: unknown command \"thigns\" for \"tool\"\n\nDid you mean this?\n\tthings\n\n"
              "Run 'tool --help' for usage.\n");
    Tree u;
    ASSERT_TRUE(u.run({"zzz"}));
    // With nothing to suggest, the "Did you mean" block and its blank line are left out.
    EXPECT_EQ(u.err.str(), "Error: unknown command \"zzz\" for \"tool\"\nRun 'tool --help' for usage.\n");
    Tree p;  // a prefix, letter case ignored
    ASSERT_TRUE(p.run({"F"}));
    EXPECT_NE(p.err.str().find("Did you mean this?\n\tfails\n"), std::string::npos) << p.err.str();
}

TEST(Dispatcher, GroupAcceptsStrayWordsAndPrintsItsHelp) {
    Tree t;
    // A group without run accepts a stray word and prints its help to stdout instead of failing.
    // Subcommands are listed sorted (get before list, though list was added first) and padded to
    // one width.
    EXPECT_FALSE(t.run({"things", "nonsense"}));
    EXPECT_EQ(t.out.str(),
              "Manage things\n\n"
              "Usage:\n"
              "  tool things [flags]\n"
              "  tool things [command]\n\n"
              "Available Commands:\n"
              "  get         Get a thing\n"
              "  list        List things\n\n"
              "Flags:\n"
              "  -h, --help   help for things\n\n"
              "Use \"tool things [command] --help\" for more information about a command.\n");
}

TEST(Dispatcher, FlagUsagesShowKindsAndDefaults) {
    Tree t;
    EXPECT_FALSE(t.run({"things", "list", "-h"}));
    // Flags are sorted by name and shown with their kind. Defaults are shown, with string defaults
    // in quotes. The required team and query, whose default is "", show no default.
    EXPECT_EQ(t.out.str(),
              "List things\n\n"
              "Usage:\n"
              "  tool things list [flags]\n\n"
              "Flags:\n"
              "  -h, --help           help for list\n"
              "      --limit int      max number (default 10)\n"
              "      --mode string    the mode (default \"fast\")\n"
              "      --query string   search query (required)\n"
              "      --team string    team ID (required)\n");
}

TEST(Dispatcher, HelpCommand) {
    {
        Tree t;
        // "help" followed by a command path prints that command's help.
        EXPECT_FALSE(t.run({"help", "things", "get"}));
        EXPECT_EQ(t.out.str().rfind("Get a thing\n\n", 0), 0u);
    }
    {
        Tree t;
        // An unknown topic goes to stderr but returns no error. Here the plain word is shown in
        // backquotes, while the word that contains a backquote is shown in double quotes.
        EXPECT_FALSE(t.run({"help", "nope", "x`y"}));
        EXPECT_EQ(t.err.str().rfind("Unknown help topic [`nope` \"x`y\"]\nUsage:\n  tool [flags]\n", 0), 0u)
            << t.err.str();
        EXPECT_EQ(t.out.str(), "");
    }
    {
        Tree t;
        // With no arguments the root prints its help. This lists the completion and help commands
        // added next to the tree's own, and __complete is never listed.
        EXPECT_FALSE(t.run({}));
        const std::string help = t.out.str();
        EXPECT_NE(help.find("  completion  Generate the autocompletion script for the specified shell\n"),
                  std::string::npos);
        EXPECT_NE(help.find("  help        Help about any command\n"), std::string::npos);
        EXPECT_EQ(help.find("__complete"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvelcli
