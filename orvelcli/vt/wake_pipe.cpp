/*
 * Builds the wake pipe on a pair of non-blocking, close-on-exec descriptors. raise writes one
 * byte, drain reads until the pipe is empty, and wait polls the read end and then drains.
 */
#include "vt/wake_pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvelcli::cmd {

orvelapi::Result<WakePipe*> WakePipe::create() {
    int fds[2];
    if (pipe(fds) != 0) return orvelapi::Result<WakePipe*>::fail(orvelapi::Error{std::string("pipe: ") + std::strerror(errno)});
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return orvelapi::Result<WakePipe*>::ok(new WakePipe(fds[0], fds[1]));
}

WakePipe::~WakePipe() {
    close(m_read);
    close(m_write);
}

void WakePipe::raise() const {
    // errno is saved and restored because raise runs inside signal handlers; a write that fails on
    // a full pipe is ignored, since a wake is already pending.
    const int saved = errno;
    const char byte = 1;
    (void)!write(m_write, &byte, 1);
    errno = saved;
}

bool WakePipe::drain() const {
    bool any = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = read(m_read, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

void WakePipe::wait() const {
    for (;;) {
        pollfd p{m_read, POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        if (ready < 0 && errno != EINTR) return;
        // When poll reports the pipe readable but drain finds no byte, the loop keeps waiting
        // instead of returning.
        if (ready > 0 && drain()) return;
    }
}

}  // namespace orvelcli::cmd
