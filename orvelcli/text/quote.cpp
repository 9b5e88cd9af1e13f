/*
 * Builds quoted forms of texts for messages. quoteWith walks the text rune by rune through
 * decodeRune, turning each invalid byte into \xNN and passing each valid rune to
 * appendEscapedRune. That function escapes the quote character and backslash, keeps printable
 * runes as UTF-8 per isPrintableRune, and otherwise picks a named escape or a hex escape sized to
 * the value. quoteBackquoted checks with canBackquote first and falls back to double quotes.
 */
#include "text/quote.h"

#include "text/utf8.h"

namespace orvelcli {

namespace {

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned long value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (isPrintableRune(r)) {
        appendUtf8(out, r);
        return;
    }
    switch (r) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
    } else if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
    } else {
        out += "\\U";
        appendHex(out, r, 8);
    }
}

std::string quoteWith(std::string_view s, char quoteChar) {
    std::string out;
    out.reserve(s.size() + 2);
    out += quoteChar;
    for (std::size_t i = 0; i < s.size();) {
        const DecodedRune d = decodeRune(s, i);
        // An invalid byte is escaped on its own, and decoding resumes one byte later because its
        // width is 1.
        if (!d.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
        } else {
            appendEscapedRune(out, d.rune, quoteChar);
        }
        i += d.width;
    }
    out += quoteChar;
    return out;
}

bool canBackquote(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const DecodedRune d = decodeRune(s, i);
        // Among multi-byte characters only U+FEFF is rejected. Single-byte ones fail on control
        // characters other than tab, on a backquote and on DEL.
        i += d.width;
        if (!d.valid) return false;
        if (d.width > 1) {
            if (d.rune == 0xFEFF) return false;
            continue;
        }
        if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool isPrintableRune(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r < 0x7F) return true;
    // Spaces other than the blank, format characters, separators, surrogates,
    // private use and non-characters are shown escaped.
    if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x202F || r == 0x205F ||
        r == 0x3000 || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0xFEFF)
        return false;
    if (r >= 0x0600 && r <= 0x0605) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    // Covers the surrogates and the private use area of the basic plane.
    if (r >= 0xD800 && r <= 0xF8FF) return false;
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    if (r == 0x110BD || r == 0x110CD) return false;
    if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
    if (r >= 0x1D173 && r <= 0x1D17A) return false;
    if (r >= 0xE0000 && r <= 0xE0FFF) return false;
    if (r >= 0xF0000) return false;
    return r <= 0x10FFFF;
}

std::string quote(std::string_view s) { return quoteWith(s, '"'); }

std::string quoteBackquoted(std::string_view s) {
    if (!canBackquote(s)) return quote(s);
    std::string out;
    out.reserve(s.size() + 2);
    out += '`';
    out += s;
    out += '`';
    return out;
}

std::string quoteBackquotedList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        // Each item chooses its form on its own, so one list can mix backquoted and double-quoted
        // items.
        out += quoteBackquoted(items[i]);
    }
    out += ']';
    return out;
}

std::string quoteByte(unsigned char c) {
    std::string out = "'";
    // A byte above ASCII stands for the character of that value.
    appendEscapedRune(out, c, '\'');
    out += '\'';
    return out;
}

}  // namespace orvelcli
