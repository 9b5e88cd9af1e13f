// A queue of events from the library's dispatcher thread to the program's
// threads. Posting never drops: a lost terminal-output event would corrupt
// what the user sees, and a lost "ended" state would leave the program
// waiting forever. Without a bound the queue grows; with one (the terminal
// output's, binding/output_bound.h) the poster waits until a reader has
// taken enough, which holds the library's dispatcher thread and with it only
// the delivery of further events.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvelcli::native {

// No bound: posting never waits.
struct NoBound {
    template <typename T>
    bool full(const T&) const {
        return false;
    }
    template <typename T>
    bool hasRoom(const T&) const {
        return true;
    }
    template <typename T>
    void added(const T&) {}
    template <typename T>
    bool taken(const T&) {
        return false;
    }
};

// A bound is a policy with, all called under the channel's lock:
//   full(item)     the poster of `item` must wait before queueing it;
//   hasRoom(item)  a poster that waits for `item` may go on;
//   added(item), taken(item)  its accounting; taken returns true when a
//                  waiting poster may now have room.
template <typename T, typename Bound = NoBound>
class EventChannel {
public:
    using Clock = std::chrono::steady_clock;

    void push(T item) {
        {
            std::unique_lock lock(m_mutex);
            if (m_bound.full(item)) {
                ++m_waitingPosters;
                m_room.wait(lock, [&] { return m_bound.hasRoom(item); });
                --m_waitingPosters;
            }
            m_bound.added(item);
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

    // The same without a deadline.
    template <typename Stop>
    std::optional<T> popUnless(Stop stop) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || stop(); });
        return takeLocked();
    }

    // Wakes every waiter so that it checks its stop condition again.
    void wake() {
        // Taking the mutex orders the caller's change of the condition before
        // a waiter's check of it, so that no wake-up is lost.
        { std::lock_guard lock(m_mutex); }
        m_ready.notify_all();
    }

    // Changes the bound under the lock, then lets waiting posters check
    // again.
    template <typename Change>
    void changeBound(Change change) {
        {
            std::lock_guard lock(m_mutex);
            change(m_bound);
        }
        m_room.notify_all();
    }

    // Reads the bound's state under the lock.
    template <typename Read>
    auto readBound(Read read) {
        std::lock_guard lock(m_mutex);
        return read(std::as_const(m_bound));
    }

    // How many posters wait for room.
    std::size_t waitingPosters() {
        std::lock_guard lock(m_mutex);
        return m_waitingPosters;
    }

private:
    std::optional<T> takeLocked() {
        if (m_items.empty()) return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        if (m_bound.taken(*item)) m_room.notify_all();
        return item;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<T> m_items;
    Bound m_bound;
    std::size_t m_waitingPosters = 0;
};

}  // namespace orvelcli::native
