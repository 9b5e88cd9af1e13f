// A queue of events from the library's dispatcher thread to the program's
// threads. Posting never blocks and never drops: the queue grows. A lost
// terminal-output event would corrupt what the user sees, and a lost "ended"
// state would leave the program waiting forever, while a posting thread
// that blocked would stall the library's callbacks for every session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvelcli::native {

template <typename T>
class EventChannel {
public:
    using Clock = std::chrono::steady_clock;

    void push(T item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_all();
    }

    // The oldest event, or nothing when the queue is empty.
    std::optional<T> tryPop() {
        std::lock_guard lock(m_mutex);
        return takeLocked();
    }

    // Waits for the oldest event.
    T pop() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty(); });
        return *takeLocked();
    }

    // Waits for the oldest event until the deadline passes.
    std::optional<T> popUntil(Clock::time_point deadline) {
        return popUntil(deadline, [] { return false; });
    }

    // Waits for the oldest event until the deadline passes or `stop()` holds;
    // an event that is there is taken even when `stop()` holds. Whoever makes
    // `stop()` true calls wake() afterwards.
    template <typename Stop>
    std::optional<T> popUntil(Clock::time_point deadline, Stop stop) {
        std::unique_lock lock(m_mutex);
        m_ready.wait_until(lock, deadline, [&] { return !m_items.empty() || stop(); });
        return takeLocked();
    }

    // Wakes every waiter so that it checks its stop condition again.
    void wake() {
        // Taking the mutex orders the caller's change of the condition before
        // a waiter's check of it, so that no wake-up is lost.
        { std::lock_guard lock(m_mutex); }
        m_ready.notify_all();
    }

private:
    std::optional<T> takeLocked() {
        if (m_items.empty()) return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
};

}  // namespace orvelcli::native
