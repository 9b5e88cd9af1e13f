// What the remote shell received as input, watched from this side: the
// remote writes it into a FIFO of this machine (the agent's shell runs here),
// and a thread of this process reads it as it comes, noting the longest time
// between two reads. The input is seen where it arrives, whatever path the
// agent's output takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "test_socket.h"

namespace bench {

class RemoteInputWatch {
public:
    // Reads until expected bytes came. Throws std::runtime_error when the
    // FIFO cannot be made.
    explicit RemoteInputWatch(size_t expected);
    ~RemoteInputWatch();
    RemoteInputWatch(const RemoteInputWatch&) = delete;
    RemoteInputWatch& operator=(const RemoteInputWatch&) = delete;

    // Where the remote writes what it received.
    const std::string& path() const { return m_path; }
    // Waits until at least size bytes came.
    bool waitForBytes(size_t size, std::chrono::milliseconds timeout);
    std::string received();
    // The longest time between two reads, from the first read on.
    std::chrono::steady_clock::duration longestGap();

private:
    void run();

    const size_t m_expected;
    hvtest::TempDir m_dir;
    std::string m_path;
    hvtest::OwnedFd m_read;
    // Held open so that the reader never sees the end of the FIFO: a remote
    // that opens and closes it does not end the watch.
    hvtest::OwnedFd m_write;
    hvtest::WakePipe m_stop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_received;
    std::chrono::steady_clock::duration m_longestGap{};
    std::thread m_thread;
};

}  // namespace bench
