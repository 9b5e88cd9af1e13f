// Character-wise reading of UTF-8 text: a byte that does not start a
// well-formed sequence reads as U+FFFD with a width of one byte, as the
// service client's JSON reader and writer treat it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvelapi/utf8.h"

namespace orvelcli {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
    char32_t rune;
    std::size_t width;  // bytes consumed, at least 1
    bool valid;         // false when the byte at the position was not valid UTF-8
};

// Decodes the character that starts at byte `pos` of `s` (pos < s.size()).
inline DecodedRune decodeRune(std::string_view s, std::size_t pos) {
    const std::size_t length = orvelapi::utf8SequenceLength(s, pos);
    if (length == 0) return {kReplacementChar, 1, false};
    return {orvelapi::utf8Decode(s, pos, length), length, true};
}

// Number of characters in `s`, an invalid byte counting as one.
inline std::size_t runeCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++count;
    return count;
}

using orvelapi::appendUtf8;

}  // namespace orvelcli
