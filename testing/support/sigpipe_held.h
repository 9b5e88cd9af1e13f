// Test support: a child that stops reading its input must not take the test
// down with SIGPIPE. While an object of this class lives, the signal is held
// back on the calling thread; one that writes raised meanwhile is dropped
// when it goes.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace hvtest {

class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeHeld() {
        sigset_t pending;
        if (!sigismember(&m_previous, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{0, 0};
            sigtimedwait(&m_pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
};

}  // namespace hvtest
