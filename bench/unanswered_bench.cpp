/*
 * Measures what the library sends once its peer stops acknowledging: runUnanswered brings up a
 * session with the fake agent, waits for it to connect and settle, and turns the remote shell into
 * a raw sink for input. It then kills the agent, puts a ProbeResponder on the agent's freed port,
 * hands the library the input and sleeps through the watch. Afterwards it reads the responder's
 * DTLS and ping counts and the session's disconnect time and close reason. printUnanswered prints
 * those figures as one table row, or only the note when measured is false.
 */
#include "unanswered_bench.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "byte_pattern.h"
#include "probe_responder.h"
#include "stall_bench.h"
#include "vt_session.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using hvtest::ProbeResponder;
using hvtest::SessionEvents;
using std::chrono::seconds;

// Time for a fresh session to finish its path probing before the agent dies.
constexpr auto kSettle = seconds(3);
// Length of the two sampling windows at the start and the end of the watch, and the divisor for
// the per-second rates; with the 60 s default they cover 0-10 s and 50-60 s, and a watch under 20
// s makes them overlap.
constexpr auto kWindow = seconds(10);
// Input goes to sendText in 64 KiB pieces: 1 MiB makes 16 calls, and substr clips the last piece
// when the size is not a multiple.
constexpr size_t kInputChunk = 65536;

// User plus system CPU of the whole process, so it includes the responder as well as the library;
// only the difference across the watch is used.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

UnansweredFigures runUnanswered(const UnansweredOptions& options) {
    UnansweredFigures f;
    const hvtest::HvApi& api = hvtest::hvApi();
    if (!hvtest::hvLoadError().empty()) {
        f.note = "library not loaded: " + hvtest::hvLoadError();
        return f;
    }
    f.libraryLoaded = true;
    hvtest::Library lib(options.rateMbps, options.rateMbps);
    if (lib.created != HV_OK) {
        f.note = "hv_create failed";
        return f;
    }
    SessionEvents::reset();
    hvtest::AgentSessionOptions sessionOptions;
    // Far beyond the connect, settle and raw-mode steps, so the agent is still there when it is
    // killed below.
    sessionOptions.agent.lifetimeSeconds = 900;
    const std::unique_ptr<hvtest::AgentSession> s = hvtest::startAgentSession(api, sessionOptions);
    if (!s->error.empty()) {
        f.note = s->error;
        return f;
    }
    const int32_t idx = s->idx;
    // On timeout the agent's log goes into the note, and the session is freed before returning, as
    // on each later early return.
    if (!SessionEvents::waitForState(idx, HV_STREAM_CONNECTED, seconds(60))) {
        f.note = "session not established: " + hvtest::agentLog(*s);
        hvtest::freeSession(api, idx);
        return f;
    }
    std::this_thread::sleep_for(kSettle);
    // The remote shell takes input and shows none of it: nothing the agent
    // owes the library but acknowledgements.
    if (!hvtest::typeAndWait(api, *s, "stty raw -echo; printf '%s%s\\n' REA DY; cat > /dev/null\r", "READY\n")) {
        f.note = "no raw terminal";
        hvtest::freeSession(api, idx);
        return f;
    }

    // The port is read before the kill, because the responder has to bind that same port once it
    // comes free.
    const uint16_t agentPort = s->agent->port();
    s->agent->kill();
    // Null when the port is still taken after 30 s.
    const std::unique_ptr<ProbeResponder> responder = ProbeResponder::whenFree(agentPort, seconds(30));
    if (!responder) {
        f.note = "the agent's port did not come free";
        hvtest::freeSession(api, idx);
        return f;
    }
    // Both baselines are taken before any input is sent, so the counts and CPU start from the
    // moment the input is handed over.
    const double cpuBefore = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    const std::string input = hvtest::bytePattern(options.inputBytes, 'A');
    for (size_t at = 0; at < input.size(); at += kInputChunk) hvtest::sendText(api, idx, input.substr(at, kInputChunk));
    const Clock::time_point end = start + options.watch;
    // sleep_until against an absolute end keeps the watch at its full length from start, however
    // long the sendText calls took.
    std::this_thread::sleep_until(end);
    f.cpuSeconds = processCpuSeconds() - cpuBefore;

    using Kind = ProbeResponder::Kind;
    f.firstDtls = responder->receivedBetween(Kind::Dtls, start, start + kWindow);
    f.lastDtls = responder->receivedBetween(Kind::Dtls, end - kWindow, end);
    f.totalDtls = responder->receivedBetween(Kind::Dtls, start, end);
    f.pings = responder->receivedBetween(Kind::Ping, start, end);
    // Read before the free, so only a disconnect that happened during the watch counts; otherwise
    // endedAfterS stays at -1.
    if (const auto endedAt = SessionEvents::stateTime(idx, HV_STREAM_DISCONNECTED))
        f.endedAfterS = std::chrono::duration<double>(*endedAt - start).count();
    int32_t result = HV_ERROR;
    int32_t reason = -1;
    hvtest::freeSession(api, idx, &result, &reason);
    // The reason is named only for a session that ended by itself; freeing an open session is not
    // reported as an ending.
    if (f.endedAfterS >= 0) f.closeReason = closeReasonText(reason);
    f.measured = true;
    return f;
}

void printUnanswered(const UnansweredFigures& f, const UnansweredOptions& options) {
    const long watch = static_cast<long>(options.watch.count());
    // The input size is shown in KiB: 1 MiB shifts down to 1024.
    std::printf("\nUnanswered: the fake agent killed with %zu KiB of input pending, a probe responder on its\n"
                "port (it answers pings and pongs and ignores DTLS); watched for %ld s\n",
                options.inputBytes >> 10, watch);
    if (!f.measured) {
        std::printf("not measured: %s\n", f.note.c_str());
        return;
    }
    // Turns window counts into rates: 150 datagrams in 10 s prints as 15.0.
    const double window = static_cast<double>(kWindow.count());
    std::printf("%-34s %9s %12s %8s %6s %7s  %s\n", "", "0-10 s", "last 10 s", "in all", "pings", "CPU s",
                "session");
    char ended[96];
    // The 96-byte buffer holds the end time and reason; snprintf truncates a longer reason.
    if (f.endedAfterS >= 0)
        std::snprintf(ended, sizeof ended, "ended after %.1f s, %s", f.endedAfterS, f.closeReason.c_str());
    else
        std::snprintf(ended, sizeof ended, "open at %ld s", watch);
    // The note, when there is one, follows the session column after "; ".
    std::printf("%-34s %9.1f %12.1f %8llu %6llu %7.2f  %s%s%s\n", "DTLS datagrams/s to the responder",
                static_cast<double>(f.firstDtls) / window,
                static_cast<double>(f.lastDtls) / window, static_cast<unsigned long long>(f.totalDtls),
                static_cast<unsigned long long>(f.pings), f.cpuSeconds, ended, f.note.empty() ? "" : "; ",
                f.note.c_str());
    std::printf("\nCounted from the moment the input was handed to the library. CPU: this process (the\n"
                "library and the responder) over the watch. pings: the library's pings to the responder.\n");
}

}  // namespace bench
