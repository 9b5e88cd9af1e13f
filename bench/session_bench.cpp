// Session benchmark over loopback: the real library (loaded with dlopen)
// with the fake agent's shell at the other end, beside OpenSSH (ssh to a
// throwaway sshd on a free loopback port) measured in the same run.
//
// Figures per stack: goodput of terminal output (remote to local) and input
// (local to remote) through a raw pseudo-terminal, next to the library
// pacer's allowed rate; CPU seconds of the local process per MB moved; the
// round trip of one keystroke echoed by cat (p50, p99), next to a bare UDP
// ping-pong; the cost of an established session left idle (CPU share of a
// core and wake-ups per second of all the local side's threads, with mosh's
// idle figures beside them); and the time from hv_stream to the established
// session, next to a bare DTLS handshake between the same two contexts.
// Then how long a session stalls when its direct path changes under it
// (stall_bench.h), in a second table. Only when asked (--only unanswered):
// what a session sends to a dead agent's port while something there answers
// its pings (unanswered_bench.h).
//
// The library's log is the process's own (testing/support/isolated_log.h):
// before main the process moves into a mount namespace with an empty
// /var/log, or points HOME at a temporary folder, and its children follow;
// --keep-log copies it out at the end.
//
//   session_bench [--mb N] [--keystrokes N] [--rate MBIT] [--idle-seconds N]
//                 [--only sessions|stalls|unanswered] [--blackhole-mb N] [--carrier-idle-seconds N]
//                 [--unanswered-seconds N] [--keep-log FILE]
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "byte_pattern.h"
#include "child_process.h"
#include "dl_library.h"
#include "library_log_watch.h"
#include "loopback.h"
#include "process_load.h"
#include "reference_peers.h"
#include "stall_bench.h"
#include "temp_dir.h"
#include "unanswered_bench.h"
#include "vt_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kLine = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    bool ok = false;
    std::string note;
    std::optional<bench::Load> idle;
    double establishedMs = 0;  // hv_stream to the established session
    double outMbps = 0;
    double inMbps = 0;
    double cpuPerMbOut = 0;
    double cpuPerMbIn = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

using bench::percentile;

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Time for a fresh session to finish its path probing before it is left
// alone and measured.
constexpr auto kSettle = seconds(3);
// Sessions whose time to established is measured, and bare handshakes.
constexpr int kEstablishedSessions = 11;
constexpr int kBareHandshakes = 21;

// --- the library with the fake agent ---------------------------------------

// Milliseconds from hv_stream to the established session, the median over
// fresh sessions, each with an agent of its own.
std::optional<double> medianEstablishedMs(const hvtest::HvApi& api, int sessions, std::string& note) {
    using hvtest::SessionEvents;
    std::vector<double> samples;
    for (int i = 0; i < sessions; ++i) {
        SessionEvents::reset();
        hvtest::AgentSessionOptions options;
        options.agent.verbose = false;
        const auto s = hvtest::startAgentSession(api, options);
        if (!s->error.empty()) {
            note = s->error;
            return std::nullopt;
        }
        const bool established = SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(60));
        const auto at = SessionEvents::stateTime(s->idx, HV_STREAM_CONNECTED);
        hvtest::freeSession(api, s->idx);
        if (!established || !at) {
            note = "session not established";
            return std::nullopt;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(*at - s->streamRequested).count());
    }
    return percentile(samples, 0.5);
}

Figures benchLibrary(size_t bytes, int keystrokes, int32_t rateMbps, milliseconds idleFor) {
    Figures f;
    const hvtest::HvApi& api = hvtest::hvApi();
    if (!hvtest::hvLoadError().empty()) {
        f.note = "library not loaded: " + hvtest::hvLoadError();
        return f;
    }
    hvtest::Library lib(rateMbps, rateMbps);
    if (lib.created != HV_OK) {
        f.note = "hv_create failed";
        return f;
    }
    const std::optional<double> establishedMs = medianEstablishedMs(api, kEstablishedSessions, f.note);
    if (!establishedMs) return f;
    f.establishedMs = *establishedMs;
    hvtest::SessionEvents::reset();

    hvtest::AgentSessionOptions options;
    options.agent.verbose = false;
    options.agent.lifetimeSeconds = 600;
    auto s = hvtest::startAgentSession(api, options);
    if (!s->error.empty()) {
        f.note = s->error;
        return f;
    }
    using hvtest::SessionEvents;
    const int32_t idx = s->idx;
    if (!SessionEvents::waitForState(idx, HV_STREAM_CONNECTED, seconds(60))) {
        f.note = "session not established";
        return f;
    }
    // Idle: every thread of this process but the one that measures is the
    // library's.
    std::this_thread::sleep_for(kSettle);
    f.idle = bench::measureLoad(getpid(), idleFor, currentThreadId());
    auto command = [&](const std::string& text, const std::string& marker) {
        hvtest::sendText(api, idx, text);
        return SessionEvents::waitForOutput(idx, marker, seconds(300));
    };
    if (!command("stty raw -echo; printf '%s%s\\n' REA DY\r", "READY\n")) {
        f.note = "no raw terminal";
        return f;
    }
    SessionEvents::takeOutput(idx);

    // Output: remote to local. The bytes are counted before the end marker
    // is looked for: a search of all that arrived at every callback would
    // cost this process more than the library does.
    double cpu = cpuSeconds(RUSAGE_SELF);
    Clock::time_point start = Clock::now();
    hvtest::sendText(api, idx, "yes " + kLine + " | head -c " + std::to_string(bytes) + "; printf '%s%s\\n' DO NE\n");
    if (!SessionEvents::waitForOutputSize(idx, bytes, seconds(300)) ||
        !SessionEvents::waitForOutput(idx, "DONE\n", seconds(60))) {
        f.note = "output did not arrive";
        return f;
    }
    double elapsed = secondsSince(start);
    f.outMbps = static_cast<double>(bytes) * 8 / elapsed / 1e6;
    f.cpuPerMbOut = (cpuSeconds(RUSAGE_SELF) - cpu) / (static_cast<double>(bytes) / 1e6);
    SessionEvents::takeOutput(idx);

    // Input: local to remote.
    if (!command("printf '%s%s\\n' GO ON; head -c " + std::to_string(bytes) +
                     " >/dev/null; printf '%s%s\\n' DO NE\n",
                 "GOON\n")) {
        f.note = "input reader did not start";
        return f;
    }
    SessionEvents::takeOutput(idx);
    const std::string input = hvtest::bytePattern(bytes, 'A');
    cpu = cpuSeconds(RUSAGE_SELF);
    start = Clock::now();
    for (size_t at = 0; at < bytes; at += 65536) hvtest::sendText(api, idx, input.substr(at, 65536));
    if (!SessionEvents::waitForOutput(idx, "DONE\n", seconds(600))) {
        f.note = "input did not arrive";
        return f;
    }
    elapsed = secondsSince(start);
    f.inMbps = static_cast<double>(bytes) * 8 / elapsed / 1e6;
    f.cpuPerMbIn = (cpuSeconds(RUSAGE_SELF) - cpu) / (static_cast<double>(bytes) / 1e6);
    SessionEvents::takeOutput(idx);

    // Keystrokes echoed by cat.
    if (!command("printf '%s%s\\n' C AT; exec cat\n", "CAT\n")) {
        f.note = "cat did not start";
        return f;
    }
    SessionEvents::takeOutput(idx);
    std::vector<double> samples;
    size_t seen = 0;
    for (int i = 0; i < keystrokes; ++i) {
        const char key = static_cast<char>('a' + i % 26);
        start = Clock::now();
        hvtest::sendText(api, idx, std::string(1, key));
        if (!SessionEvents::waitForOutputSize(idx, seen + 1, seconds(10))) {
            f.note = "keystroke lost";
            return f;
        }
        samples.push_back(secondsSince(start) * 1000);
        ++seen;
    }
    f.p50Ms = percentile(samples, 0.5);
    f.p99Ms = percentile(samples, 0.99);
    hvtest::freeSession(api, idx);
    f.ok = true;
    return f;
}

// --- OpenSSH -----------------------------------------------------------------

// A child with standard input and output on pipes; null when it cannot start.
std::unique_ptr<hvtest::ChildProcess> startPiped(const std::vector<std::string>& argv) {
    try {
        return std::make_unique<hvtest::ChildProcess>(argv, hvtest::ChildStream::pipe(), hvtest::ChildStream::pipe(),
                                                      hvtest::ChildStream::inherit());
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

bool runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

Figures benchOpenSsh(size_t bytes, int keystrokes, milliseconds idleFor) {
    Figures f;
    if (access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/ssh", X_OK) != 0) {
        f.note = "OpenSSH not installed";
        return f;
    }
    // The server's privilege separation directory, normally made at boot.
    mkdir("/run/sshd", 0755);
    hvtest::TempDir dir;
    const std::string d = dir.path();
    if (!runQuiet("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host'") ||
        !runQuiet("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/id'") ||
        !runQuiet("cp '" + d + "/id.pub' '" + d + "/authorized_keys'")) {
        f.note = "ssh-keygen failed";
        return f;
    }
    const uint16_t port = hvtest::closedLoopbackPort();
    {
        std::ofstream config(d + "/sshd_config");
        config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host\n"
               << "AuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d << "/sshd.pid\n"
               << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
               << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
               << "PrintMotd no\nLogLevel ERROR\n";
    }
    const auto sshd = startPiped({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
    if (!sshd) {
        f.note = "sshd did not start";
        return f;
    }
    const passwd* user = getpwuid(getuid());
    const std::string target = std::string(user ? user->pw_name : "root") + "@127.0.0.1";
    auto ssh = [&](const std::string& remote) {
        return std::vector<std::string>{"/usr/bin/ssh", "-tt", "-p", std::to_string(port), "-i", d + "/id",
                                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                        "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", target, remote};
    };
    // Wait until the server accepts connections.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = runQuiet("ssh -p " + std::to_string(port) + " -i '" + d +
                      "/id' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                      target + " true");
        if (!up) std::this_thread::sleep_for(milliseconds(100));
    }
    if (!up) {
        f.note = "sshd does not accept the key";
        return f;
    }

    // Idle: the ssh client of a session whose remote side waits in cat.
    {
        const auto c = startPiped(ssh("stty raw -echo; printf '%s%s\\n' REA DY; exec cat"));
        if (!c || !c->readUntil("READY\n", seconds(30))) {
            f.note = "ssh session did not start";
            return f;
        }
        std::this_thread::sleep_for(kSettle);
        f.idle = bench::measureLoad(c->pid(), idleFor);
        c->closeInput();
        c->wait(seconds(30));
    }
    // Output: remote to local, through a raw pseudo-terminal.
    {
        double cpu = cpuSeconds(RUSAGE_CHILDREN);
        const auto c = startPiped(ssh("stty raw -echo; printf '%s%s\\n' REA DY; read x; yes " + kLine +
                                      " | head -c " + std::to_string(bytes) + "; printf '%s%s\\n' DO NE"));
        if (!c || !c->readUntil("READY\n", seconds(30))) {
            f.note = "ssh session did not start";
            return f;
        }
        const Clock::time_point start = Clock::now();
        c->writeInput("\n");
        if (!c->readUntil("DONE\n", seconds(300))) {
            f.note = "ssh output did not arrive";
            return f;
        }
        const double elapsed = secondsSince(start);
        c->closeInput();
        c->wait(seconds(60));
        f.outMbps = static_cast<double>(bytes) * 8 / elapsed / 1e6;
        f.cpuPerMbOut = (cpuSeconds(RUSAGE_CHILDREN) - cpu) / (static_cast<double>(bytes) / 1e6);
    }
    // Input: local to remote.
    {
        double cpu = cpuSeconds(RUSAGE_CHILDREN);
        const auto c = startPiped(ssh("stty raw -echo; printf '%s%s\\n' GO ON; head -c " + std::to_string(bytes) +
                                      " >/dev/null; printf '%s%s\\n' DO NE"));
        if (!c || !c->readUntil("GOON\n", seconds(30))) {
            f.note = "ssh session did not start";
            return f;
        }
        const std::string input = hvtest::bytePattern(bytes, 'A');
        const Clock::time_point start = Clock::now();
        if (!c->writeInput(input) || !c->readUntil("DONE\n", seconds(300))) {
            f.note = "ssh input did not arrive";
            return f;
        }
        const double elapsed = secondsSince(start);
        c->closeInput();
        c->wait(seconds(60));
        f.inMbps = static_cast<double>(bytes) * 8 / elapsed / 1e6;
        f.cpuPerMbIn = (cpuSeconds(RUSAGE_CHILDREN) - cpu) / (static_cast<double>(bytes) / 1e6);
    }
    // Keystrokes echoed by cat.
    {
        const auto c = startPiped(ssh("stty raw -echo; printf '%s%s\\n' C AT; exec cat"));
        if (!c || !c->readUntil("CAT\n", seconds(30))) {
            f.note = "ssh cat did not start";
            return f;
        }
        std::vector<double> samples;
        for (int i = 0; i < keystrokes; ++i) {
            const std::string key(1, static_cast<char>('a' + i % 26));
            const Clock::time_point start = Clock::now();
            c->writeInput(key);
            if (!c->readUntil(key, seconds(10))) {
                f.note = "ssh keystroke lost";
                return f;
            }
            samples.push_back(secondsSince(start) * 1000);
        }
        f.p50Ms = percentile(samples, 0.5);
        f.p99Ms = percentile(samples, 0.99);
    }
    f.ok = true;
    return f;
}

void printRow(const char* name, const Figures& f, const std::string& allowed) {
    if (!f.ok) {
        std::printf("%-22s not measured: %s\n", name, f.note.c_str());
        return;
    }
    std::printf("%-22s %10.1f %10.1f %9s %12.4f %12.4f %9.3f %9.3f\n", name, f.outMbps, f.inMbps,
                allowed.c_str(), f.cpuPerMbOut, f.cpuPerMbIn, f.p50Ms, f.p99Ms);
}

void printIdle(const char* name, const std::optional<bench::Load>& load, const std::string& note) {
    if (!load) {
        std::printf("%-22s not measured%s%s\n", name, note.empty() ? "" : ": ", note.c_str());
        return;
    }
    std::printf("%-22s %12.3f %14.1f\n", name, load->cpuPercent, load->wakeupsPerSecond);
}

// Copies the library's log to a file when the run ends, however it ends:
// the log is the process's own and goes with it.
class KeptLog {
public:
    explicit KeptLog(std::string path) : m_path(std::move(path)) {}
    ~KeptLog() {
        if (m_path.empty()) return;
        if (bench::keepLibraryLog(m_path))
            std::printf("\nthe library's log: %s\n", m_path.c_str());
        else
            std::fprintf(stderr, "the library's log was not kept in %s: %s\n", m_path.c_str(),
                         bench::libraryLogProblem().empty() ? "none written, or not writable"
                                                           : bench::libraryLogProblem().c_str());
    }
    KeptLog(const KeptLog&) = delete;
    KeptLog& operator=(const KeptLog&) = delete;

private:
    std::string m_path;
};

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = 8;
    int keystrokes = 200;
    int32_t rate = 100;
    int idleSeconds = 10;
    std::string only;     // everything when empty
    std::string keptLog;  // where the library's log goes at the end; nowhere when empty
    bench::StallOptions stalls;
    bench::UnansweredOptions unanswered;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--only") only = argv[i + 1];
        if (flag == "--blackhole-mb") stalls.blackholeOutputBytes = static_cast<size_t>(std::atoi(argv[i + 1])) << 20;
        if (flag == "--carrier-idle-seconds") stalls.idle = seconds(std::atoi(argv[i + 1]));
        if (flag == "--mb") megabytes = static_cast<size_t>(std::atoi(argv[i + 1]));
        if (flag == "--keystrokes") keystrokes = std::atoi(argv[i + 1]);
        if (flag == "--rate") rate = std::atoi(argv[i + 1]);
        if (flag == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
        if (flag == "--unanswered-seconds") unanswered.watch = seconds(std::atoi(argv[i + 1]));
        if (flag == "--keep-log") keptLog = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    if (!only.empty() && only != "sessions" && only != "stalls" && only != "unanswered") {
        std::fprintf(stderr, "--only takes sessions, stalls or unanswered\n");
        return 2;
    }
    const KeptLog kept(keptLog);
    stalls.rateMbps = rate;
    unanswered.rateMbps = rate;
    if (only == "unanswered") {
        const bench::UnansweredFigures figures = bench::runUnanswered(unanswered);
        bench::printUnanswered(figures, unanswered);
        return figures.measured ? 0 : 1;
    }
    if (only == "stalls") {
        const bench::StallFigures figures = bench::runStalls(stalls);
        bench::printStalls(figures, stalls);
        return figures.libraryLoaded ? 0 : 1;
    }
    const size_t bytes = megabytes << 20;
    const milliseconds idleFor = seconds(idleSeconds);
    std::printf("Terminal session over loopback: %zu MB each way, %d keystrokes, %d s idle\n", megabytes,
                keystrokes, idleSeconds);
    const std::optional<bench::Latency> ping = bench::udpPingPong(std::max(keystrokes, 1000));
    std::string handshakeNote;
    const std::optional<double> bareHandshakeMs = bench::bareDtlsHandshakeMs(kBareHandshakes, handshakeNote);
    const Figures library = benchLibrary(bytes, keystrokes, rate, idleFor);
    const Figures openssh = benchOpenSsh(bytes, keystrokes, idleFor);
    std::string moshNote;
    const std::optional<bench::MoshIdle> mosh = bench::moshIdle(idleFor, moshNote);

    std::printf("\n%-22s %10s %10s %9s %12s %12s %9s %9s\n", "stack", "out Mb/s", "in Mb/s", "allowed",
                "CPU s/MB out", "CPU s/MB in", "key p50", "key p99");
    printRow("libhv_commander", library, std::to_string(rate) + " Mb/s");
    printRow("OpenSSH", openssh, "-");
    if (ping)
        std::printf("%-22s %10s %10s %9s %12s %12s %9.3f %9.3f\n", "UDP ping-pong", "-", "-", "-", "-", "-",
                    ping->p50Ms, ping->p99Ms);
    std::printf("\n%-22s %12s %14s\n", "idle, established", "CPU % core", "wake-ups/s");
    printIdle("libhv_commander", library.idle, library.note);
    printIdle("OpenSSH client", openssh.idle, openssh.note);
    printIdle("mosh-client", mosh ? std::optional(mosh->client) : std::nullopt, moshNote);
    printIdle("mosh-server", mosh ? std::optional(mosh->server) : std::nullopt, moshNote);
    std::printf("\n");
    if (library.ok)
        std::printf("hv_stream to established: %.2f ms (median of %d sessions)\n", library.establishedMs,
                    kEstablishedSessions);
    if (bareHandshakeMs)
        std::printf("bare DTLS handshake:      %.2f ms (the same two contexts over loopback UDP, median of %d)\n",
                    *bareHandshakeMs, kBareHandshakes);
    else
        std::printf("bare DTLS handshake not measured: %s\n", handshakeNote.c_str());
    std::printf("\nout: remote shell to local caller; in: local caller to remote shell; both through a raw\n"
                "pseudo-terminal. allowed: the library pacer's maximum rate (hv_create). CPU: the local\n"
                "process (library and caller; ssh client for OpenSSH). Keystrokes: one byte echoed by cat,\n"
                "milliseconds. Idle: %d s of an established session after %d s to settle; the library's\n"
                "threads (the measuring thread left out), the ssh client, mosh's two ends.\n",
                idleSeconds, static_cast<int>(kSettle.count()));
    bool stallsOk = true;
    if (only.empty()) {
        const bench::StallFigures figures = bench::runStalls(stalls);
        bench::printStalls(figures, stalls);
        stallsOk = figures.libraryLoaded;
    }
    return library.ok && openssh.ok && stallsOk ? 0 : 1;
}
