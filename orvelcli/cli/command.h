// The command dispatcher: a tree of commands with long flags, argument rules,
// pre-run hooks, help, version and shell completion.
//
// Declaring a command:
//
//   auto list = std::make_unique<Command>("list", "List agents in a team");
//   list->addTextFlag("team", "", "team ID (required)", Required::Yes);
//   list->addIntFlag("limit", 10, "max number of agents to return");
//   list->args = ArgRule::exactly(1);          // default: any number
//   list->preRun = loadConfigHook;             // optional
//   list->run = [](Command& c, const Args& a) -> Status { ... c.textFlag("team") ... };
//   group.addCommand(std::move(list));
//
// A command without a run function only groups its children and prints its
// help when invoked. execute() checks every invocation in the order: flags,
// help or version, argument rule, pre-run hook, required flags, run.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelapi/error.h"

namespace orvelcli {

using orvelapi::Error;
using orvelapi::Status;
using Args = std::vector<std::string>;

enum class FlagKind { Text, Integer, Boolean };
enum class Required { No, Yes };

struct Flag {
    std::string name;
    char shorthand = 0;  // 0: long form only
    FlagKind kind = FlagKind::Text;
    std::string defaultValue;  // as text: "10", "generated", "false"
    std::string usage;
    bool required = false;
    // Set by parsing.
    std::string value;
    std::int64_t intValue = 0;
    bool boolValue = false;
    bool changed = false;
};

struct ArgRule {
    enum class Kind { Any, Exactly, AtLeast };
    Kind kind = Kind::Any;
    int n = 0;
    static ArgRule any() { return {}; }
    static ArgRule exactly(int n) { return {Kind::Exactly, n}; }
    static ArgRule atLeast(int n) { return {Kind::AtLeast, n}; }
};

class Command;
using CommandFn = std::function<Status(Command&, const Args&)>;

class Command {
public:
    // The first word of `use` is the command's name.
    Command(std::string use, std::string shortText);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string use;
    std::string shortText;
    std::string longText;
    ArgRule args;
    CommandFn preRun;
    CommandFn run;
    bool hidden = false;
    // Arguments reach the run function untouched: no flag is parsed.
    bool disableFlagParsing = false;

    // The tree owns the child from here on; returns it.
    Command& addCommand(std::unique_ptr<Command> child);

    void addTextFlag(const std::string& name, const std::string& defaultValue, const std::string& usage,
                     Required required = Required::No);
    void addIntFlag(const std::string& name, std::int64_t defaultValue, const std::string& usage,
                    Required required = Required::No);
    void addBoolFlag(const std::string& name, char shorthand, const std::string& usage);

    // Values of the command's flags, by name; a flag that does not exist is a
    // programming error and stops the process.
    const std::string& textFlag(const std::string& name) const;
    std::int64_t intFlag(const std::string& name) const;
    bool boolFlag(const std::string& name) const;
    bool flagChanged(const std::string& name) const;

    // Only the root carries a version text; setting one adds the version flag.
    void setVersion(std::string version);
    const std::string& version() const { return m_version; }

    std::string name() const;
    std::string commandPath() const;
    // The parent's command path, a blank and the use line, then " [flags]".
    std::string useLine() const;
    Command* parent() const { return m_parent; }
    Command& root();
    const std::vector<std::unique_ptr<Command>>& children() const { return m_children; }
    bool hasChildren() const { return !m_children.empty(); }
    // Children that are listed in help and offered by completion.
    std::vector<const Command*> availableChildren() const;
    Command* findChild(const std::string& name) const;

    std::vector<Flag>& flags() { return m_flags; }
    const std::vector<Flag>& flags() const { return m_flags; }
    Flag* findFlag(const std::string& name);
    Flag* findShorthand(char c);

    // Where the command writes its normal output and its errors; the root's
    // streams unless set (standard output and standard error by default).
    std::ostream& out();
    std::ostream& err();
    void setOut(std::ostream& out) { m_out = &out; }
    void setErr(std::ostream& err) { m_err = &err; }

    std::string usageString() const;
    std::string helpString() const;

private:
    std::string m_version;
    Command* m_parent = nullptr;
    std::vector<std::unique_ptr<Command>> m_children;
    std::vector<Flag> m_flags;
    std::ostream* m_out = nullptr;
    std::ostream* m_err = nullptr;
};

struct FoundCommand {
    Command* command;
    Args args;     // the arguments without the words that named the command
    Status error;  // a word at the root that names no command
};

// Walks the tree from the root along the leading words that name child
// commands, skipping flags.
FoundCommand findCommand(Command& root, const Args& args);

// The words among the arguments that could name commands: flags and their
// values left out, nothing after "--".
Args commandWords(Command& cmd, const Args& args);

// Runs the dispatcher on the arguments after the program name. Errors are
// printed as the dispatcher prints them and also returned.
Status execute(Command& root, const Args& args);

}  // namespace orvelcli
