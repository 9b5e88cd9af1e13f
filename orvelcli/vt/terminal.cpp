#include "vt/terminal.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvelcli::cmd {

std::optional<WindowSize> windowSize(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return WindowSize{ws.ws_col, ws.ws_row};
}

orvelapi::Result<termios> makeRaw(int fd) {
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return orvelapi::Result<termios>::fail(orvelapi::Error{std::strerror(errno)});
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return orvelapi::Result<termios>::fail(orvelapi::Error{std::strerror(errno)});
    return orvelapi::Result<termios>::ok(saved);
}

void restoreTerminal(int fd, const termios& saved) { (void)tcsetattr(fd, TCSANOW, &saved); }

void writeOut(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace orvelcli::cmd
