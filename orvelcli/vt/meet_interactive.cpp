// Interactive mode: keystrokes go to the agent byte for byte, its output is
// written unchanged, window changes are passed on, until the session ends or
// a signal ends the mode. The user's terminal is restored on every way out,
// and before the process stops.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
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
    // Set by the state watcher before it raises stateChanged.
    std::atomic<bool> established{false};
    std::atomic<bool> ended{false};
    std::unique_ptr<WakePipe> stateChanged;

    // Set once the session has ended: the pump writes what is still queued
    // and raises drained when the queue is empty.
    std::atomic<bool> finishing{false};
    std::unique_ptr<WakePipe> drained;

    // The pump writes under this lock and only while `stopped` is false, so
    // that once the command thread has set `stopped` under it no output
    // follows the reset sequence; holding it also keeps the pump from
    // writing while the terminal is the user's (stopped process).
    std::mutex writing;
    bool stopped = false;
};

// The signals the mode answers, each delivered into a pipe of its own.
struct ModeSignals {
    const WakePipe* interrupt = nullptr;  // SIGINT
    std::array<int, 3> terminating{SIGTERM, SIGHUP, SIGQUIT};
    std::array<const WakePipe*, 3> terminatingPipes{};
    const WakePipe* suspend = nullptr;  // SIGTSTP
    const WakePipe* resume = nullptr;   // SIGCONT
};

orvelapi::Result<ModeSignals> watchSignals() {
    using R = orvelapi::Result<ModeSignals>;
    ModeSignals signals;
    auto watch = [](int signo, SignalRepeat repeat, const WakePipe*& pipe) -> Status {
        auto notified = notifySignal(signo, repeat);
        if (!notified) return notified.error;
        pipe = *notified.value;
        return std::nullopt;
    };
    if (auto err = watch(SIGINT, SignalRepeat::Notify, signals.interrupt)) return R::fail(*err);
    for (std::size_t i = 0; i < signals.terminating.size(); ++i) {
        if (auto err = watch(signals.terminating[i], SignalRepeat::DefaultAfterFirst, signals.terminatingPipes[i])) {
            return R::fail(*err);
        }
    }
    if (auto err = watch(SIGTSTP, SignalRepeat::Notify, signals.suspend)) return R::fail(*err);
    if (auto err = watch(SIGCONT, SignalRepeat::Notify, signals.resume)) return R::fail(*err);
    return R::ok(signals);
}

void outputPump(std::int32_t idx, std::shared_ptr<Shared> shared) {
    auto& output = native::VTDataChan();
    bool writable = true;  // until a write error: then the output is dropped
    while (auto event = output.popUnless([&] { return shared->finishing.load(); })) {
        if (event->Idx != idx) continue;
        std::lock_guard lock(shared->writing);
        if (shared->stopped || !writable) continue;
        if (writeOut(STDOUT_FILENO, event->Data)) writable = false;
    }
    // Everything the session delivered before its end has been written.
    shared->drained->raise();
    // Nothing of the session comes after its end; whatever else comes is
    // taken and dropped, so that the library's dispatcher never waits for it.
    for (;;) (void)output.pop();
}

void stateWatcher(std::int32_t idx, std::shared_ptr<Shared> shared) {
    for (;;) {
        const native::StreamState state = native::StreamStateChan().pop();
        if (state.Idx != idx) continue;
        if (state.State == HV_STREAM_CONNECTED) {
            shared->established.store(true);
            shared->stateChanged->raise();
        } else if (state.State == HV_STREAM_DISCONNECTED) {
            shared->ended.store(true);
            shared->stateChanged->raise();
            return;
        }
    }
}

// How a wait of the command thread came out.
struct Woken {
    enum Kind { Goal, Deadline, Interrupt, Terminate } kind = Goal;
    int signo = 0;  // for Terminate
};

// The terminal and the pump as the command thread handles stop and continue
// signals.
class TerminalControl {
public:
    TerminalControl(RawTerminal& raw, Shared& shared) : m_raw(raw), m_shared(shared) {}
    ~TerminalControl() { stopAndRestore(); }
    TerminalControl(const TerminalControl&) = delete;
    TerminalControl& operator=(const TerminalControl&) = delete;

    // The user's terminal back, then the process stops as the signal asks;
    // raw again once it is continued.
    void suspend() {
        std::lock_guard lock(m_shared.writing);
        m_raw.restore();
        actAsDefault(SIGTSTP);
        m_raw.reapply();
    }
    // Continued after a stop that was not ours to handle (SIGSTOP), or after
    // ours: raw mode may have been changed meanwhile.
    void resume() {
        std::lock_guard lock(m_shared.writing);
        m_raw.reapply();
    }
    // The pump writes nothing more, then the terminal is the user's. Also
    // when the mode is left by an exception.
    void stopAndRestore() {
        {
            std::lock_guard lock(m_shared.writing);
            m_shared.stopped = true;
        }
        m_raw.restore();
    }

private:
    RawTerminal& m_raw;
    Shared& m_shared;
};

// Waits until `goal` is raised, the deadline passes or a signal ends the
// mode; handles stop and continue signals meanwhile.
Woken waitFor(const WakePipe& goal, std::optional<std::chrono::steady_clock::time_point> deadline,
              const ModeSignals& signals, TerminalControl& terminal) {
    enum Slot : std::size_t { kGoal, kInterrupt, kSuspend, kResume, kTerminating };
    constexpr std::size_t kSlots = kTerminating + 3;
    for (;;) {
        std::array<pollfd, kSlots> fds{};
        fds[kGoal] = {goal.fd(), POLLIN, 0};
        fds[kInterrupt] = {signals.interrupt->fd(), POLLIN, 0};
        fds[kSuspend] = {signals.suspend->fd(), POLLIN, 0};
        fds[kResume] = {signals.resume->fd(), POLLIN, 0};
        for (std::size_t i = 0; i < signals.terminatingPipes.size(); ++i) {
            fds[kTerminating + i] = {signals.terminatingPipes[i]->fd(), POLLIN, 0};
        }
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {Woken::Deadline};
            timeoutMs = static_cast<int>(left.count());
        }
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) return {Woken::Interrupt};  // cannot wait: end as an interrupt would
        if (ready <= 0) continue;
        for (std::size_t i = 0; i < signals.terminatingPipes.size(); ++i) {
            if (signals.terminatingPipes[i]->drain()) return {Woken::Terminate, signals.terminating[i]};
        }
        if (signals.interrupt->drain()) return {Woken::Interrupt};
        if (signals.suspend->drain()) terminal.suspend();
        if (signals.resume->drain()) terminal.resume();
        if (goal.drain()) return {Woken::Goal};
    }
}

// How the mode ended, before the session is released.
struct ModeEnd {
    SessionEnding ending = SessionEnding::Ended;
    bool established = false;
    int terminatingSignal = 0;  // not 0: the process ends with 128 + it
};

// Waits for the session's end (and then for its output to be written), the
// connection timeout, an interrupt or a terminating signal.
ModeEnd waitForEnd(Shared& shared, const ModeSignals& signals, TerminalControl& terminal) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    const auto byInterruptOrSignal = [&](const Woken& woken) {
        return ModeEnd{SessionEnding::Interrupted, shared.established.load(),
                       woken.kind == Woken::Terminate ? woken.signo : 0};
    };
    for (;;) {
        if (shared.ended.load()) break;
        const bool established = shared.established.load();
        const Woken woken = waitFor(*shared.stateChanged, established ? std::nullopt : std::optional(deadline),
                                    signals, terminal);
        if (woken.kind == Woken::Deadline && !shared.established.load()) {
            return {SessionEnding::TimedOut, false, 0};
        }
        if (woken.kind == Woken::Interrupt || woken.kind == Woken::Terminate) return byInterruptOrSignal(woken);
    }
    // The session's output is queued before its end: let the pump write
    // the rest before the reset sequence.
    shared.finishing.store(true);
    native::VTDataChan().wake();
    const Woken woken = waitFor(*shared.drained, std::nullopt, signals, terminal);
    if (woken.kind == Woken::Interrupt || woken.kind == Woken::Terminate) return byInterruptOrSignal(woken);
    return {SessionEnding::Ended, shared.established.load(), 0};
}

// Everything with the user's terminal; restored when it returns.
orvelapi::Result<ModeEnd> runTerminal(std::int32_t idx) {
    using R = orvelapi::Result<ModeEnd>;
    const VTConsole console;

    // Before raw mode, so that none of these signals can end the process
    // with the terminal raw; one that comes before the wait is seen there.
    auto signals = watchSignals();
    if (!signals) return R::fail(*signals.error);
    auto shared = std::make_shared<Shared>();
    for (auto* pipe : {&shared->stateChanged, &shared->drained}) {
        auto created = WakePipe::create();
        if (!created) return R::fail(*created.error);
        pipe->reset(*created.value);
    }

    auto raw = RawTerminal::enter();
    if (!raw) return R::fail(orvelapi::wrapError("failed to set raw terminal mode", *raw.error));
    TerminalControl terminal(**raw.value, *shared);

    // Raw mode no longer turns a line feed into a new line.
    (void)writeOut(STDOUT_FILENO, "\r\n");
    sendWindowSize(idx);

    // Given up only when the mode is done; the pump takes the session's
    // output until the process ends.
    const native::ClaimedOutput claim(native::VTDataChan(), idx);
    std::thread(readStdin, idx).detach();
    std::thread(outputPump, idx, shared).detach();
    watchTerminalResize(idx);
    std::thread(stateWatcher, idx, shared).detach();

    const ModeEnd end = waitForEnd(*shared, *signals.value, terminal);
    terminal.stopAndRestore();
    return R::ok(end);
}

// Ends the process as the signal asked, with the conventional status.
[[noreturn]] void endForSignal(int signo) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(128 + signo);
}

}  // namespace

Status runInteractive(SessionSlot& session) {
    auto end = runTerminal(session.idx());
    if (!end) return end.error;
    const ModeEnd& how = *end.value;
    Status status = finishSession(session, how.ending, how.established);
    if (how.terminatingSignal != 0) endForSignal(how.terminatingSignal);
    return status;
}

}  // namespace orvelcli::cmd
