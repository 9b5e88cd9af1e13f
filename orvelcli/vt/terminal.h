// The local terminal as the virtual terminal uses it: its window size, raw
// mode and its restoration, the sequence that resets what a remote program
// may have switched on, and writing to it.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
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

// The terminal behind standard input in raw mode while the object lives.
// Restoring writes kTerminalResetSequence to standard output and puts the
// settings from before back; it happens once, on whichever way out comes
// first: restore(), the destructor, restoreTerminalAtExit() (an exception
// that reaches main) or std::terminate (an exception in another thread).
// One at a time in a process.
class RawTerminal {
public:
    // Fails when standard input is no terminal.
    static orvelapi::Result<std::unique_ptr<RawTerminal>> enter();
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The user's terminal again (also before the process stops).
    void restore();
    // Raw again (after the process was continued). A process continued in
    // the background is stopped here by the terminal until it is brought
    // back to the foreground.
    void reapply();

private:
    RawTerminal() = default;
};

// Restores the terminal if raw mode is on; for the ways out that bypass
// RawTerminal's owner.
void restoreTerminalAtExit();

// Writes all of `data`, resuming after interruptions and, when the
// descriptor would block, once it can take more. A write error (a closed
// pipe, a terminal that has gone) ends the write with the error; the rest is
// not written.
orvelapi::Status writeOut(int fd, std::string_view data);

}  // namespace orvelcli::cmd
