#include "session/event_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "base/little_endian.h"

namespace hv {


DispatchEvent makeStreamStateEvent(int32_t idx, int32_t state) {
    DispatchEvent event;
    event.kind = DispatchKind::StreamState;
    event.a = HV_MSG_STREAM_STATE;
    storeLe32(event.payload, static_cast<uint32_t>(idx));
    storeLe32(event.payload + 4, static_cast<uint32_t>(state));
    return event;
}

DispatchEvent makeVtDataEvent(int32_t idx, std::span<const uint8_t> data) {
    DispatchEvent event;
    event.kind = DispatchKind::VtData;
    event.a = idx;
    const size_t len = std::min(data.size(), static_cast<size_t>(HV_MAX_VT_DATA));
    if (len > 0) std::memcpy(event.payload, data.data(), len);
    event.dataLen = static_cast<int32_t>(len);
    return event;
}

EventDispatcher::EventDispatcher(hv_reservedCallback onReservedEvent,
                                 hv_streamStateCallback onStreamState,
                                 hv_vtDataCallback onVTData)
    : m_onReservedEvent(onReservedEvent), m_onStreamState(onStreamState), m_onVTData(onVTData) {}

std::unique_ptr<EventDispatcher> EventDispatcher::start(hv_reservedCallback onReservedEvent,
                                                        hv_streamStateCallback onStreamState,
                                                        hv_vtDataCallback onVTData) {
    std::unique_ptr<EventDispatcher> dispatcher(
        new (std::nothrow) EventDispatcher(onReservedEvent, onStreamState, onVTData));
    if (!dispatcher) return nullptr;
    try {
        dispatcher->m_thread = std::thread(&EventDispatcher::run, dispatcher.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return dispatcher;
}

EventDispatcher::~EventDispatcher() { stop(); }

void EventDispatcher::post(const DispatchEvent& event) {
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // Reuse the space that delivered events left at the front before
            // the array grows.
            if (m_head > 0 && m_queue.size() == m_queue.capacity()) {
                m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(m_head));
                m_head = 0;
            }
            wasEmpty = m_head == m_queue.size();
            m_queue.push_back(event);
            countBacklog(event, true);
        } catch (const std::bad_alloc&) {
            return;  // out of memory: the event is dropped rather than trapping
        }
    }
    // The dispatcher waits only on an empty queue: an event behind others
    // finds it awake, or woken already. It is woken after the lock is let
    // go, so that it does not wake only to wait for the lock.
    if (wasEmpty) m_wake.notify_one();
}

void EventDispatcher::postVtData(int32_t idx, std::span<const uint8_t> data) {
    post(makeVtDataEvent(idx, data));
}

size_t* EventDispatcher::sessionBacklog(int32_t idx) {
    return idx >= 0 && idx < HV_MAX_SESSIONS ? &m_vtBacklog[static_cast<size_t>(idx)] : nullptr;
}

size_t EventDispatcher::vtDataRoom(int32_t idx) {
    // Events that still start below the bound: the last may end past it.
    auto eventsBelow = [](size_t backlog, size_t limit) {
        return backlog < limit ? (limit - backlog + kVtDataCost - 1) / kVtDataCost : 0;
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t room = eventsBelow(m_totalVtBacklog, kTotalBacklogLimit);
    if (const size_t* session = sessionBacklog(idx)) room = std::min(room, eventsBelow(*session, kSessionBacklogLimit));
    return room;
}

size_t EventDispatcher::vtBacklog(int32_t idx) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t* session = sessionBacklog(idx);
    return session == nullptr ? 0 : *session;
}

size_t EventDispatcher::totalVtBacklog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totalVtBacklog;
}

void EventDispatcher::countBacklog(const DispatchEvent& event, bool added) {
    if (event.kind != DispatchKind::VtData) return;
    size_t* session = sessionBacklog(event.a);
    if (added) {
        m_totalVtBacklog += kVtDataCost;
        if (session != nullptr) *session += kVtDataCost;
    } else {
        m_totalVtBacklog -= kVtDataCost;
        if (session != nullptr) *session -= kVtDataCost;
    }
}

void EventDispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.store(false);
        m_wake.notify_all();
    }
    if (!m_thread.joinable()) return;
    if (runsOnCurrentThread()) {
        // exit() inside a callback: the process ends on this thread and never
        // returns into run(), so the thread can be let go.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void EventDispatcher::run() {
    m_threadId.store(std::this_thread::get_id());
    while (m_running.load()) {
        DispatchEvent event;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (m_head == m_queue.size()) {
                if (!m_running.load()) return;
                m_wake.wait(lock);
            }
            event = m_queue[m_head++];
            countBacklog(event, false);
            if (m_head == m_queue.size()) {
                m_queue.clear();
                m_head = 0;
            }
        }
        if (!m_running.load()) return;
        deliver(event);
    }
}

void EventDispatcher::deliver(const DispatchEvent& event) const {
    switch (event.kind) {
    case DispatchKind::Reserved:
        if (m_onReservedEvent) m_onReservedEvent(event.a, static_cast<int32_t>(loadLe32(event.payload)));
        break;
    case DispatchKind::StreamState:
        if (m_onStreamState)
            m_onStreamState(event.a, static_cast<int32_t>(loadLe32(event.payload)), static_cast<int32_t>(loadLe32(event.payload + 4)));
        break;
    case DispatchKind::VtData:
        if (m_onVTData && event.dataLen > 0 && event.dataLen <= HV_MAX_VT_DATA)
            m_onVTData(event.a, event.payload, event.dataLen);
        break;
    default:
        break;  // unknown kinds are taken off the queue and ignored
    }
}

}  // namespace hv
