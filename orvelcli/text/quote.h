// Quoting of texts inside messages, in the two forms the program's messages
// use: a double-quoted text with backslash escapes for everything that is not
// printable, and a backquoted raw text where that reads unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvelcli {

// "text" with \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and
// bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for other unprintable
// characters.
std::string quote(std::string_view s);

// `text` when the text holds no backquote, no control character but tab, no
// byte order mark and only valid UTF-8; otherwise quote(s).
std::string quoteBackquoted(std::string_view s);

// [`a` `b`]: a list of texts, each in the backquoted form.
std::string quoteBackquotedList(const std::vector<std::string>& items);

// 'c': one byte as a single-quoted character.
std::string quoteByte(unsigned char c);

// Whether a character is shown as itself inside a quoted text.
bool isPrintableRune(char32_t r);

}  // namespace orvelcli
