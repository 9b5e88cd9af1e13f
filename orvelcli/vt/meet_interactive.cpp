// Interactive mode: keystrokes go to the agent byte for byte, its output is
// written unchanged, window changes are passed on, until the session ends or
// the process is interrupted.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "binding/binding.h"
#include "binding/event_queues.h"
#include "vt/meet_session.h"
#include "vt/resize_unix.h"
#include "vt/signal_pipe.h"
#include "vt/stdin_unix.h"
#include "vt/terminal.h"
#include "vt/vt_console.h"
#include "vt/wake_pipe.h"

namespace orvelcli::cmd {

namespace {

// What the mode shares with its tasks, which are never joined: it lives as
// long as the last of them.
struct Shared {
    std::atomic<bool> stop{false};
    std::unique_ptr<WakePipe> done;
};

void outputPump(std::int32_t idx, std::shared_ptr<Shared> shared) {
    for (;;) {
        const native::VTData event = native::VTDataChan().pop();
        if (event.Idx != idx || shared->stop.load()) continue;
        writeOut(STDOUT_FILENO, event.Data);
    }
}

void stateWatcher(std::int32_t idx, std::shared_ptr<Shared> shared) {
    for (;;) {
        const native::StreamState state = native::StreamStateChan().pop();
        if (state.Idx == idx && state.State == HV_STREAM_DISCONNECTED) {
            shared->done->raise();
            return;
        }
    }
}

// Waits for the session's end or an interrupt, whichever comes first.
void waitForEnd(const WakePipe& done, const WakePipe* interrupt) {
    for (;;) {
        pollfd fds[2] = {{done.fd(), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if (done.drain()) return;
        if (interrupt && interrupt->drain()) return;
    }
}

}  // namespace

Status runInteractive(std::int32_t idx) {
    native::Binding& lib = native::binding();
    const VTConsole console;

    auto saved = makeRaw(STDIN_FILENO);
    if (!saved) return orvelapi::wrapError("failed to set raw terminal mode", *saved.error);
    struct RestoreTerminal {
        termios saved;
        ~RestoreTerminal() { restoreTerminal(STDIN_FILENO, saved); }
    } restoreTerminalOnReturn{*saved.value};

    // Raw mode no longer turns a line feed into a new line.
    writeOut(STDOUT_FILENO, "\r\n");
    if (const auto size = windowSize(STDOUT_FILENO); size && size->cols > 0 && size->rows > 0) {
        (void)lib.VirtualTerminalResize(idx, size->cols, size->rows);
    }

    auto shared = std::make_shared<Shared>();
    auto done = WakePipe::create();
    if (!done) return *done.error;
    shared->done.reset(*done.value);

    std::thread(readStdin, idx).detach();
    std::thread(outputPump, idx, shared).detach();
    watchTerminalResize(idx);
    std::thread(stateWatcher, idx, shared).detach();

    // From here an interrupt ends the mode rather than the process.
    auto interrupt = notifySignal(SIGINT);
    waitForEnd(*shared->done, interrupt ? *interrupt.value : nullptr);

    shared->stop.store(true);
    writeOut(STDOUT_FILENO, kTerminalResetSequence);
    return std::nullopt;
}

}  // namespace orvelcli::cmd
