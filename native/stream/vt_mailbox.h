// One session's terminal input and latest window size on their way from the
// caller's threads to the session's network thread. Writers change the
// contents under the mutex and then set dirty with release order; the taker
// exchanges dirty with acquire order and only then locks, so a network thread
// with nothing new never touches the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace hv {

struct WindowSize {
    int32_t cols = 0;
    int32_t rows = 0;
};

class VtMailbox {
public:
    VtMailbox() = default;
    VtMailbox(const VtMailbox&) = delete;
    VtMailbox& operator=(const VtMailbox&) = delete;

    // Appends input behind what is pending. The buffer grows to exactly the
    // length needed and never shrinks; when memory runs out this throws with
    // the mailbox unchanged. Empty input changes nothing but dirty.
    void appendInput(std::span<const uint8_t> input) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t needed = m_length + input.size();
        if (m_buffer.size() < needed) {
            m_buffer.reserve(needed);
            m_buffer.resize(needed);
        }
        if (!input.empty()) std::memcpy(m_buffer.data() + m_length, input.data(), input.size());
        m_length = needed;
        m_dirty.store(true, std::memory_order_release);
    }

    // Replaces the pending size.
    void setSize(WindowSize size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_size = size;
        m_dirty.store(true, std::memory_order_release);
    }

    // When something was written since the last take: calls
    // take(pending size, pending input) under the mutex, then drops both, and
    // answers true. The input view is valid only during the call. False,
    // without locking, when nothing was written.
    template <typename Take>
    bool take(Take&& take) {
        if (!m_dirty.exchange(false, std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        take(std::as_const(m_size), std::span<const uint8_t>(m_buffer.data(), m_length));
        m_size.reset();
        m_length = 0;
        return true;
    }

    // Drops pending input and size and clears dirty; the buffer keeps its
    // memory for the next session of the index.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_length = 0;
        m_size.reset();
        m_dirty.store(false, std::memory_order_release);
    }

    size_t length() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_length;
    }
    std::optional<WindowSize> pendingSize() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_size;
    }
    size_t capacity() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_buffer.capacity();
    }
    bool dirty() const { return m_dirty.load(std::memory_order_acquire); }

private:
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_buffer;  // pending input is m_buffer[0, m_length)
    size_t m_length = 0;
    std::optional<WindowSize> m_size;
    std::atomic<bool> m_dirty{false};
};

}  // namespace hv
