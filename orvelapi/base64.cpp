/*
 * Encodes and decodes standard base64 with '+', '/' and '=' padding. Decoding is strict: the text
 * must be whole four-character groups, padding may appear only at the end, and unused low bits
 * must be zero, so each byte string has exactly one accepted text. A failure names the offset of
 * the first bad byte.
 */
#include "orvelapi/base64.h"

#include <array>

namespace orvelapi {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its six-bit value, or -1 when it is outside the alphabet, '=' included.
constexpr std::array<signed char, 256> makeValues() {
    std::array<signed char, 256> values{};
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return values;
}

constexpr auto kValues = makeValues();

Error illegalByte(std::size_t offset) {
    return makeError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    // Each full three bytes give four characters: "Man" makes v = 0x4D616E, split into 19, 22, 5
    // and 46, which is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A one- or two-byte tail is zero-filled and padded: "Ma" becomes "TWE=", "M" becomes "TQ==".
    if (rest == 1) {
        const unsigned v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    using R = Result<std::string>;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::size_t pos = 0;
    // Empty text decodes to an empty string.
    while (pos < text.size()) {
        // A short tail fails at its first byte: for a six-character text pos is 4, so the offset
        // is 6 - 2 = 4.
        if (text.size() - pos < 4) return R::fail(illegalByte(text.size() - (text.size() - pos) % 4));
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[pos + k];
            if (c == '=') {
                // Padding only in the last group, in its last one or two places.
                if (k < 2 || pos + 4 != text.size()) return R::fail(illegalByte(pos + k));
                if (k == 2 && text[pos + 3] != '=') return R::fail(illegalByte(pos + 3));
                padding = 4 - k;
                break;
            }
            const signed char v = kValues[static_cast<unsigned char>(c)];
            if (v < 0) return R::fail(illegalByte(pos + k));
            values[k] = v;
        }
        const int chars = 4 - padding;
        unsigned v = 0;
        for (int k = 0; k < chars; ++k) v |= static_cast<unsigned>(values[k]) << (18 - 6 * k);
        // Bits below the last whole byte must be zero: one text, one encoding.
        if (padding == 2 && (v & 0xFFFF) != 0) return R::fail(illegalByte(pos + 1));
        if (padding == 1 && (v & 0xFF) != 0) return R::fail(illegalByte(pos + 2));
        out += static_cast<char>((v >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(v & 0xFF);
        pos += 4;
    }
    return R::ok(std::move(out));
}

}  // namespace orvelapi
