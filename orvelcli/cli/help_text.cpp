// Help and usage texts of the dispatcher's commands.
#include <algorithm>

#include "cli/command.h"
#include "text/quote.h"

namespace orvelcli {

namespace {

// Command names are padded to at least this many columns, or to the longest name if wider, then
// one space precedes the short text.
constexpr std::size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

// Lays out one line per flag, sorted by name, as two aligned columns separated by three spaces
// after the widest left entry.
std::string flagUsages(const std::vector<Flag>& flags) {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t width = 0;
    for (const Flag* f : sorted) {
        // Six spaces stand in for "  -x, " so all long names start in the same column. Boolean
        // flags get no type word.
        std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
        if (f->kind == FlagKind::Text) left += " string";
        if (f->kind == FlagKind::Integer) left += " int";
        std::string right = f->usage;
        // Defaults are shown for text flags only when non-empty (quoted) and for integer flags
        // only when not "0". Boolean defaults are never shown.
        if (f->kind == FlagKind::Text && !f->defaultValue.empty()) right += " (default " + quote(f->defaultValue) + ")";
        if (f->kind == FlagKind::Integer && f->defaultValue != "0") right += " (default " + f->defaultValue + ")";
        width = std::max(width, left.size());
        lines.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (const auto& [left, right] : lines) {
        out += left;
        out.append(width - left.size() + 3, ' ');
        out += right;
        out += '\n';
    }
    return out;
}

}  // namespace

std::string Command::usageString() const {
    const auto children = availableChildren();
    std::string out = "Usage:\n  " + useLine();
    if (!children.empty()) out += "\n  " + commandPath() + " [command]";
    if (!children.empty()) {
        std::size_t padding = kMinNamePadding;
        // Padding grows to fit the longest child name, so every short text starts in the same
        // column.
        for (const Command* c : children) padding = std::max(padding, c->name().size());
        out += "\n\nAvailable Commands:";
        for (const Command* c : children) {
            const std::string name = c->name();
            out += "\n  " + name + std::string(padding - name.size(), ' ') + " " + c->shortText;
        }
    }
    // trimRight drops the flag block's final newline, so the fixed "\n" pieces control the blank
    // lines between sections.
    if (!m_flags.empty()) out += "\n\nFlags:\n" + trimRight(flagUsages(m_flags));
    if (!children.empty()) {
        out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
    }
    out += "\n";
    return out;
}

std::string Command::helpString() const {
    // Long text is used when present, otherwise short text. Trailing whitespace is trimmed so
    // exactly one blank line separates it from the usage.
    std::string text = trimRight(longText.empty() ? shortText : longText);
    std::string out;
    if (!text.empty()) out = text + "\n\n";
    return out + usageString();
}

}  // namespace orvelcli
