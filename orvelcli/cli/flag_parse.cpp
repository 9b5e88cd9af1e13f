/*
 * Turns a command's flag words into values stored on its Flag records. parseFlags walks the
 * arguments once, splitting long, short and bundled forms, and hands each value to setFlag.
 * setFlag validates the value by flag kind, using parseInteger for integers and a fixed set of
 * spellings for booleans, then marks the flag changed. flagConsumesNext answers, for a single
 * word, whether it takes the next word as its value, without parsing anything. Parsing stops at
 * the first error, and flags already set stay changed.
 */
#include "cli/flag_parse.h"

#include <limits>

#include "text/quote.h"

namespace orvelcli {

namespace {

// Folds an ASCII letter to lower case by setting the 0x20 bit; digits pass through unchanged.
// Callers compare its result only against letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Checks that underscores sit only between digits, or right after a 0b/0o/0x prefix. "1_000" and
// "0x_ff" pass; "_1", "1__0" and "1_" fail. `saw` holds the class of the last character: '^'
// start, '0' digit or prefix, '_' underscore, '!' anything else.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

std::string numberError(std::string_view text, const char* what) {
    return "parsing " + quote(text) + ": " + what;
}

// Accepts exactly twelve spellings. Anything else, such as "yes" or "", returns false and leaves
// `out` untouched.
bool parseBool(std::string_view s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

// Gives "-t, --team" for a flag with a shorthand and "--team" otherwise. Used only in setFlag's
// error messages.
std::string flagDisplayName(const Flag& f) {
    if (f.shorthand != 0) return std::string("-") + f.shorthand + ", --" + f.name;
    return "--" + f.name;
}

// Stores `value` in the field for the flag's kind and marks the flag changed only on success, so a
// rejected value leaves the flag as it was. Integers keep the raw text in `value` beside the
// number; booleans store the normalized "true" or "false".
Status setFlag(Flag& f, const std::string& value) {
    switch (f.kind) {
        case FlagKind::Text:
            f.value = value;
            break;
        case FlagKind::Integer: {
            auto parsed = parseInteger(value);
            if (auto* e = std::get_if<Error>(&parsed)) {
                return Error{"invalid argument " + quote(value) + " for " + quote(flagDisplayName(f)) +
                             " flag: " + e->message};
            }
            f.intValue = std::get<std::int64_t>(parsed);
            f.value = value;
            break;
        }
        case FlagKind::Boolean: {
            bool b = false;
            if (!parseBool(value, b)) {
                return Error{"invalid argument " + quote(value) + " for " + quote(flagDisplayName(f)) +
                             " flag: " + numberError(value, "invalid syntax")};
            }
            f.boolValue = b;
            f.value = b ? "true" : "false";
            break;
        }
    }
    f.changed = true;
    return std::nullopt;
}

}  // namespace

// Accumulates digits as an unsigned 64-bit value and applies the sign last, so the negative bound
// is one larger. "-9223372036854775808" is accepted, while "9223372036854775808" is out of range.
std::variant<std::int64_t, Error> parseInteger(std::string_view text) {
    std::string_view s = text;
    const auto syntax = [&]() { return Error{numberError(text, "invalid syntax")}; };
    const auto range = [&]() { return Error{numberError(text, "value out of range")}; };
    if (s.empty()) return syntax();
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) return syntax();
    }
    unsigned base = 10;
    // A leading 0 selects the base: "0x1f" is 31, "0o17" and "017" are both 15, and "0b101" is 5.
    // The size check stops a bare "0x" from counting as a prefix, so it falls into the octal
    // branch and fails on the 'x'. A lone "0" reads as octal zero.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16, s.remove_prefix(2);
        } else {
            base = 8, s.remove_prefix(1);
        }
    }
    std::uint64_t value = 0;
    bool underscores = false;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return syntax();
        }
        if (digit >= base) return syntax();
        // value*base+digit exceeds 2^64-1 exactly when value > (max-digit)/base. Checking this
        // before multiplying keeps the accumulator from wrapping.
        if (value > (limit - digit) / base) return range();
        value = value * base + digit;
    }
    // Underscores are skipped during accumulation and checked afterwards against the whole
    // original text, sign and prefix included.
    if (underscores && !underscoreOK(text)) return syntax();
    const std::uint64_t cutoff = std::uint64_t{1} << 63;
    if (!negative && value >= cutoff) return range();
    if (negative && value > cutoff) return range();
    // 0 - value wraps modulo 2^64, so 2^63 becomes the smallest int64.
    if (negative) return static_cast<std::int64_t>(0 - value);
    return static_cast<std::int64_t>(value);
}

// For a non-boolean flag, "--limit" or "-n" gives true. A boolean "--verbose" gives false, as do
// "--limit=5", "-abc" and plain words. An unknown "--foo" or "-z" gives true.
bool flagConsumesNext(Command& cmd, std::string_view arg) {
    if (arg.find('=') != std::string_view::npos) return false;
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
        const Flag* f = cmd.findFlag(std::string(arg.substr(2)));
        return f == nullptr || f->kind != FlagKind::Boolean;
    }
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
        const Flag* f = cmd.findShorthand(arg[1]);
        return f == nullptr || f->kind != FlagKind::Boolean;
    }
    return false;
}

Status parseFlags(Command& cmd, const Args& args, Args& positional) {
    positional.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and any word not starting with '-' are positional.
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            if (a.size() == 2) {
                // "--" copies every remaining word, unparsed, to `positional` and ends parsing.
                positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                return std::nullopt;
            }
            std::string name = a.substr(2);
            std::optional<std::string> value;
            if (const auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            // An empty name, as from "--=v", or one starting with '-', as from "---x", is a syntax
            // error.
            if (name.empty() || name[0] == '-' || name[0] == '=') return Error{"bad flag syntax: " + a};
            Flag* f = cmd.findFlag(name);
            if (f == nullptr) return Error{"unknown flag: --" + name};
            if (!value) {
                // A boolean long flag never takes the next word, so "--verbose file" leaves "file"
                // positional; "--verbose=false" clears it.
                if (f->kind == FlagKind::Boolean) {
                    value = "true";
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return Error{"flag needs an argument: " + a};
                }
            }
            if (auto err = setFlag(*f, *value)) return err;
            continue;
        }
        // One or more short forms: -h, -hv, -x=value.
        const std::string shorthands = a.substr(1);
        // Bundled shorthands are read left to right. With boolean -v and integer -n, "-vn5" sets v
        // true and n to 5, and "-vn" takes n's value from the next word. "-n=5" uses the text
        // after '='. Setting j to the size ends the bundle once a value has used up the rest of
        // the word.
        for (std::size_t j = 0; j < shorthands.size(); ++j) {
            const char c = shorthands[j];
            Flag* f = cmd.findShorthand(c);
            if (f == nullptr) {
                return Error{"unknown shorthand flag: " + quoteByte(static_cast<unsigned char>(c)) + " in -" +
                             shorthands};
            }
            std::string value;
            if (j + 1 < shorthands.size() && shorthands[j + 1] == '=') {
                value = shorthands.substr(j + 2);
                j = shorthands.size();
            } else if (f->kind == FlagKind::Boolean) {
                value = "true";
            } else if (j + 1 < shorthands.size()) {
                value = shorthands.substr(j + 1);
                j = shorthands.size();
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return Error{"flag needs an argument: " + quoteByte(static_cast<unsigned char>(c)) + " in -" +
                             shorthands};
            }
            if (auto err = setFlag(*f, value)) return err;
        }
    }
    return std::nullopt;
}

}  // namespace orvelcli
