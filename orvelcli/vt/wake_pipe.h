// A pipe that one thread (or a signal handler) writes a byte into to wake
// another that polls its read end. Both ends are non-blocking: raising never
// blocks, and a raise that finds the pipe full is merged with the pending ones.
#pragma once

#include "orvelapi/error.h"

namespace orvelcli::cmd {

class WakePipe {
public:
    static orvelapi::Result<WakePipe*> create();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Async-signal-safe.
    void raise() const;
    // The end to poll for reading.
    int fd() const { return m_read; }
    // Takes every pending byte; true when there was one.
    bool drain() const;
    // Waits until raised, then takes every pending byte.
    void wait() const;

private:
    WakePipe(int readEnd, int writeEnd) : m_read(readEnd), m_write(writeEnd) {}
    int m_read;
    int m_write;
};

}  // namespace orvelcli::cmd
