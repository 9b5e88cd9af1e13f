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
#include "vt/terminal.h"
#include "vt/vt_console.h"

namespace orvelcli::cmd {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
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

}  // namespace

void drainVTData(std::int32_t idx, std::chrono::milliseconds quiet) {
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (auto event = native::VTDataChan().popUntil(deadline)) {
        if (event->Idx == idx) deadline = std::chrono::steady_clock::now() + quiet;
    }
}

Status runExec(std::int32_t idx, const std::string& commandText) {
    native::Binding& lib = native::binding();
    const VTConsole console;

    auto events = std::make_shared<SessionEvents>();
    std::thread([idx, events] { watchStates(idx, events); }).detach();

    switch (events->waitForConnection(std::chrono::steady_clock::now() + kConnectTimeout)) {
    case SessionEvents::Outcome::Connected:
        break;
    case SessionEvents::Outcome::Ended:
        lib.Log("[orvelcli] exec: connection failed (disconnected before connected)");
        return Error{"connection failed"};
    case SessionEvents::Outcome::TimedOut:
        lib.Log("[orvelcli] exec: connection timeout (30s)");
        return Error{"connection timeout"};
    }

    if (const auto size = windowSize(STDOUT_FILENO); size && size->cols > 0 && size->rows > 0) {
        (void)lib.VirtualTerminalResize(idx, size->cols, size->rows);
    }
    std::this_thread::sleep_for(kSettlePause);
    drainVTData(idx, kGreetingQuiet);

    if (auto err = lib.VirtualTerminalMessage(idx, commandText + "\r\nexit\r\n")) {
        lib.Log("[orvelcli] exec: failed to send command: " + err->message);
        return orvelapi::wrapError("failed to send command", *err);
    }

    // Output the library delivered before the end is queued before the
    // ended state: once the end is seen, what is queued is the rest.
    auto& output = native::VTDataChan();
    for (;;) {
        auto event = output.popUntil(std::chrono::steady_clock::now() + std::chrono::hours(1),
                                     [&] { return events->ended(); });
        if (event) {
            if (event->Idx == idx) writeOut(STDOUT_FILENO, event->Data);
        } else if (events->ended()) {
            break;
        }
    }
    while (auto event = output.tryPop()) {
        if (event->Idx == idx) writeOut(STDOUT_FILENO, event->Data);
    }
    return std::nullopt;
}

}  // namespace orvelcli::cmd
