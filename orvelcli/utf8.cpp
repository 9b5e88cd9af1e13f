/*
 * Decodes, counts and encodes UTF-8 characters. decodeRune reports any malformed position as
 * U+FFFD with width 1, so runeCount and other callers that advance by width always move forward
 * and count each bad byte as one character.
 */
#include "utf8.h"

namespace orvelcli {

DecodedRune decodeRune(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    const DecodedRune invalid{kReplacementChar, 1, false};
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t rune;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, rune = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, rune = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, rune = b0 & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    // pos + need is the index of the last continuation byte, which must lie inside the text.
    if (pos + need >= s.size()) return invalid;
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return invalid;
        // E2 82 AC accumulates 0x2, then 0x82, then 0x20AC, giving width 3.
        rune = (rune << 6) | (b & 0x3F);
    }
    // Rejects overlong forms such as C0 80, values above U+10FFFF such as those from lead bytes F5
    // to F7, and surrogates such as ED A0 80.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
    return {rune, need + 1, true};
}

std::size_t runeCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++count;
    return count;
}

void appendUtf8(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

}  // namespace orvelcli
