/*
 * Creates and uses the wake-up descriptor: one eventfd on Linux, where the read and write ends are
 * the same descriptor, and a pipe elsewhere. Both ends are non-blocking and close-on-exec, so
 * signal never blocks and drain returns once nothing is left. release closes a shared descriptor
 * only once.
 */
#include "net/wake_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include "base/log.h"

namespace hv {

#ifdef __linux__

std::optional<WakeSignal> WakeSignal::create() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        logMessage("Could not create the wake-up descriptor: %s", std::strerror(errno));
        return std::nullopt;
    }
    return WakeSignal(fd, fd);
}

void WakeSignal::signal() const noexcept {
    const uint64_t one = 1;
    // A full counter (never reached) or an interrupted write still leaves
    // the descriptor readable or is repeated.
    while (::write(m_write, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeSignal::drain() const noexcept {
    uint64_t count = 0;
    // One read returns the eventfd counter and sets it back to zero, however many signals were
    // added. EAGAIN on an already empty counter ends the loop.
    while (::read(m_read, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

#else

std::optional<WakeSignal> WakeSignal::create() {
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        logMessage("Could not create the wake-up descriptor: %s", std::strerror(errno));
        return std::nullopt;
    }
    // made owns both pipe ends from here on, so the return after a failed fcntl closes them.
    WakeSignal made(ends[0], ends[1]);
    for (const int fd : ends) {
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            logMessage("Could not configure the wake-up descriptor: %s", std::strerror(errno));
            return std::nullopt;
        }
    }
    return made;
}

void WakeSignal::signal() const noexcept {
    const uint8_t one = 1;
    // A full pipe is readable already: the signal is not lost.
    while (::write(m_write, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeSignal::drain() const noexcept {
    uint8_t chunk[64];
    for (;;) {
        const ssize_t n = ::read(m_read, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The draining ends on a short read, on an empty pipe (EAGAIN gives -1) or on a closed
        // write end (0). Only a full 64-byte chunk asks for another read.
        if (n < static_cast<ssize_t>(sizeof chunk)) return;
    }
}

#endif

WakeSignal::~WakeSignal() { release(); }

// The source is left at -1 on both ends, so its destructor closes nothing.
WakeSignal::WakeSignal(WakeSignal&& other) noexcept
    : m_read(std::exchange(other.m_read, -1)), m_write(std::exchange(other.m_write, -1)) {}

WakeSignal& WakeSignal::operator=(WakeSignal&& other) noexcept {
    if (this != &other) {
        release();
        m_read = std::exchange(other.m_read, -1);
        m_write = std::exchange(other.m_write, -1);
    }
    return *this;
}

void WakeSignal::release() noexcept {
    // A failed close releases the descriptor all the same: never again.
    if (m_write != -1 && m_write != m_read) ::close(m_write);
    if (m_read != -1) ::close(m_read);
    m_read = -1;
    m_write = -1;
}

}  // namespace hv
