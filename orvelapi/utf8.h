// UTF-8 validation shared by the JSON reader and writer: both turn every byte
// that does not begin a well-formed sequence into U+FFFD, one per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvelapi {

// Length of the well-formed UTF-8 sequence that starts at text[pos] (1 to 4),
// or 0 when the byte there does not begin one (stray continuation byte,
// overlong form, surrogate, value above U+10FFFF, truncated sequence).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// Decodes the well-formed sequence of the given length at text[pos].
char32_t utf8Decode(std::string_view text, std::size_t pos, std::size_t length);

// Appends the UTF-8 form of a code point (a valid scalar value).
void appendUtf8(std::string& out, char32_t codePoint);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace orvelapi
