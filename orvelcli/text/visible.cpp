/*
 * Escapes a text byte by byte. ASCII is handled directly, and decodeRune is asked to classify a
 * UTF-8 sequence only at a byte of 0x80 or above.
 */
#include "text/visible.h"

#include "text/utf8.h"

namespace orvelcli {

namespace {

void appendEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) {
            switch (b) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default: appendEscape(out, "\\x", b, 2); break;
            }
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const DecodedRune d = decodeRune(s, i);
        if (!d.valid) {
            // A lone invalid byte of 0xA0 or above is copied raw, so the result need not be valid
            // UTF-8.
            if (b <= 0x9F) {
                appendEscape(out, "\\x", b, 2);
            } else {
                out += static_cast<char>(b);
            }
        } else if (d.rune <= 0x9F) {
            appendEscape(out, "\\u", d.rune, 4);
        } else {
            out.append(s.substr(i, d.width));
        }
        i += d.width;
    }
    return out;
}

}  // namespace orvelcli
