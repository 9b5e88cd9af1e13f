/*
 * Reads one line with terminal echo turned off. The saved terminal state is kept in globals so
 * that a handler installed for interrupt, termination, hangup and quit can restore it before the
 * process dies. The previous handlers and the terminal state are put back once the line is read.
 */
#include "text/secret_input.h"

#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace orvelcli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal state to restore from a signal handler.
struct termios g_saved;
volatile sig_atomic_t g_savedFd = -1;

// The caught signal stays blocked while the handler runs, so the re-raised signal is delivered
// with the default action after the handler returns.
extern "C" void restoreAndReraise(int sig) {
    if (g_savedFd >= 0) tcsetattr(g_savedFd, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Reads one byte at a time so that nothing after the line feed is taken from the descriptor.
std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

}  // namespace

std::string readSecretLine(int inFd, int echoFd) {
    struct termios current;
    if (!isatty(inFd) || tcgetattr(inFd, &current) != 0) return readLine(inFd);

    g_saved = current;
    struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    g_savedFd = inFd;
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &action, &previous[i]);

    struct termios quiet = current;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    const bool switched = tcsetattr(inFd, TCSAFLUSH, &quiet) == 0;
    std::string line = readLine(inFd);
    if (switched) tcsetattr(inFd, TCSAFLUSH, &current);

    g_savedFd = -1;
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &previous[i], nullptr);
    // ECHONL already echoed the line end when one was typed.
    if (line.empty() || line.back() != '\n') (void)!write(echoFd, "\n", 1);
    return line;
}

}  // namespace orvelcli
