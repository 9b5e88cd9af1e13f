#include "vt/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

namespace orvelcli::cmd {

namespace {

// The settings to put back, valid while g_raw is true. Written only by the
// thread that enters raw mode, before g_raw is set.
termios g_saved{};
std::atomic<bool> g_raw{false};
std::terminate_handler g_previousTerminate = nullptr;

termios rawFrom(const termios& saved) {
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// An exception that escapes a thread ends the process through here: the
// user gets the terminal back before the report and the abort.
[[noreturn]] void restoreThenTerminate() {
    restoreTerminalAtExit();
    if (g_previousTerminate != nullptr) g_previousTerminate();
    std::abort();
}

}  // namespace

std::optional<WindowSize> windowSize(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return WindowSize{ws.ws_col, ws.ws_row};
}

orvelapi::Result<std::unique_ptr<RawTerminal>> RawTerminal::enter() {
    using R = orvelapi::Result<std::unique_ptr<RawTerminal>>;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return R::fail(orvelapi::Error{std::strerror(errno)});
    const termios raw = rawFrom(saved);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return R::fail(orvelapi::Error{std::strerror(errno)});
    g_saved = saved;
    g_raw.store(true);
    static const bool handlerSet = [] {
        g_previousTerminate = std::set_terminate(restoreThenTerminate);
        return true;
    }();
    (void)handlerSet;
    return R::ok(std::unique_ptr<RawTerminal>(new RawTerminal));
}

void RawTerminal::restore() { restoreTerminalAtExit(); }

void RawTerminal::reapply() {
    const termios raw = rawFrom(g_saved);
    // Errors leave the terminal as the user has it, which is the safe side.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_raw.store(true);
}

void restoreTerminalAtExit() {
    if (!g_raw.exchange(false)) return;
    (void)writeOut(STDOUT_FILENO, kTerminalResetSequence);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

orvelapi::Status writeOut(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking (it may be shared with
            // other processes): wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return orvelapi::Error{std::strerror(errno)};
            continue;
        }
        return orvelapi::Error{n == 0 ? std::string("write returned 0") : std::string(std::strerror(errno))};
    }
    return std::nullopt;
}

}  // namespace orvelcli::cmd
