// Test support: a thread that does a step of work at each due time and
// sleeps until the next, until its owner is destroyed; for the peers that
// send on a schedule (the stranger flood, strays). Each step gets the time it
// was due and answers the next due time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace hvtest {

class PacedThread {
public:
    using Clock = std::chrono::steady_clock;
    using Step = std::function<Clock::time_point(Clock::time_point due)>;

    // The first step is due at once.
    explicit PacedThread(Step step) : m_thread([this, step = std::move(step)] { run(step); }) {}
    // Stops the thread before the step's data goes: make it the owner's last
    // member.
    ~PacedThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }
    PacedThread(const PacedThread&) = delete;
    PacedThread& operator=(const PacedThread&) = delete;

private:
    void run(const Step& step) {
        Clock::time_point due = Clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopped.wait_until(lock, due, [&] { return m_stop; })) {
            lock.unlock();
            due = step(due);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_thread;  // last: it starts once the rest is built
};

}  // namespace hvtest
