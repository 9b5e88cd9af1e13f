// One-command mode: wait for the session, let the remote shell settle,
// type the command and an exit line, copy the output until the session ends.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "binding/binding.h"
#include "binding/event_queues.h"
#include "vt/meet_session.h"
#include "vt/resize_unix.h"
#include "vt/terminal.h"
#include "vt/vt_console.h"

namespace orvelcli::cmd {

namespace {

constexpr auto kSettlePause = std::chrono::milliseconds(500);
constexpr auto kGreetingQuiet = std::chrono::milliseconds(200);

// The two one-shot events the state watcher raises.
class SessionEvents {
public:
    enum class Outcome { Connected, Ended, TimedOut };

    void raiseConnected() { raise(m_connected); }
    void raiseEnded() {
        raise(m_ended);
        // The copy loop waits on the output queue: let it see the end.
        native::VTDataChan().wake();
    }
    bool ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

    Outcome waitForConnection(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return m_connected || m_ended; });
        if (m_connected) return Outcome::Connected;
        if (m_ended) return Outcome::Ended;
        return Outcome::TimedOut;
    }

private:
    void raise(bool& flag) {
        {
            std::lock_guard lock(m_mutex);
            flag = true;  // raising twice changes nothing
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_ended = false;
};

void watchStates(std::int32_t idx, const std::shared_ptr<SessionEvents>& events) {
    for (;;) {
        const native::StreamState state = native::StreamStateChan().pop();
        if (state.Idx != idx) continue;
        if (state.State == HV_STREAM_CONNECTED) events->raiseConnected();
        if (state.State == HV_STREAM_DISCONNECTED) {
            events->raiseEnded();
            return;
        }
    }
}

// What typing and copying came to.
struct ExecOutcome {
    SessionEnding ending = SessionEnding::Ended;
    bool established = false;
    Status err;  // the command could not be sent
};

ExecOutcome typeAndCopy(native::Binding& lib, std::int32_t idx, const std::string& commandText) {
    const VTConsole console;
    // Held while this thread takes the session's output, and given up before
    // the session is released, when nobody takes it any more.
    const native::ClaimedOutput claim(native::VTDataChan(), idx);
    auto events = std::make_shared<SessionEvents>();
    std::thread([idx, events] { watchStates(idx, events); }).detach();

    switch (events->waitForConnection(std::chrono::steady_clock::now() + kConnectTimeout)) {
    case SessionEvents::Outcome::Connected:
        break;
    case SessionEvents::Outcome::Ended:
        return {SessionEnding::Ended, false, std::nullopt};
    case SessionEvents::Outcome::TimedOut:
        return {SessionEnding::TimedOut, false, std::nullopt};
    }

    sendWindowSize(idx);
    std::this_thread::sleep_for(kSettlePause);
    drainVTData(idx, kGreetingQuiet);

    if (auto err = lib.VirtualTerminalMessage(idx, commandText + "\r\nexit\r\n")) {
        lib.Log("[orvelcli] exec: failed to send command: " + err->message);
        return {SessionEnding::Ended, true, orvelapi::wrapError("failed to send command", *err)};
    }

    // Output the library delivered before the end is queued before the
    // ended state: once the end is seen, what is queued is the rest. After
    // a write error the output is still taken, so that the library's
    // dispatcher never waits for room, and dropped.
    auto& output = native::VTDataChan();
    bool writable = true;
    const auto show = [&](const native::VTData& event) {
        if (event.Idx == idx && writable && writeOut(STDOUT_FILENO, event.Data)) writable = false;
    };
    while (auto event = output.popUnless([&] { return events->ended(); })) show(*event);
    while (auto event = output.tryPop()) show(*event);
    return {SessionEnding::Ended, true, std::nullopt};
}

}  // namespace

void drainVTData(std::int32_t idx, std::chrono::milliseconds quiet) {
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (auto event = native::VTDataChan().popUntil(deadline)) {
        if (event->Idx == idx) deadline = std::chrono::steady_clock::now() + quiet;
    }
}

Status runExec(SessionSlot& session, const std::string& commandText) {
    ExecOutcome outcome = typeAndCopy(session.lib(), session.idx(), commandText);
    if (outcome.err) return outcome.err;
    return finishSession(session, outcome.ending, outcome.established);
}

}  // namespace orvelcli::cmd
