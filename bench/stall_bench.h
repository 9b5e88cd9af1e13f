// How long a session of the library stalls when its direct path changes
// under it, with the fake agent behind a NAT-like forwarder on loopback: the
// agent's mapping moves mid-transfer (output, then input, in one session),
// the direct path goes dark while a relayed path is live, the mapping moves
// while strangers flood the library's port; how often the carrier changes
// on two live paths left idle; and whether an idle session outlives a move
// of a mapping whose agent sends no record unless it has something to say,
// alone and with another speaker of the probe format at the library's port.
// The figures read from the library's log count this process's lines alone
// (library_log_watch.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    // The idle rebinding: how long the session is left alone before the
    // mapping moves, and how long after it the session must still be there.
    std::chrono::seconds idleBeforeRebinding{15};
    std::chrono::seconds idleAfterRebinding{30};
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
    // A row with no transfer (the idle rebinding) has no gap, 1st or 2nd;
    // measured and intact then mean that a command typed at the end echoed.
    bool transfer = true;
    // From the rebinding to the library's line that it vouched for the
    // agent's new address; nothing when no such line came.
    std::optional<double> vouchedS;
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
