// Test support: socket basics for the servers and clients that tests run in
// their own process: a descriptor owned by one object, a pipe that wakes a
// thread waiting in poll, and the IPv4 loopback address of a port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace hvtest {

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A pipe by which other threads wake a thread that waits in poll on its read
// end. Both ends are non-blocking and closed in child processes.
class WakePipe {
public:
    // Throws std::runtime_error when the pipe cannot be made.
    WakePipe() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        m_read = OwnedFd(ends[0]);
        m_write = OwnedFd(ends[1]);
        for (int fd : ends) {
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    int readEnd() const { return m_read.get(); }
    void wake() const {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = write(m_write.get(), &byte, 1);
    }
    // Blocks until fd can be read or the pipe is woken; false once it was
    // woken (the waiting thread is to stop) or poll failed for good.
    bool waitReadable(int fd) const {
        for (;;) {
            pollfd fds[2] = {{m_read.get(), POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[0].revents != 0) return false;
            if (fds[1].revents != 0) return true;
        }
    }
    // Reads away the wake-ups that came.
    void drain() const {
        char bytes[64];
        while (read(m_read.get(), bytes, sizeof bytes) > 0) {
        }
    }

private:
    OwnedFd m_read;
    OwnedFd m_write;
};

inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace hvtest
