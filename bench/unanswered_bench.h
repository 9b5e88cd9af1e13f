// What a session of the library sends to a peer that acknowledges nothing:
// the fake agent is killed with input pending, and a probe responder takes
// its port (it answers pings and pongs, as anything that speaks the probe
// format does, and ignores DTLS), so that the path stays live by its echoes
// while no record comes back. Counted: the DTLS datagrams that reach the
// responder in the first and the last 10 s of a minute, and whether and how
// the session ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct UnansweredOptions {
    size_t inputBytes = 1u << 20;
    std::chrono::seconds watch{60};
    int rateMbps = 100;  // the pacer's maximum, both kinds of path
};

struct UnansweredFigures {
    bool measured = false;
    std::string note;  // why not measured, or what else happened
    uint64_t firstDtls = 0;  // DTLS datagrams in the first 10 s
    uint64_t lastDtls = 0;   // and in the last 10 s of the watch
    uint64_t totalDtls = 0;
    uint64_t pings = 0;         // the library's pings to the responder
    double cpuSeconds = 0;      // the process (library and responder) during the watch
    double endedAfterS = -1;    // below 0: still open at the end of the watch
    std::string closeReason;    // when it ended by itself
    bool libraryLoaded = false;
};

UnansweredFigures runUnanswered(const UnansweredOptions& options);
void printUnanswered(const UnansweredFigures& figures, const UnansweredOptions& options);

}  // namespace bench
