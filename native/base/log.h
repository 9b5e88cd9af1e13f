// The library's log: one time-stamped line per event, unbuffered, to the log
// file and, while echo is on, to standard output. logMutex is the innermost
// lock of the library: no other lock is taken while it is held.
#pragma once

#include <string>
#include <string_view>

namespace hv {

void openLog();
void closeLog();
void setLogEcho(bool on);
// One line; a message longer than 4,096 bytes is cut there and marked.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a log line may say of a text the caller handed in (a certificate,
// say): its length and its first few characters, never the whole of it.
std::string logExcerpt(std::string_view text);

}  // namespace hv
