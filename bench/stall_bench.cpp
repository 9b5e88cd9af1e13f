#include "stall_bench.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "byte_pattern.h"
#include "fake_relay.h"
#include "forwarded_session.h"
#include "library_log_watch.h"
#include "probe_responder.h"
#include "remote_input_watch.h"
#include "stranger_flood.h"
#include "vt_session.h"
#include "wait_until.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using hvtest::bypassProblem;
using hvtest::ForwardedSession;
using hvtest::SessionEvents;
using hvtest::startForwardedSession;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Time for a fresh session to finish its path probing before a transfer.
constexpr auto kSettle = seconds(3);
// Time for the strangers to take whatever room the library keeps for them
// before the mapping moves.
constexpr auto kStrangersFirst = seconds(2);
// How long one half of a transfer may take before it counts as stopped.
constexpr auto kTransferTimeout = seconds(120);
constexpr size_t kInputChunk = 65536;

const std::string kLine = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The speaker of the idle rebinding: another loopback address than the
// agent's and the forwarder's (127.0.0.1).
constexpr uint32_t kSpeakerAddress = 0x7f00003d;
constexpr const char* kSpeakerText = "127.0.0.61";
// How long the library may take to answer the speaker's ping.
constexpr auto kSpeakerHeard = seconds(5);

double toSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What is left until a deadline, none once it passed.
milliseconds until(Clock::time_point deadline) {
    return std::chrono::duration_cast<milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// What `yes LINE | head -c bytes` writes.
std::string yesOutput(size_t bytes) {
    const std::string line = kLine + "\n";
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    out.resize(bytes);
    return out;
}

bool ended(int32_t idx) {
    const std::vector<int32_t> states = SessionEvents::states(idx);
    return std::find(states.begin(), states.end(), HV_STREAM_DISCONNECTED) != states.end();
}

void appendNote(std::string& note, const std::string& more) {
    if (!more.empty()) note += (note.empty() ? "" : "; ") + more;
}

StallRow unmeasured(const std::string& scenario, const std::string& why) {
    StallRow row;
    row.scenario = scenario;
    row.note = why;
    return row;
}

unsigned long long forwardedSoFar(const hvtest::NatForwarder& f) {
    const hvtest::NatForwarder::Counters c = f.counters();
    return c.toTarget + c.toClient;
}

// The forwarder's part in a transfer: what it carried, and what it dropped
// (the blackhole's, or its own loss, which would spoil the figures).
class ForwarderTally {
public:
    explicit ForwarderTally(const hvtest::NatForwarder& f) : m_forwarder(f), m_before(f.counters()) {}
    void into(StallRow& row) const {
        const hvtest::NatForwarder::Counters now = m_forwarder.counters();
        row.forwarded = (now.toTarget + now.toClient) - (m_before.toTarget + m_before.toClient);
        if (now.dropped > m_before.dropped)
            appendNote(row.note, std::to_string(now.dropped - m_before.dropped) + " dropped by the forwarder");
    }

private:
    const hvtest::NatForwarder& m_forwarder;
    const hvtest::NatForwarder::Counters m_before;
};

// Something done to the direct path halfway through a transfer.
struct Event {
    std::string name;
    std::function<void()> act;
};

struct Bench {
    const hvtest::HvApi& api;
    const StallOptions& options;
    // The whole run's log (the bench's own): once the library has written a
    // "Carrier" line in it, each row also tells how many it wrote during its
    // transfer.
    std::optional<LibraryLogWatch> runLog;

    hvtest::AgentSessionOptions agentOptions() const {
        hvtest::AgentSessionOptions o;
        o.agent.verbose = true;  // its paths tell whether anything went around the forwarder
        o.agent.lifetimeSeconds = 900;
        return o;
    }

    bool carrierLogged() const {
        const std::optional<size_t> lines = runLog ? runLog->linesContaining("Carrier") : std::nullopt;
        return lines && *lines > 0;
    }

    std::string endedNote(int32_t idx, Clock::time_point eventAt, const std::string& event) const {
        const auto at = SessionEvents::stateTime(idx, HV_STREAM_DISCONNECTED);
        if (!at) return "session ended";
        return format("session ended %.1f s after the ", toSeconds(*at - eventAt)) + event;
    }

    // Established, settled, and a raw terminal: empty, or what failed.
    std::string ready(const ForwardedSession& fs) const {
        if (!fs.session->error.empty()) return fs.session->error + " " + hvtest::agentLog(*fs.session);
        const int32_t idx = fs.session->idx;
        if (!SessionEvents::waitForState(idx, HV_STREAM_CONNECTED, seconds(60)))
            return "session not established: " + hvtest::agentLog(*fs.session);
        std::this_thread::sleep_for(kSettle);
        if (!hvtest::typeAndWait(api, *fs.session, "stty raw -echo; printf '%s%s\\n' REA DY\r", "READY\n"))
            return "no raw terminal";
        SessionEvents::takeOutput(idx);
        return std::string();
    }

    void addCarrierLines(StallRow& row, const LibraryLogWatch& during) const {
        if (!carrierLogged()) return;
        const std::optional<size_t> lines = during.linesContaining("Carrier");
        if (lines) appendNote(row.note, std::to_string(*lines) + " Carrier lines");
    }

    // Remote to local: `yes` through the raw terminal, the event when half
    // of it came.
    StallRow output(ForwardedSession& fs, const std::string& scenario, size_t bytes, const Event& event) const {
        StallRow row;
        row.scenario = scenario;
        const int32_t idx = fs.session->idx;
        SessionEvents::takeOutput(idx);
        SessionEvents::restartOutputGaps(idx);
        const LibraryLogWatch during;
        const ForwarderTally tally(*fs.forwarder);
        const Clock::time_point start = Clock::now();
        hvtest::sendText(api, idx,
                         "yes " + kLine + " | head -c " + std::to_string(bytes) + "; printf '%s%s\\n' DO NE\n");
        if (!SessionEvents::waitForOutputSizeUnlessEnded(idx, bytes / 2, kTransferTimeout)) {
            row.note = ended(idx) ? "session ended before half the output came" : "half the output did not come";
            return row;
        }
        const Clock::time_point eventAt = Clock::now();
        event.act();
        if (SessionEvents::outputSize(idx) >= bytes) row.note = "the " + event.name + " came after the transfer";
        const bool arrived = SessionEvents::waitForOutputSizeUnlessEnded(idx, bytes, kTransferTimeout) &&
                             SessionEvents::waitForOutput(idx, "DONE\n", seconds(60));
        row.firstHalfS = toSeconds(eventAt - start);
        row.secondHalfS = toSeconds(Clock::now() - eventAt);
        row.longestGapS = toSeconds(SessionEvents::longestOutputGap(idx));
        tally.into(row);
        if (!arrived) {
            const std::string got =
                std::to_string(SessionEvents::outputSize(idx)) + " of " + std::to_string(bytes) + " bytes came";
            appendNote(row.note, ended(idx) ? endedNote(idx, eventAt, event.name) + ", " + got
                                            : "output stopped: " + got +
                                                  format(" %.0f s after the ", row.secondHalfS) + event.name);
            return row;
        }
        const std::string out = SessionEvents::takeOutput(idx);
        const size_t done = out.find("DONE\n");
        row.intact = done != std::string::npos && done >= bytes && out.compare(done - bytes, bytes, yesOutput(bytes)) == 0;
        row.measured = true;
        addCarrierLines(row, during);
        return row;
    }

    // Waits for the remote to have received size bytes, giving up early when
    // the session ends.
    static bool waitForInput(RemoteInputWatch& watch, int32_t idx, size_t size) {
        const Clock::time_point deadline = Clock::now() + kTransferTimeout;
        while (!watch.waitForBytes(size, seconds(1))) {
            if (ended(idx) || Clock::now() > deadline) return false;
        }
        return true;
    }

    // Local to remote: the remote writes what it reads from the raw terminal
    // into a FIFO that this process reads; the event when half of it came.
    StallRow input(ForwardedSession& fs, const std::string& scenario, size_t bytes, const Event& event) const {
        StallRow row;
        row.scenario = scenario;
        const int32_t idx = fs.session->idx;
        std::unique_ptr<RemoteInputWatch> watch;
        try {
            watch = std::make_unique<RemoteInputWatch>(bytes);
        } catch (const std::runtime_error& e) {
            row.note = e.what();
            return row;
        }
        SessionEvents::takeOutput(idx);
        if (!hvtest::typeAndWait(api, *fs.session,
                                 "printf '%s%s\\n' GO ON; head -c " + std::to_string(bytes) + " > '" + watch->path() +
                                     "'; printf '%s%s\\n' DO NE\n",
                                 "GOON\n")) {
            row.note = ended(idx) ? "session had ended" : "the remote reader did not start";
            return row;
        }
        SessionEvents::takeOutput(idx);
        const LibraryLogWatch during;
        const std::string sent = hvtest::bytePattern(bytes, 'A');
        const ForwarderTally tally(*fs.forwarder);
        const Clock::time_point start = Clock::now();
        for (size_t at = 0; at < bytes; at += kInputChunk) hvtest::sendText(api, idx, sent.substr(at, kInputChunk));
        if (!waitForInput(*watch, idx, bytes / 2)) {
            row.note = ended(idx) ? "session ended before half the input came" : "half the input did not come";
            return row;
        }
        const Clock::time_point eventAt = Clock::now();
        event.act();
        const bool arrived = waitForInput(*watch, idx, bytes);
        row.firstHalfS = toSeconds(eventAt - start);
        row.secondHalfS = toSeconds(Clock::now() - eventAt);
        row.longestGapS = toSeconds(watch->longestGap());
        tally.into(row);
        const std::string received = watch->received();
        if (!arrived) {
            const std::string got = std::to_string(received.size()) + " of " + std::to_string(bytes) + " bytes came";
            appendNote(row.note, ended(idx) ? endedNote(idx, eventAt, event.name) + ", " + got
                                            : "input stopped: " + got +
                                                  format(" %.0f s after the ", row.secondHalfS) + event.name);
            return row;
        }
        row.intact = received == sent;
        row.measured = true;
        addCarrierLines(row, during);
        // The shell back at its prompt for what follows.
        SessionEvents::waitForOutput(idx, "DONE\n", seconds(60));
        return row;
    }

    // Frees the session; notes the close reason when it had ended by
    // itself, and where the carrier was at the end.
    static void finish(const hvtest::HvApi& api, ForwardedSession& fs, StallRow& last) {
        const bool endedByItself = ended(fs.session->idx);
        int32_t result = HV_ERROR;
        int32_t reason = -1;
        const std::string stats = hvtest::freeSession(api, fs.session->idx, &result, &reason);
        std::string note;
        if (endedByItself)
            note = "close reason " + std::to_string(reason) + " (" + closeReasonText(reason) + ")";
        const size_t origin = stats.find("\"origin\": \"");
        if (!endedByItself && origin != std::string::npos) {
            const size_t from = origin + std::strlen("\"origin\": \"");
            note = "carrier at the end: " + stats.substr(from, stats.find('"', from) - from);
        }
        appendNote(last.note, note);
    }

    static void noteBypass(const ForwardedSession& fs, StallRow& first) {
        const std::string problem = bypassProblem(fs);
        if (!problem.empty()) appendNote(first.note, "WENT AROUND THE FORWARDER: " + problem);
    }

    // The mapping moves halfway through the output, and again halfway
    // through the input, in one session of direct paths only; with
    // strangers flooding the library's port from before the first move
    // when asked.
    void rebindings(std::vector<StallRow>& rows, bool strangers) const {
        const std::string with = strangers ? ", " + std::to_string(options.strangers) + " strangers at " +
                                                 std::to_string(options.strangerDatagramsPerSecond) + "/s"
                                           : std::string();
        const std::string outName =
            "rebinding" + with + ", output " + std::to_string(options.outputBytes >> 20) + " MB";
        const std::string inName =
            "2nd rebinding" + with + ", input " + std::to_string(options.inputBytes >> 20) + " MB";
        SessionEvents::reset();
        ForwardedSession fs = startForwardedSession(api, agentOptions());
        std::unique_ptr<hvtest::StrangerFlood> flood;
        std::string problem = ready(fs);
        if (problem.empty() && strangers) {
            try {
                flood = std::make_unique<hvtest::StrangerFlood>(fs.session->inputs.internalPort, options.strangers,
                                                                options.strangerDatagramsPerSecond);
            } catch (const std::runtime_error& e) {
                problem = std::string("no flood: ") + e.what();
            }
            std::this_thread::sleep_for(kStrangersFirst);
        }
        if (!problem.empty()) {
            rows.push_back(unmeasured(outName, problem));
            rows.push_back(unmeasured(inName, "not tried"));
            if (fs.session->idx >= 0) hvtest::freeSession(api, fs.session->idx);
            return;
        }
        const Event rebind{"rebinding", [&] { fs.forwarder->rebind(); }};
        rows.push_back(output(fs, outName, options.outputBytes, rebind));
        noteBypass(fs, rows.back());
        if (ended(fs.session->idx))
            rows.push_back(unmeasured(inName, "not tried: the session had ended"));
        else
            rows.push_back(input(fs, inName, options.inputBytes, rebind));
        if (flood) {
            appendNote(rows.back().note, std::to_string(flood->sent()) + " stranger datagrams sent");
            flood.reset();
        }
        finish(api, fs, rows.back());
    }

    // A session with a relayed path beside the direct one through the
    // forwarder.
    ForwardedSession withRelay(const test_peers::FakeRelay& relay, uint8_t keySeed) const {
        hvtest::AgentSessionOptions o = agentOptions();
        hvtest::RelayOffer offer;
        offer.port = relay.port();
        for (uint8_t i = 0; i < 8; ++i) offer.key[i] = static_cast<uint8_t>(keySeed + i);
        o.relays = {offer};
        return startForwardedSession(api, o);
    }

    // Two live paths left idle (the carrier changes counted from the
    // library's log), then the direct path goes dark halfway through the
    // output; a second session has it go dark halfway through the input.
    void blackholes(std::vector<StallRow>& rows, StallFigures& f) const {
        const std::string outName = "direct path blackholed, relay live, output " +
                                    std::to_string(options.blackholeOutputBytes >> 20) + " MB";
        const std::string inName = "direct path blackholed, relay live, input " +
                                   std::to_string(options.inputBytes >> 20) + " MB";
        std::unique_ptr<test_peers::FakeRelay> relay;
        try {
            relay = std::make_unique<test_peers::FakeRelay>();
        } catch (const std::runtime_error& e) {
            rows.push_back(unmeasured(outName, e.what()));
            rows.push_back(unmeasured(inName, e.what()));
            f.carrierChanges = "not measured";
            f.carrierNote = e.what();
            return;
        }
        {
            SessionEvents::reset();
            const LibraryLogWatch sessionLog;
            ForwardedSession fs = withRelay(*relay, 10);
            const std::string problem = ready(fs);
            if (!problem.empty()) {
                rows.push_back(unmeasured(outName, problem));
                f.carrierChanges = "not measured";
                f.carrierNote = problem;
            } else {
                const unsigned long long forwardedBefore = forwardedSoFar(*fs.forwarder);
                const LibraryLogWatch idleLog;
                std::this_thread::sleep_for(options.idle);
                const std::optional<size_t> changes = idleLog.linesContaining("Carrier");
                const std::optional<size_t> any = sessionLog.linesContaining("Carrier");
                if (!changes || !any)
                    f.carrierChanges = "not measured: " + libraryLogProblem();
                else
                    f.carrierChanges = *any == 0 ? "not logged" : std::to_string(*changes);
                f.carrierNote = std::to_string(forwardedSoFar(*fs.forwarder) - forwardedBefore) +
                                " datagrams crossed the forwarder meanwhile";
                if (ended(fs.session->idx)) f.carrierNote += "; the session ended";
                hvtest::NatForwarder& forwarder = *fs.forwarder;
                rows.push_back(output(fs, outName, options.blackholeOutputBytes,
                                      {"blackhole", [&] { forwarder.blackhole(true); }}));
                noteBypass(fs, rows.back());
                finish(api, fs, rows.back());
            }
        }
        SessionEvents::reset();
        ForwardedSession fs = withRelay(*relay, 20);
        const std::string problem = ready(fs);
        if (!problem.empty()) {
            rows.push_back(unmeasured(inName, problem));
            return;
        }
        hvtest::NatForwarder& forwarder = *fs.forwarder;
        rows.push_back(input(fs, inName, options.inputBytes, {"blackhole", [&] { forwarder.blackhole(true); }}));
        noteBypass(fs, rows.back());
        finish(api, fs, rows.back());
    }

    // A session left alone (nothing typed, no output) while the mapping
    // moves, its agent adding no record of its own to prove the new address,
    // as an agent does that sends records only with output or
    // acknowledgements: only something the library sends while idle can
    // draw a record from the new address. Tells whether the session is still
    // there a while after the move and answers a command, and how long after
    // the move the library vouched for the new address (its "Validated" line
    // naming the forwarder's new upstream port). With a speaker: something
    // at another loopback address that learned the library's port, pinged
    // it just before the move and answers pings from then on (another
    // program that speaks the probe format); it can neither read nor send
    // the session's records, so whatever DTLS reaches it is lost to the agent.
    StallRow idleRebinding(bool speaker) const {
        StallRow row;
        row.scenario =
            "idle rebinding after " + std::to_string(options.idleBeforeRebinding.count()) + " s, no address proof";
        if (speaker) row.scenario += ", speaker at " + std::string(kSpeakerText);
        row.transfer = false;
        SessionEvents::reset();
        hvtest::AgentSessionOptions o = agentOptions();
        o.agent.noAddressProof = true;
        ForwardedSession fs = startForwardedSession(api, o);
        const std::string problem = ready(fs);
        if (!problem.empty()) {
            row.note = problem;
            if (fs.session->idx >= 0) hvtest::freeSession(api, fs.session->idx);
            return row;
        }
        const int32_t idx = fs.session->idx;
        if (SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, options.idleBeforeRebinding)) {
            row.note = "session ended while idle, before the rebinding";
            finish(api, fs, row);
            return row;
        }
        const LibraryLogWatch moved;
        std::unique_ptr<hvtest::ProbeResponder> speakerPeer;
        if (speaker) {
            const std::string heard = startSpeaker(fs, speakerPeer);
            if (!heard.empty()) {
                row.note = heard;
                finish(api, fs, row);
                return row;
            }
        }
        const ForwarderTally tally(*fs.forwarder);
        const Clock::time_point eventAt = Clock::now();
        if (!fs.forwarder->rebind()) {
            row.note = "the forwarder could not move";
            finish(api, fs, row);
            return row;
        }
        const std::string port = std::to_string(fs.forwarder->upstreamPort());
        const std::vector<std::string> vouched{"Validated ", "127.0.0.1]:" + port + ","};
        const Clock::time_point watchEnd = eventAt + options.idleAfterRebinding;
        hvtest::waitUntil(
            [&] {
                if (moved.linesContainingAll(vouched).value_or(0) == 0) return ended(idx);
                row.vouchedS = toSeconds(Clock::now() - eventAt);
                return true;
            },
            until(watchEnd));
        if (SessionEvents::waitForState(idx, HV_STREAM_DISCONNECTED, until(watchEnd))) {
            row.note = endedNote(idx, eventAt, "rebinding");
        } else {
            const Clock::time_point typed = Clock::now();
            const std::string after = format(" %.0f s after the rebinding", toSeconds(typed - eventAt));
            if (hvtest::typeAndWait(api, *fs.session, "printf '%s%s\\n' ALI VE\n", "ALIVE\n")) {
                row.measured = row.intact = true;
                row.note = "established" + after + ", a command answered in " +
                           format("%.2f s", toSeconds(Clock::now() - typed));
            } else {
                row.note = ended(idx) ? endedNote(idx, eventAt, "rebinding") : "no answer to a command typed" + after;
            }
        }
        if (!row.vouchedS) {
            const std::optional<size_t> lines = moved.linesContainingAll(vouched);
            if (!lines)
                appendNote(row.note, libraryLogProblem());
            else if (*lines > 0)
                appendNote(row.note, "port " + port + " vouched for only after the watch");
            else
                appendNote(row.note, "no \"Validated\" line for port " + port);
        }
        tally.into(row);
        addCarrierLines(row, moved);
        if (speakerPeer) {
            using Kind = hvtest::ProbeResponder::Kind;
            const uint64_t before = speakerPeer->receivedBetween(Kind::Dtls, Clock::time_point(), eventAt);
            appendNote(row.note, "the speaker got " + std::to_string(speakerPeer->received(Kind::Dtls)) +
                                     " DTLS datagrams" +
                                     (before > 0 ? " (" + std::to_string(before) + " before the move)" : ""));
            const std::optional<size_t> carried =
                moved.linesContainingAll({"Carrier", speakerAddressText(*speakerPeer)});
            if (carried) appendNote(row.note, std::to_string(*carried) + " Carrier lines name the speaker");
        }
        noteBypass(fs, row);
        finish(api, fs, row);
        return row;
    }

    // The speaker's address and port as the library's log lines write them.
    static std::string speakerAddressText(const hvtest::ProbeResponder& speaker) {
        return std::string(kSpeakerText) + "]:" + std::to_string(speaker.port()) + ",";
    }

    // Starts the speaker at the session's port and waits until the library
    // has heard its ping (a pong came back); empty then, else what failed.
    std::string startSpeaker(const ForwardedSession& fs, std::unique_ptr<hvtest::ProbeResponder>& speaker) const {
        try {
            speaker = std::make_unique<hvtest::ProbeResponder>(kSpeakerAddress, fs.session->inputs.internalPort);
        } catch (const std::runtime_error& e) {
            return std::string("no speaker: ") + e.what();
        }
        using Kind = hvtest::ProbeResponder::Kind;
        if (!hvtest::waitUntil([&] { return speaker->received(Kind::Pong) > 0; }, kSpeakerHeard))
            return "the library did not answer the speaker's ping";
        return std::string();
    }
};

}  // namespace

const char* closeReasonText(int32_t reason) {
    switch (reason) {
        case HV_CLOSE_ORDERLY: return "orderly";
        case HV_CLOSE_PATHS_TIMED_OUT: return "paths timed out";
        case HV_CLOSE_HANDSHAKE_FAILED: return "handshake failed";
        case HV_CLOSE_DTLS_TIMED_OUT: return "DTLS timed out";
        case HV_CLOSE_CONNECTION_FAILED: return "connection failed";
        case HV_CLOSE_LOCAL_ERROR: return "local error";
        default: return "unknown";
    }
}

StallFigures runStalls(const StallOptions& options) {
    StallFigures f;
    const hvtest::HvApi& api = hvtest::hvApi();
    if (!hvtest::hvLoadError().empty()) {
        f.carrierChanges = "not measured";
        f.carrierNote = "library not loaded: " + hvtest::hvLoadError();
        return f;
    }
    f.libraryLoaded = true;
    hvtest::Library lib(options.rateMbps, options.rateMbps);
    if (lib.created != HV_OK) {
        f.carrierChanges = "not measured";
        f.carrierNote = "hv_create failed";
        return f;
    }
    Bench bench{api, options, std::nullopt};
    bench.runLog.emplace();
    bench.rebindings(f.rows, false);
    bench.blackholes(f.rows, f);
    bench.rebindings(f.rows, true);
    f.rows.push_back(bench.idleRebinding(false));
    f.rows.push_back(bench.idleRebinding(true));
    return f;
}

void printStalls(const StallFigures& f, const StallOptions& options) {
    const std::string problem = libraryLogProblem();
    std::printf("\nStalls: the fake agent behind a NAT-like forwarder on loopback; the direct path changes\n"
                "halfway through a transfer, or while the session is idle\n");
    const char* row = "%-66s %7s %7s %7s %7s %6s %9s  %s\n";
    std::printf(row, "stalls", "gap s", "1st s", "2nd s", "vouch s", "intact", "forwarded", "note");
    auto cell = [](std::optional<double> s) { return s ? format("%.2f", *s) : std::string("-"); };
    for (const StallRow& r : f.rows) {
        auto timed = [&](double s) { return cell(r.measured && r.transfer ? std::optional(s) : std::nullopt); };
        const std::string forwarded = r.measured || r.forwarded ? std::to_string(r.forwarded) : "-";
        std::printf(row, r.scenario.c_str(), timed(r.longestGapS).c_str(), timed(r.firstHalfS).c_str(),
                    timed(r.secondHalfS).c_str(), cell(r.vouchedS).c_str(), !r.measured ? "-" : r.intact ? "yes" : "NO",
                    forwarded.c_str(), r.note.c_str());
    }
    std::printf("%-66s %s%s%s\n",
                ("idle " + std::to_string(options.idle.count()) + " s, direct and relayed live: carrier changes")
                    .c_str(),
                f.carrierChanges.c_str(), f.carrierNote.empty() ? "" : "  ", f.carrierNote.c_str());
    std::printf("\ngap: the longest time between two arrivals of the transfer (output: deliveries to the\n"
                "caller; input: reads of what the remote shell received, written into a FIFO here). 1st:\n"
                "from the command to the event, when half the bytes had come; 2nd: from the event to the\n"
                "last byte. The rebinding gives the agent's mapping a new port (what the library sends to\n"
                "the old one is lost); the blackhole drops every datagram of the direct path both ways.\n"
                "forwarded: datagrams through the forwarder during the transfer. Carrier changes: lines\n"
                "with \"Carrier\" in the library's log, which this process keeps to itself%s.\n"
                "Idle rebinding: an established session left alone for %lld s, its agent adding no record\n"
                "to prove a moved address, then the mapping moves; vouch: from the move to the library's\n"
                "\"Validated\" line for the new port; intact: still established %lld s after the move and a\n"
                "command typed then answered; forwarded: from the move to that answer. Speaker: a probe\n"
                "responder at %s pings the library's port just before the move, the library answers,\n"
                "and it answers pings from then on; it counts the DTLS datagrams that reach it.\n",
                problem.empty() ? "" : (" -- NOT HERE: " + problem).c_str(),
                static_cast<long long>(options.idleBeforeRebinding.count()),
                static_cast<long long>(options.idleAfterRebinding.count()), kSpeakerText);
}

}  // namespace bench
