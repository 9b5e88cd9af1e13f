// UTF-8 decoding with the rules the program's text handling relies on: a
// byte that does not start a valid, shortest-form sequence of a scalar value
// reads as U+FFFD with a width of one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvelcli {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
    char32_t rune;
    std::size_t width;  // bytes consumed, at least 1
    bool valid;         // false when the byte at the position was not valid UTF-8
};

// Decodes the character that starts at byte `pos` of `s` (pos < s.size()).
DecodedRune decodeRune(std::string_view s, std::size_t pos);

// Number of characters in `s`, an invalid byte counting as one.
std::size_t runeCount(std::string_view s);

void appendUtf8(std::string& out, char32_t rune);

}  // namespace orvelcli
