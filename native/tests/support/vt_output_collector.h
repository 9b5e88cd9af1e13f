// Test support: a real EventDispatcher whose callbacks collect terminal
// output and stream states per session index.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "session/event_dispatcher.h"

namespace hvtest {

class VtOutputCollector {
public:
    VtOutputCollector() { clear(); }
    // The dispatcher's thread is joined before the collected data goes.
    ~VtOutputCollector() { m_dispatcher.reset(); }

    hv::EventDispatcher* dispatcher() { return m_dispatcher.get(); }

    std::vector<uint8_t> output(int32_t idx) {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().output[idx];
    }
    std::vector<int32_t> eventLengths(int32_t idx) {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().eventLengths[idx];
    }
    size_t outputSize(int32_t idx) {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().output[idx].size();
    }
    // Forgets what was collected, between the cases of a table.
    void clear() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().output.clear();
        state().eventLengths.clear();
    }
    // Waits until idx has at least n bytes of output; false after timeout.
    bool waitForOutput(int32_t idx, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(state().mutex);
        return state().changed.wait_for(lock, timeout, [&] { return state().output[idx].size() >= n; });
    }
    // Waits while the dispatcher's backlog of idx's output is full, so that
    // the receiving engine can take its peer's output again; false after
    // timeout. A test on the manual clock calls it before moving the time on:
    // otherwise, with the dispatcher's thread starved on a loaded machine,
    // the time would run on while the receiver refuses everything, and its
    // peer, hearing nothing, would end the session.
    bool waitForRoom(int32_t idx, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(state().mutex);
        // The dispatcher counts an event out of its backlog before the
        // callback that notifies: no wake-up is lost.
        return state().changed.wait_for(lock, timeout, [&] { return m_dispatcher->vtDataRoom(idx) > 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<int32_t, std::vector<uint8_t>> output;
        std::map<int32_t, std::vector<int32_t>> eventLengths;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void onReserved(int32_t, int32_t) {}
    static void onStreamState(int32_t, int32_t, int32_t) {}
    static void onVtData(int32_t idx, const uint8_t* data, int32_t len) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().output[idx].insert(state().output[idx].end(), data, data + len);
        state().eventLengths[idx].push_back(len);
        state().changed.notify_all();
    }

    std::unique_ptr<hv::EventDispatcher> m_dispatcher =
        hv::EventDispatcher::start(&onReserved, &onStreamState, &onVtData);
};

}  // namespace hvtest
