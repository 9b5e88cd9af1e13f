/*
 * Collects what arrives through a FIFO in a private temporary directory, on a thread of its own.
 * The constructor makes the FIFO, opens both ends without blocking, and starts run. run appends
 * each read to m_received under m_mutex, notes the longest gap between reads, and signals
 * m_changed, which waitForBytes waits on.
 */
#include "remote_input_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

hvtest::OwnedFd openOrThrow(const std::string& path, int flags) {
    hvtest::OwnedFd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    return fd;
}

}  // namespace

RemoteInputWatch::RemoteInputWatch(size_t expected) : m_expected(expected), m_path(m_dir.file("input")) {
    if (mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(strerror(errno)));
    // The read end first: opening the write end without blocking needs it.
    m_read = openOrThrow(m_path, O_RDONLY | O_NONBLOCK);
    m_write = openOrThrow(m_path, O_WRONLY | O_NONBLOCK);
    m_received.reserve(expected);
    // The thread starts only after both ends are open, since run reads m_read from its first step.
    m_thread = std::thread([this] { run(); });
}

RemoteInputWatch::~RemoteInputWatch() {
    // The wake comes before the join: run leaves its loop only when waitReadable returns false or
    // enough bytes have come.
    m_stop.wake();
    m_thread.join();
}

void RemoteInputWatch::run() {
    std::vector<char> buffer(65536);
    std::optional<std::chrono::steady_clock::time_point> last;
    while (m_stop.waitReadable(m_read.get())) {
        const ssize_t n = read(m_read.get(), buffer.data(), buffer.size());
        // The read end does not block, so a read that finds nothing, or fails, just goes back to
        // waiting.
        if (n <= 0) continue;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (last) m_longestGap = std::max(m_longestGap, now - *last);
        last = now;
        m_received.append(buffer.data(), static_cast<size_t>(n));
        m_changed.notify_all();
        // Once the expected count is reached, nothing more is read; any later bytes stay in the
        // FIFO.
        if (m_received.size() >= m_expected) return;
    }
}

bool RemoteInputWatch::waitForBytes(size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= size; });
}

std::string RemoteInputWatch::received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::chrono::steady_clock::duration RemoteInputWatch::longestGap() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_longestGap;
}

}  // namespace bench
