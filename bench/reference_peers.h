// The yardsticks the session is measured against in the same run: a bare
// UDP ping-pong on loopback, a bare DTLS handshake between the library's
// server context and the fake agent's client context, and an idle mosh
// session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process_load.h"

namespace bench {

double percentile(std::vector<double> samples, double p);

struct Latency {
    double p50Ms = 0;
    double p99Ms = 0;
};

// One byte there and back between two threads over loopback UDP.
std::optional<Latency> udpPingPong(int rounds);

// Milliseconds from the client's first flight until both ends are done,
// the median over the runs; nothing when a handshake failed.
std::optional<double> bareDtlsHandshakeMs(int runs, std::string& note);

struct MoshIdle {
    Load client;
    Load server;
};
// An established mosh session on loopback left alone (mosh-client runs in a
// tmux pane); nothing, with a note, when mosh or tmux is missing.
std::optional<MoshIdle> moshIdle(std::chrono::milliseconds interval, std::string& note);

}  // namespace bench
