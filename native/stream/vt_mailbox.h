// One session's terminal input and latest window size on their way from the
// caller's threads to the session's network thread. Writers change the
// contents under the mutex and then set dirty with release order; the stream
// engine takes dirty with an acquiring exchange and only then locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace hv {

struct WindowSize {
    int32_t cols = 0;
    int32_t rows = 0;
};

struct VtMailbox {
    std::mutex mutex;
    std::vector<uint8_t> buffer;  // pending input is buffer[0, length)
    size_t length = 0;
    std::optional<WindowSize> size;
    std::atomic<bool> dirty{false};
};

}  // namespace hv
