// How long a session of the library stalls when its direct path changes
// under it, with the fake agent behind a NAT-like forwarder on loopback: the
// agent's mapping moves mid-transfer (output, then input, in one session),
// the direct path goes dark while a relayed path is live, the mapping moves
// while strangers flood the library's port; and how often the carrier
// changes on two live paths left idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct StallOptions {
    size_t outputBytes = 8u << 20;
    size_t inputBytes = 1u << 20;
    size_t blackholeOutputBytes = 30u << 20;
    std::chrono::seconds idle{60};
    int strangers = 16;
    int strangerDatagramsPerSecond = 2000;
    int rateMbps = 100;  // the pacer's maximum, both kinds of path
};

struct StallRow {
    std::string scenario;
    bool measured = false;  // the transfer completed
    double longestGapS = 0;
    // From the command to the event (halfway), and from the event to the
    // last byte: a path that goes slow rather than silent shows here.
    double firstHalfS = 0;
    double secondHalfS = 0;
    bool intact = false;
    unsigned long long forwarded = 0;  // datagrams through the forwarder during the transfer, both ways
    std::string note;                  // why not measured, or what else happened
};

struct StallFigures {
    std::vector<StallRow> rows;
    std::string carrierChanges;  // a count, "not logged", or why not measured
    std::string carrierNote;
    bool libraryLoaded = false;
};

StallFigures runStalls(const StallOptions& options);
// The name of an HV_CLOSE_... reason.
const char* closeReasonText(int32_t reason);
void printStalls(const StallFigures& figures, const StallOptions& options);

}  // namespace bench
