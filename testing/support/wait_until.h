// Test support: waits on a condition rather than for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace hvtest {

// Polls until the condition holds (true) or the timeout passes (false).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace hvtest
