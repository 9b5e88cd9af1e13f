// The local terminal as the virtual terminal uses it: its window size, raw
// mode and its restoration, and the sequence that resets what a remote
// program may have switched on.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvelapi/error.h"

namespace orvelcli::cmd {

struct WindowSize {
    std::int64_t cols = 0;
    std::int64_t rows = 0;
};

// The window size of the terminal behind `fd`; nothing when it is none.
std::optional<WindowSize> windowSize(int fd);

// Soft reset; private mode 9001, bracketed paste and application cursor
// keys off; cursor shown.
inline constexpr std::string_view kTerminalResetSequence = "\x1b[!p\x1b[?9001l\x1b[?2004l\x1b[?1l\x1b[?25h";

// Switches the terminal behind `fd` into raw mode and returns the settings
// it had before.
orvelapi::Result<termios> makeRaw(int fd);
// Puts saved settings back; errors are ignored.
void restoreTerminal(int fd, const termios& saved);

// Writes all of `data`, resuming after interruptions; errors end the write
// silently.
void writeOut(int fd, std::string_view data);

}  // namespace orvelcli::cmd
