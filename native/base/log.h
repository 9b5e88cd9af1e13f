// The library's log: one time-stamped line per event, unbuffered, to the log
// file and, while echo is on, to standard output. logMutex is the innermost
// lock of the library: no other lock is taken while it is held.
#pragma once

namespace hv {

void openLog();
void closeLog();
void setLogEcho(bool on);
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hv
