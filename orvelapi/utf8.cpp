/*
 * Checks, decodes and encodes UTF-8 one sequence at a time. utf8SequenceLength decides whether a
 * well-formed sequence starts at a position and how long it is; utf8Decode takes that length and
 * yields the code point; appendUtf8 goes the other way. A caller steps by the length it is given
 * and handles a 0 itself, since utf8Decode assumes a length of 1 to 4 from a successful check.
 */
#include "orvelapi/utf8.h"

namespace orvelapi {

// Precondition: pos < text.size(). The first byte picks the case. 80-BF (stray continuation), C0
// and C1 (overlong two-byte forms) and F5-FF match no range and reach the final return 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        const unsigned char b = byte(pos + i);
        return b >= low && b <= high;
    };
    // Example: "\xC3\xA9" has C3 in C2-DF and A9 in 80-BF, so the result is 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // The remaining length is checked before any continuation byte is read, so a sequence cut
        // off at the end of the text yields 0 without reading past it.
        if (left < 3) return 0;
        // E0 would be overlong below A0; ED above 9F would encode a surrogate.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        // Example: "\xE0\x80\x80" narrows the second byte to A0-BF; 80 fails, so the overlong form
        // of U+0000 is refused with 0.
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

char32_t utf8Decode(std::string_view text, std::size_t pos, std::size_t length) {
    // Masks drop the length-marker bits of the lead byte and the 10 prefix of each continuation
    // byte; any length other than 1 to 3 is decoded as 4.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    switch (length) {
        case 1: return byte(0);
        // Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = (3 << 6) | 0x29 = 0xE9.
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
    }
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Example: U+20AC gives E0|2 = E2, then 80|(0x82 & 0x3F) = 82, then 80|(0xAC & 0x3F) = AC,
        // so the bytes are E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace orvelapi
