/*
 * Adds a `completion` command tree and two hidden request commands to a root command. Each
 * per-shell child prints a script built from a raw template by substituting the program name and
 * the request command name. When the shell runs that script, it calls the program back with the
 * words typed so far. The request command passes those words to collect. collect resolves the
 * command being completed with findCommand and gathers matching subcommand or flag candidates.
 * requestHandler then prints them in the line protocol the scripts read back.
 */
#include "cli/completion.h"

#include <ostream>

#include "cli/flag_parse.h"

namespace orvelcli {

namespace {

// Each script calls back one of these two names through the %REQUEST% substitution. Because the
// scripts are generated from these same constants, the scripts and the handler stay in step.
constexpr const char* kRequestCommand = "__complete";
constexpr const char* kRequestCommandNoDesc = "__completeNoDesc";
// Directive bit 4 (no file names). Every return path of collect yields exactly this value.
constexpr int kDirectiveNoFileComp = 4;

// True when `prefix` is empty or `s` begins with it. compare clamps the length, so a prefix longer
// than `s` simply compares unequal.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Searching resumes just past the inserted text, so a replacement containing `from` is not
    // expanded again. For example, replacing "%PROG%" with "x%PROG%" in "%PROG%" gives "x%PROG%"
    // and then stops, because the next search starts at position 7.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One completion choice: the word the shell inserts and an optional text shown beside it.
struct Candidate {
    std::string word;
    std::string description;
};

// Offers every available child whose name starts with `typed`, along with its short text. An empty
// `typed` offers them all.
void offerChildren(const Command& cmd, const std::string& typed, std::vector<Candidate>& out) {
    for (const Command* child : cmd.availableChildren())
        if (startsWith(child->name(), typed)) out.push_back({child->name(), child->shortText});
}

// Fills `out` with candidates for the last word of `request` and returns the directive. The
// earlier words select the command. The typed word's shape then picks one case: a flag value
// (nothing offered), a flag name, a help topic or a subcommand name.
int collect(Command& root, const Args& request, std::vector<Candidate>& out) {
    // An empty request is treated as an empty word typed right after the program name, with no
    // words before it.
    const std::string typed = request.empty() ? "" : request.back();
    const Args before(request.begin(), request.empty() ? request.end() : request.end() - 1);

    FoundCommand found = findCommand(root, before);
    // If the earlier words do not resolve to a command, nothing is offered.
    if (found.error) return kDirectiveNoFileComp;
    Command& cmd = *found.command;

    bool afterDashes = false;
    // Once "--" has appeared, every later word is positional, so neither flag names nor flag
    // values are completed after it.
    for (const auto& a : found.args) afterDashes = afterDashes || a == "--";
    // When the word just before the typed one is a flag that takes the next word, such as "--team"
    // or an unknown "--foo", the typed word is that flag's value.
    if (!afterDashes && !found.args.empty() && flagConsumesNext(cmd, found.args.back()) &&
        found.args.back().size() > 1 && found.args.back()[0] == '-') {
        // The word being typed is the value of a flag: nothing to offer.
        return kDirectiveNoFileComp;
    }
    if (!afterDashes && !typed.empty() && typed[0] == '-') {
        // A word like "--limit=" already carries its value, and values are not completed.
        if (typed.find('=') != std::string::npos) return kDirectiveNoFileComp;
        Args ignored;
        (void)parseFlags(cmd, found.args, ignored);
        for (const Flag& f : cmd.flags()) {
            if (f.changed) continue;
            // Both forms are tested against the same prefix. "-" matches every long and short
            // name, "--" matches only long names, and "-t" matches only the shorthand t.
            const std::string longName = "--" + f.name;
            if (startsWith(longName, typed)) out.push_back({longName, f.usage});
            if (f.shorthand != 0) {
                const std::string shortName = std::string("-") + f.shorthand;
                if (startsWith(shortName, typed)) out.push_back({shortName, f.usage});
            }
        }
        return kDirectiveNoFileComp;
    }
    // For the root's own help command, the words after "help" name a topic, and that topic's
    // children are offered. So "help agents " completes like "agents ".
    if (cmd.name() == "help" && cmd.parent() == &root) {
        FoundCommand topic = findCommand(root, commandWords(cmd, found.args));
        if (!topic.error) offerChildren(*topic.command, typed, out);
        return kDirectiveNoFileComp;
    }
    // Subcommand names are offered only while no command word follows the resolved command. Once
    // such a word is present, nothing is offered.
    if (cmd.hasChildren() && commandWords(cmd, found.args).empty()) offerChildren(cmd, typed, out);
    return kDirectiveNoFileComp;
}

// Builds the run function for a request command. `descriptions` is captured by value and decides
// whether descriptions are printed after a tab.
CommandFn requestHandler(bool descriptions) {
    return [descriptions](Command& self, const Args& request) -> Status {
        std::vector<Candidate> candidates;
        // Candidates are always computed from the root, whichever command the handler is attached
        // to, because the request words start at the root's first subcommand.
        const int directive = collect(self.root(), request, candidates);
        std::ostream& out = self.out();
        for (const auto& c : candidates) {
            out << c.word;
            // For example, {"--team", "team ID (required)"} prints "--team\tteam ID (required)".
            // An empty description, or the NoDesc variant, prints the word alone.
            if (descriptions && !c.description.empty()) {
                // A description is one line: its first one.
                out << '\t' << c.description.substr(0, c.description.find('\n'));
            }
            out << '\n';
        }
        // The directive line is printed even with no candidates, since each script reads the final
        // line as the directive and gives up without it. An empty result prints just ":4".
        out << ':' << directive << '\n';
        return std::nullopt;
    };
}

// Builds one shell's child command, which accepts no positional words. Its --no-descriptions flag
// is inverted into the `descriptions` argument of `script`, which also receives the root's name as
// the program name.
std::unique_ptr<Command> shellCommand(const std::string& shell, const std::string& longText,
                                      std::string (*script)(const std::string&, bool)) {
    auto cmd = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
    cmd->longText = longText;
    cmd->args = ArgRule::exactly(0);
    cmd->addBoolFlag("no-descriptions", 0, "disable completion descriptions");
    cmd->run = [script](Command& self, const Args&) -> Status {
        self.out() << script(self.root().name(), !self.boolFlag("no-descriptions"));
        return std::nullopt;
    };
    return cmd;
}

// Substitutes the program name for every %PROG%. Taking `text` by value lets callers pass
// literals.
std::string withProgram(std::string text, const std::string& program) {
    replaceAll(text, "%PROG%", program);
    return text;
}

}  // namespace

void addCompletionCommands(Command& root) {
    // Returns early when a "completion" child already exists, so a second call adds nothing. That
    // early return also skips the request commands.
    if (root.findChild("completion") != nullptr) return;
    // Help texts and scripts use the root's registered name, not the name the program was invoked
    // under.
    const std::string prog = root.name();
    auto completion =
        std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    completion->longText = withProgram(
        "Generate the autocompletion script for %PROG% for the specified shell.\n"
        "See the help of each shell's command for how to load the script.\n",
        prog);
    completion->addCommand(shellCommand("bash",
                                        withProgram("Generate the autocompletion script for the bash shell.\n\n"
                                                    "To load completions in the current shell session:\n\n"
                                                    "\tsource <(%PROG% completion bash)\n\n"
                                                    "To load completions for every new session, execute once:\n\n"
                                                    "\t%PROG% completion bash > /etc/bash_completion.d/%PROG%\n",
                                                    prog),
                                        bashCompletionScript));
    completion->addCommand(shellCommand("zsh",
                                        withProgram("Generate the autocompletion script for the zsh shell.\n\n"
                                                    "To load completions in the current shell session:\n\n"
                                                    "\tsource <(%PROG% completion zsh)\n\n"
                                                    "To load completions for every new session, save the script "
                                                    "as _%PROG% in a directory of $fpath.\n",
                                                    prog),
                                        zshCompletionScript));
    completion->addCommand(shellCommand("fish",
                                        withProgram("Generate the autocompletion script for the fish shell.\n\n"
                                                    "To load completions in the current shell session:\n\n"
                                                    "\t%PROG% completion fish | source\n\n"
                                                    "To load completions for every new session, execute once:\n\n"
                                                    "\t%PROG% completion fish > ~/.config/fish/completions/%PROG%.fish\n",
                                                    prog),
                                        fishCompletionScript));
    completion->addCommand(shellCommand("powershell",
                                        withProgram("Generate the autocompletion script for powershell.\n\n"
                                                    "To load completions in the current shell session:\n\n"
                                                    "\t%PROG% completion powershell | Out-String | Invoke-Expression\n\n"
                                                    "To load completions for every new session, add the output of "
                                                    "the above command to your powershell profile.\n",
                                                    prog),
                                        powershellCompletionScript));
    root.addCommand(std::move(completion));

    // Registers one hidden request command per name: `__complete` prints descriptions and
    // `__completeNoDesc` omits them.
    for (const bool descriptions : {true, false}) {
        auto request = std::make_unique<Command>(
            std::string(descriptions ? kRequestCommand : kRequestCommandNoDesc) + " [command-line]",
            "Request shell completion choices for the specified command-line");
        request->hidden = true;
        // The request words are flags of the command being completed, not of this one, so they
        // must reach the handler unparsed. Otherwise a word like "--te" would fail here as an
        // unknown flag.
        request->disableFlagParsing = true;
        request->run = requestHandler(descriptions);
        root.addCommand(std::move(request));
    }
}

// Builds the bash script. It calls the program with the request command, the words between the
// program and the cursor, and the current word. It gives up on a missing directive line or on bit
// 1. A single candidate is stripped of its description so only the word is inserted. Several
// candidates are shown as "name  (description)", padded to the widest name and cut with "..." at
// $COLUMNS. Bit 2 turns off the trailing space, and a leading "~/" in the program path is expanded
// by the script itself.
std::string bashCompletionScript(const std::string& program, bool descriptions) {
    std::string script = R"SCRIPT(# bash completion for %PROG%
# Load it with:  source <(%PROG% completion bash)

_%PROG%_completion() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local program=${words[0]}
    if [[ $program == "~/"* ]]; then program=$HOME/${program#"~/"}; fi

    local out
    out=$("$program" %REQUEST% "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<<"$out"
    local count=${#lines[@]}
    (( count > 0 )) || return 0
    local last=${lines[count-1]}
    [[ $last == :* ]] || return 0
    local directive=${last#:}
    (( directive & 1 )) && return 0

    COMPREPLY=()
    local line
    for line in "${lines[@]:0:count-1}"; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
    if (( ${#COMPREPLY[@]} == 1 )); then
        COMPREPLY[0]=${COMPREPLY[0]%%$'\t'*}
    elif (( ${#COMPREPLY[@]} > 1 )); then
        # Several choices: show each with its description, aligned.
        local i name desc width=0 cols=${COLUMNS:-80}
        for i in "${!COMPREPLY[@]}"; do
            name=${COMPREPLY[i]%%$'\t'*}
            (( ${#name} > width )) && width=${#name}
        done
        for i in "${!COMPREPLY[@]}"; do
            line=${COMPREPLY[i]}
            name=${line%%$'\t'*}
            if [[ $line == *$'\t'* ]]; then
                desc=${line#*$'\t'}
                printf -v line '%-*s  (%s)' "$width" "$name" "$desc"
                if (( ${#line} >= cols && cols > width + 8 )); then
                    line="${line:0:cols-5}...)"
                fi
            else
                line=$name
            fi
            COMPREPLY[i]=$line
        done
    fi
    if (( directive & 2 )); then compopt -o nospace 2>/dev/null; fi
    return 0
}

complete -F _%PROG%_completion %PROG%
)SCRIPT";
    // %REQUEST% is replaced before %PROG%, so a program name that happens to contain "%REQUEST%"
    // stays literal.
    replaceAll(script, "%REQUEST%", descriptions ? kRequestCommand : kRequestCommandNoDesc);
    return withProgram(script, program);
}

// Builds the zsh script. Candidates go to _describe as "name:description", with colons in names
// escaped since _describe splits on the first unescaped colon. Bit 2 passes -S '' so no suffix is
// added. When autoloaded from $fpath as _<program>, the function runs at once; when sourced, it
// registers itself with compdef.
std::string zshCompletionScript(const std::string& program, bool descriptions) {
    std::string script = R"SCRIPT(#compdef %PROG%
# zsh completion for %PROG%
# Load it with:  source <(%PROG% completion zsh)

_%PROG%() {
    local -a request lines candidates
    local out line name desc last
    request=("${(@)words[2,CURRENT-1]}" "${words[CURRENT]}")
    out=$("${words[1]}" %REQUEST% "${request[@]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    last=${lines[-1]}
    [[ $last == :* ]] || return 1
    (( ${last#:} & 1 )) && return 1
    for line in "${(@)lines[1,-2]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=''
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            candidates+=("$name:$desc")
        else
            candidates+=("$name")
        fi
    done
    (( ${#candidates} )) || return 1
    if (( ${last#:} & 2 )); then
        _describe -t values '%PROG%' candidates -S ''
    else
        _describe -t values '%PROG%' candidates
    fi
}

if [[ "${funcstack[1]}" == "_%PROG%" ]]; then
    _%PROG% "$@"
else
    compdef _%PROG% %PROG%
fi
)SCRIPT";
    replaceAll(script, "%REQUEST%", descriptions ? kRequestCommand : kRequestCommandNoDesc);
    return withProgram(script, program);
}

// Builds the fish script. It first erases any earlier completions for the program and disables
// file names with -f. It then echoes every output line except the directive, leaving fish to split
// word and description at the tab. An odd directive (bit 1) prints nothing.
std::string fishCompletionScript(const std::string& program, bool descriptions) {
    std::string script = R"SCRIPT(# fish completion for %PROG%
# Load it with:  %PROG% completion fish | source

function __%PROG%_complete
    set -l args (commandline -opc)
    set -l program $args[1]
    set -e args[1]
    set -l current (commandline -ct)
    set -l out ($program %REQUEST% $args "$current" 2>/dev/null)
    or return
    string match -q -- ':*' $out[-1]; or return
    set -l directive (string sub -s 2 -- $out[-1])
    if test (math "$directive % 2") -eq 1
        return
    end
    for line in $out
        string match -q -- ':*' $line; and continue
        test -n "$line"; and echo $line
    end
end

complete -c %PROG% -e
complete -c %PROG% -f -a '(__%PROG%_complete)'
)SCRIPT";
    replaceAll(script, "%REQUEST%", descriptions ? kRequestCommand : kRequestCommandNoDesc);
    return withProgram(script, program);
}

std::string powershellCompletionScript(const std::string& program, bool descriptions) {
    std::string script = R"SCRIPT(# powershell completion for %PROG%
# Load it with:  %PROG% completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '%PROG%' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $request = @()
    if ($elements.Count -gt 1) { $request = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Older versions drop empty arguments to native programs.
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $request += '""'
        } else {
            $request += ''
        }
    }
    $out = @(& $program '%REQUEST%' @request 2>$null)
    if ($out.Count -lt 2) { return }
    $last = $out[-1]
    if (-not $last.StartsWith(':')) { return }
    $directive = [int]$last.Substring(1)
    if ($directive -band 1) { return }
    foreach ($line in $out[0..($out.Count - 2)]) {
        if (-not $line) { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SCRIPT";
    replaceAll(script, "%REQUEST%", descriptions ? kRequestCommand : kRequestCommandNoDesc);
    return withProgram(script, program);
}

}  // namespace orvelcli
