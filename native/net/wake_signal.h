// A descriptor that other threads make readable to end a thread's wait
// early: an eventfd on Linux, a pipe elsewhere. The waiting thread watches
// descriptor() for reading and drains it once the wait has ended; signals
// that come meanwhile leave it readable, so none is lost. Owns its
// descriptors; moved, never copied.
#pragma once

#include <optional>

namespace hv {

class WakeSignal {
public:
    // Nothing, after a log line, when the descriptor cannot be made.
    static std::optional<WakeSignal> create();
    ~WakeSignal();
    WakeSignal(WakeSignal&& other) noexcept;
    WakeSignal& operator=(WakeSignal&& other) noexcept;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Any thread: the descriptor becomes readable. Never blocks; signals
    // that are not drained yet add up to one.
    void signal() const noexcept;
    // The waiting thread: reads every signal given so far.
    void drain() const noexcept;
    // The end to watch for reading.
    int descriptor() const { return m_read; }

private:
    WakeSignal(int readEnd, int writeEnd) : m_read(readEnd), m_write(writeEnd) {}
    void release() noexcept;

    int m_read = -1;
    int m_write = -1;  // the same descriptor as m_read for an eventfd
};

}  // namespace hv
