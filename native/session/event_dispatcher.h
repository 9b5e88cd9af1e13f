// Delivers the library's events to the caller's callbacks on one thread of
// its own, in posting order across all sessions, outside every library lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "hv_commander.h"
#include "stream/vt_data_sink.h"

namespace hv {

// Which callback an event goes to; an event of any other value is taken off
// the queue and ignored.
enum class DispatchKind : int32_t {
    Reserved = 0,
    StreamState = 1,
    VtData = 2,
};

struct DispatchEvent {
    DispatchKind kind = DispatchKind::Reserved;
    int32_t a = 0;
    uint8_t payload[256] = {};
    int32_t dataLen = 0;
};

DispatchEvent makeStreamStateEvent(int32_t idx, int32_t state);
// Takes at most HV_MAX_VT_DATA bytes of data.
DispatchEvent makeVtDataEvent(int32_t idx, std::span<const uint8_t> data);

// Terminal output waits in the queue until the caller's callback takes it.
// A callback that is slower than the peer sends (or blocks) would grow the
// queue without end, so its backlog is bounded: each session's stream engine
// stops taking its peer's output while that session's queued output, or all
// sessions' together, has reached a bound (see VtDataSink::vtDataRoom). The
// backlog counts the queue memory of each terminal-output event, whatever
// its length, so that output in small pieces is bounded as well.
class EventDispatcher final : public VtDataSink {
public:
    static constexpr size_t kSessionBacklogLimit = 4 * 1024 * 1024;
    static constexpr size_t kTotalBacklogLimit = 16 * 1024 * 1024;

    // Returns nullptr when the thread cannot be started.
    static std::unique_ptr<EventDispatcher> start(hv_reservedCallback onReservedEvent,
                                                  hv_streamStateCallback onStreamState,
                                                  hv_vtDataCallback onVTData);
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Never waits for a callback and never drops an event for lack of room.
    void post(const DispatchEvent& event);
    // The stream engine's terminal output, posted as a VT data event.
    void postVtData(int32_t idx, std::span<const uint8_t> data) override;
    // How many events of session idx's output its backlog and the total
    // take before each reaches its bound.
    size_t vtDataRoom(int32_t idx) override;
    // Queue memory of the terminal output waiting for delivery: of session
    // idx, and of all sessions.
    size_t vtBacklog(int32_t idx);
    size_t totalVtBacklog();
    // After stop returns no callback runs any more; queued and later events
    // are discarded. Only the owner calls it, from one thread at a time.
    // Called on the dispatcher thread itself (a callback that ends the
    // process runs the static teardown there) it lets go of the thread
    // instead of joining it.
    void stop();
    bool isRunning() const { return m_running.load(); }
    // True inside this dispatcher's callbacks.
    bool runsOnCurrentThread() const { return m_threadId.load() == std::this_thread::get_id(); }

private:
    // What one terminal-output event counts in the backlog: its queue
    // memory, whatever its length.
    static constexpr size_t kVtDataCost = sizeof(DispatchEvent);

    EventDispatcher(hv_reservedCallback, hv_streamStateCallback, hv_vtDataCallback);
    void run();
    void deliver(const DispatchEvent& event) const;
    // Session idx's count in m_vtBacklog, none for an index out of range;
    // m_mutex held.
    size_t* sessionBacklog(int32_t idx);
    // Counts an event into (added) or out of the backlog; m_mutex held.
    void countBacklog(const DispatchEvent& event, bool added);

    hv_reservedCallback m_onReservedEvent;
    hv_streamStateCallback m_onStreamState;
    hv_vtDataCallback m_onVTData;
    std::atomic<bool> m_running{true};
    std::atomic<std::thread::id> m_threadId{};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<DispatchEvent> m_queue;  // FIFO; m_head is the oldest
    size_t m_head = 0;
    // Terminal output in the queue, per session index and in all; m_mutex.
    std::array<size_t, HV_MAX_SESSIONS> m_vtBacklog{};
    size_t m_totalVtBacklog = 0;
    std::thread m_thread;
};

}  // namespace hv
