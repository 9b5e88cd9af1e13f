// Parsing of a command's flags out of its arguments: long flags as
// "--name value" or "--name=value", boolean flags without a value, short
// forms for the flags that have one, flags and words in any order, and "--"
// ending the flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.h"

namespace orvelcli {

// Fills the command's flag values; on success `positional` holds the words
// that are not flags, in their order.
Status parseFlags(Command& cmd, const Args& args, Args& positional);

// An integer as the dispatcher accepts it for integer flags: optional sign,
// decimal digits, or a 0x, 0o, 0b or leading-0 base prefix, with "_"
// allowed between digits after a prefix. The error names the text.
std::variant<std::int64_t, Error> parseInteger(std::string_view text);

// Whether, while looking for the command's name among the arguments, the
// argument `arg` is a flag that takes the next argument as its value. An
// unknown flag is assumed to take one.
bool flagConsumesNext(Command& cmd, std::string_view arg);

}  // namespace orvelcli
