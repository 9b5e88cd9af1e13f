/*
 * Routes signals into wake pipes. A table indexed by signal number holds one pipe per signal, and
 * the installed handler only looks up that entry and raises it. actAsDefault briefly swaps in the
 * default action so that a signal such as a stop takes effect, then puts the handler back.
 */
#include "vt/signal_pipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace orvelcli::cmd {

namespace {

constexpr int kSignals = 65;
// Atomic so the handler can read an entry stored by another thread; an empty entry makes the
// handler do nothing.
std::atomic<const WakePipe*> g_pipes[kSignals];

void onSignal(int signo) {
    if (signo <= 0 || signo >= kSignals) return;
    if (const WakePipe* pipe = g_pipes[signo].load()) pipe->raise();
}

}  // namespace

orvelapi::Result<const WakePipe*> notifySignal(int signo, SignalRepeat repeat) {
    using R = orvelapi::Result<const WakePipe*>;
    if (signo <= 0 || signo >= kSignals) return R::fail(orvelapi::Error{"unsupported signal " + std::to_string(signo)});
    // A second request for the same signal returns the existing pipe and keeps the first handler
    // and its repeat choice.
    if (const WakePipe* existing = g_pipes[signo].load()) return R::ok(existing);
    auto pipe = WakePipe::create();
    if (!pipe) return R::fail(*pipe.error);
    // Stored before sigaction, so a signal arriving right after installation finds its pipe.
    g_pipes[signo].store(*pipe.value);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | (repeat == SignalRepeat::DefaultAfterFirst ? SA_RESETHAND : 0);
    if (sigaction(signo, &action, nullptr) != 0) {
        return R::fail(orvelapi::Error{std::string("sigaction: ") + std::strerror(errno)});
    }
    return R::ok(*pipe.value);
}

void actAsDefault(int signo) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    struct sigaction handler {};
    if (sigaction(signo, &fallback, &handler) != 0) return;
    // Sent to this thread and not blocked in it: acted on before raise
    // returns.
    (void)raise(signo);
    (void)sigaction(signo, &handler, nullptr);
}

}  // namespace orvelcli::cmd
