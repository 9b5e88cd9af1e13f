/*
 * Builds and runs a command tree. Each command owns its children and flags. execute() walks from
 * the root along the words that name child commands and parses the remaining arguments as the
 * found command's flags. It then applies the help or version, argument-rule, pre-run and
 * required-flag checks before calling run. A flag looked up by a name the command lacks stops the
 * process. Output and error streams come from the nearest ancestor that set them. A mistyped
 * root-level word gets suggestions drawn from the visible children.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/completion.h"
#include "cli/flag_parse.h"
#include "text/quote.h"

namespace orvelcli {

namespace {

[[noreturn]] void missingFlag(const std::string& command, const std::string& name) {
    // Aborts rather than returning a default, so a misspelled flag name in a run function shows up
    // on its first use.
    std::fprintf(stderr, "internal error: command %s has no flag %s\n", command.c_str(), name.c_str());
    std::abort();
}

// Edit distance with letter case ignored, counted in bytes.
std::size_t editDistance(std::string a, std::string b) {
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Two rows of the Levenshtein table, swapped after each row of `a`; after the last swap the
    // answer is in prev. For example "lsit" against "list" gives 2, so it is suggested.
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

bool startsWithIgnoringCase(const std::string& s, const std::string& prefix) {
    if (prefix.size() > s.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::string suggestionsFor(const Command& cmd, const std::string& word) {
    std::string names;
    for (const auto& child : cmd.children()) {
        if (child->hidden) continue;
        const std::string name = child->name();
        // A visible child is suggested when it is at most two edits away or when its name begins
        // with the typed word; for example "ag" suggests "agents". Hidden children are never
        // offered.
        if (editDistance(word, name) <= 2 || startsWithIgnoringCase(name, word)) names += "\t" + name + "\n";
    }
    if (names.empty()) return "";
    return "\n\nDid you mean this?\n" + names;
}

void printHelp(Command& cmd) { cmd.out() << cmd.helpString() << std::flush; }

// The help command's own positional arguments name the topic; they are resolved from the root as
// if typed there. Both an unknown topic and a found one return an empty status.
Status runHelpCommand(Command& helpCmd, const Args& args) {
    Command& root = helpCmd.root();
    FoundCommand found = findCommand(root, args);
    if (found.error) {
        root.err() << "Unknown help topic " << quoteBackquotedList(args) << "\n" << root.usageString() << std::flush;
        return std::nullopt;
    }
    printHelp(*found.command);
    return std::nullopt;
}

void ensureDefaultCommands(Command& root) {
    // A root without children gets neither help nor completion commands.
    if (!root.hasChildren()) return;
    // execute calls this on every run; the lookup keeps a second help command from being added.
    if (root.findChild("help") == nullptr) {
        auto help = std::make_unique<Command>("help [command]", "Help about any command");
        help->longText = "Show the help of any command.\nType " + root.name() +
                         " help followed by the path of a command for its details.";
        help->run = runHelpCommand;
        root.addCommand(std::move(help));
    }
    addCompletionCommands(root);
}

}  // namespace

Command::Command(std::string useText, std::string shortDescription)
    : use(std::move(useText)), shortText(std::move(shortDescription)) {
    // Every command gets a help flag with shorthand 'h'; execute checks it right after flag
    // parsing.
    addBoolFlag("help", 'h', "help for " + name());
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
    child->m_parent = this;
    m_children.push_back(std::move(child));
    return *m_children.back();
}

void Command::addTextFlag(const std::string& flagName, const std::string& defaultValue, const std::string& usage,
                          Required required) {
    Flag f;
    f.name = flagName;
    f.kind = FlagKind::Text;
    f.defaultValue = defaultValue;
    f.value = defaultValue;
    f.usage = usage;
    f.required = required == Required::Yes;
    m_flags.push_back(std::move(f));
}

void Command::addIntFlag(const std::string& flagName, std::int64_t defaultValue, const std::string& usage,
                         Required required) {
    Flag f;
    f.name = flagName;
    f.kind = FlagKind::Integer;
    f.defaultValue = std::to_string(defaultValue);
    // The text and integer forms both start at the default, so an unset flag reads the same
    // through textFlag and intFlag.
    f.value = f.defaultValue;
    f.intValue = defaultValue;
    f.usage = usage;
    f.required = required == Required::Yes;
    m_flags.push_back(std::move(f));
}

void Command::addBoolFlag(const std::string& flagName, char shorthand, const std::string& usage) {
    Flag f;
    f.name = flagName;
    f.shorthand = shorthand;
    f.kind = FlagKind::Boolean;
    f.defaultValue = "false";
    f.value = "false";
    f.usage = usage;
    m_flags.push_back(std::move(f));
}

const std::string& Command::textFlag(const std::string& flagName) const {
    // Any flag kind matches here and yields its text form; intFlag and boolFlag below also require
    // the matching kind and abort otherwise.
    for (const auto& f : m_flags)
        if (f.name == flagName) return f.value;
    missingFlag(name(), flagName);
}

std::int64_t Command::intFlag(const std::string& flagName) const {
    for (const auto& f : m_flags)
        if (f.name == flagName && f.kind == FlagKind::Integer) return f.intValue;
    missingFlag(name(), flagName);
}

bool Command::boolFlag(const std::string& flagName) const {
    for (const auto& f : m_flags)
        if (f.name == flagName && f.kind == FlagKind::Boolean) return f.boolValue;
    missingFlag(name(), flagName);
}

bool Command::flagChanged(const std::string& flagName) const {
    for (const auto& f : m_flags)
        if (f.name == flagName) return f.changed;
    missingFlag(name(), flagName);
}

void Command::setVersion(std::string version) {
    m_version = std::move(version);
    // An empty version adds no flag, and a repeated call adds it only once. execute honours the
    // flag only on the root.
    if (!m_version.empty() && findFlag("version") == nullptr) addBoolFlag("version", 'v', "version for " + name());
}

std::string Command::name() const {
    // The name is the use text up to the first blank; for example "help [command]" gives "help".
    const auto blank = use.find(' ');
    return blank == std::string::npos ? use : use.substr(0, blank);
}

std::string Command::commandPath() const {
    if (m_parent == nullptr) return name();
    return m_parent->commandPath() + " " + name();
}

std::string Command::useLine() const {
    // For example, a child with use "list <team>" under root "orvel" gives "orvel list <team>
    // [flags]". The suffix is not added when "[flags]" already appears.
    std::string line = m_parent == nullptr ? use : m_parent->commandPath() + " " + use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

Command& Command::root() {
    Command* c = this;
    while (c->m_parent != nullptr) c = c->m_parent;
    return *c;
}

std::vector<const Command*> Command::availableChildren() const {
    std::vector<const Command*> list;
    for (const auto& child : m_children)
        if (!child->hidden) list.push_back(child.get());
    // Sorted by name, so help and completion list children alphabetically whatever their order of
    // addition.
    std::sort(list.begin(), list.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
    return list;
}

Command* Command::findChild(const std::string& childName) const {
    for (const auto& child : m_children)
        if (child->name() == childName) return child.get();
    return nullptr;
}

Flag* Command::findFlag(const std::string& flagName) {
    for (auto& f : m_flags)
        if (f.name == flagName) return &f;
    return nullptr;
}

Flag* Command::findShorthand(char c) {
    for (auto& f : m_flags)
        if (f.shorthand != 0 && f.shorthand == c) return &f;
    return nullptr;
}

std::ostream& Command::out() {
    // Each stream walks up the parents to the first one set, falling back to the standard streams
    // at the root.
    if (m_out != nullptr) return *m_out;
    if (m_parent != nullptr) return m_parent->out();
    return std::cout;
}

std::ostream& Command::err() {
    if (m_err != nullptr) return *m_err;
    if (m_parent != nullptr) return m_parent->err();
    return std::cerr;
}

namespace {

// Calls visit with the index of each argument that stands where a command
// name can stand (no flag, no flag's value, nothing after "--") until visit
// answers false.
template <typename Visit>
void visitWords(Command& cmd, const Args& args, Visit visit) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return;
        if (!a.empty() && a[0] == '-') {
            // When flagConsumesNext says this flag takes the next argument as its value, that
            // argument is skipped as well, so a value is never mistaken for a command name.
            if (flagConsumesNext(cmd, a)) ++i;
            continue;
        }
        if (!visit(i)) return;
    }
}

// The arguments without the first occurrence of `word` that stands where a
// command name can stand.
Args withoutWord(Command& cmd, const Args& args, const std::string& word) {
    std::optional<std::size_t> at;
    visitWords(cmd, args, [&](std::size_t i) {
        // Stopping at the first match removes only one occurrence; a later identical word stays as
        // a positional argument.
        if (args[i] == word) at = i;
        return !at;
    });
    if (!at) return args;
    Args rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*at));
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, args.end());
    return rest;
}

}  // namespace

Args commandWords(Command& cmd, const Args& args) {
    Args words;
    visitWords(cmd, args, [&](std::size_t i) {
        // Empty arguments are not counted as words, though they stay in the argument list.
        if (!args[i].empty()) words.push_back(args[i]);
        return true;
    });
    return words;
}

FoundCommand findCommand(Command& root, const Args& args) {
    Command* cmd = &root;
    Args rest = args;
    // Each round recomputes the words with the current command's flags, since they decide which
    // arguments are flag values. Each round takes one word off. The loop ends when no word is left
    // or the first word names no child.
    for (;;) {
        const Args words = commandWords(*cmd, rest);
        if (words.empty()) break;
        Command* child = cmd->findChild(words[0]);
        if (child == nullptr) break;
        rest = withoutWord(*cmd, rest, words[0]);
        cmd = child;
    }
    FoundCommand found{cmd, rest, std::nullopt};
    // An unknown word is an error only at the root, when it has children and accepts any
    // arguments. Below the root, leftover words become positional arguments.
    if (cmd->parent() == nullptr && cmd->hasChildren() && cmd->args.kind == ArgRule::Kind::Any) {
        const Args words = commandWords(*cmd, rest);
        if (!words.empty()) {
            found.error = Error{"unknown command " + quote(words[0]) + " for " + quote(cmd->commandPath()) +
                                suggestionsFor(*cmd, words[0])};
        }
    }
    return found;
}

Status execute(Command& root, const Args& args) {
    ensureDefaultCommands(root);
    FoundCommand found = findCommand(root, args);
    Command& cmd = *found.command;
    // A failed lookup prints only a pointer to --help, not the usage text that fail() prints.
    if (found.error) {
        cmd.err() << "Error: " << found.error->message << "\n"
                  << "Run '" << cmd.commandPath() << " --help' for usage.\n"
                  << std::flush;
        return found.error;
    }

    const auto fail = [&cmd](Error e) -> Status {
        // Normal output is flushed first, so it appears before the error message and usage.
        cmd.out() << std::flush;
        cmd.err() << "Error: " << e.message << "\n" << cmd.usageString() << "\n" << std::flush;
        return e;
    };

    Args positional;
    // With flag parsing off, the help and version flags are never looked at and every argument is
    // positional.
    if (cmd.disableFlagParsing) {
        positional = found.args;
    } else {
        if (auto e = parseFlags(cmd, found.args, positional)) return fail(*e);
        if (cmd.boolFlag("help")) {
            printHelp(cmd);
            return std::nullopt;
        }
        if (cmd.parent() == nullptr && !cmd.version().empty() && cmd.boolFlag("version")) {
            cmd.out() << cmd.name() << " version " << cmd.version() << "\n" << std::flush;
            return std::nullopt;
        }
    }
    // A command without run prints its help before any argument-rule or required-flag check.
    if (!cmd.run) {
        printHelp(cmd);
        return std::nullopt;
    }
    const int count = static_cast<int>(positional.size());
    if (cmd.args.kind == ArgRule::Kind::Exactly && count != cmd.args.n) {
        return fail(Error{"accepts " + std::to_string(cmd.args.n) + " arg(s), received " + std::to_string(count)});
    }
    if (cmd.args.kind == ArgRule::Kind::AtLeast && count < cmd.args.n) {
        return fail(Error{"requires at least " + std::to_string(cmd.args.n) + " arg(s), only received " +
                          std::to_string(count)});
    }
    // The hook runs before the required-flag check and receives the command, so a flag it marks
    // changed counts as set.
    if (cmd.preRun) {
        if (auto e = cmd.preRun(cmd, positional)) return fail(*e);
    }
    std::vector<std::string> missing;
    for (const auto& f : cmd.flags())
        if (f.required && !f.changed) missing.push_back(f.name);
    if (!missing.empty()) {
        // Names are sorted, giving for example: required flag(s) "name", "team" not set.
        std::sort(missing.begin(), missing.end());
        std::string text = "required flag(s) ";
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) text += ", ";
            text += "\"" + missing[i] + "\"";
        }
        return fail(Error{text + " not set"});
    }
    // An error from run goes through fail too, so it is printed with the usage text and also
    // returned.
    if (auto e = cmd.run(cmd, positional)) return fail(*e);
    cmd.out() << std::flush;
    return std::nullopt;
}

}  // namespace orvelcli
