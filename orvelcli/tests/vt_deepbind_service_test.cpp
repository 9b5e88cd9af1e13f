// vt with a command, end to end: the real program and library, the fake
// service's meeting starting a fake agent with a real shell, the fake relay.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "orvelapi/json_reader.h"
#include "child_process.h"
#include "probe_responder.h"
#include "support/vt_fixture.h"
#include "wait_until.h"

namespace {

using orveltest::kVtAgent;
using hvtest::ProcessResult;

// The recorded create-meeting body.
orvelapi::JsonValue meetingBody(hvtest::FakeService& service) {
    for (const auto& request : service.requests()) {
        if (request.method == "POST" && request.path == "/v1/meetings") {
            auto parsed = orvelapi::parseJson(request.body);
            if (parsed) return orvelapi::toJsonValue(*parsed.value);
        }
    }
    return {};
}

const orvelapi::JsonValue& at(const orvelapi::JsonValue& v, std::initializer_list<const char*> path) {
    static const orvelapi::JsonValue missing;
    const orvelapi::JsonValue* cur = &v;
    for (const char* key : path) {
        cur = cur->find(key);
        if (cur == nullptr) return missing;
    }
    return *cur;
}

class Vt : public orveltest::VtTest {
protected:
    // Kills the agent (SIGKILL) in the middle of a command, with strays from
    // its address after it died when asked: the output so far, then a
    // failure.
    void killTheAgentMidCommand(bool strays) {
        hvtest::ChildProcess orvel(vtCommandLine({kVtAgent, "echo", "started-$((40+2));", "sleep", "100"}),
                                   hvtest::ChildStream::file("/dev/null"), hvtest::ChildStream::pipe(),
                                   hvtest::ChildStream::file(m_peers.file("stderr")));
        ASSERT_TRUE(orvel.readUntil("started-42\r\n", std::chrono::seconds(60))) << diagnostics();
        ASSERT_NE(agentPid(), 0);
        kill(agentPid(), SIGKILL);
        std::unique_ptr<hvtest::StraySource> source;
        if (strays) {
            source = straysFromTheAgent();
            ASSERT_TRUE(source) << "the agent's port " << agentPort() << " did not come free" << diagnostics();
        }
        EXPECT_EQ(orvel.wait(std::chrono::seconds(120)), 1) << diagnostics();
        if (source) {
            EXPECT_GT(source->sent(), 0u);
            // The library's datagrams for the agent came to it: the strays
            // came from where the library knew the agent.
            EXPECT_GT(source->received(), 0u);
        }
        const std::string err = hvtest::readFile(m_peers.file("stderr"));
        EXPECT_EQ(err.rfind("Error: connection lost\nUsage:\n", 0), 0u) << err;
    }

    // Kills the agent of the running program (SIGKILL) once its session is
    // established, and takes its port with a process that answers pings as
    // any speaker of the probe format does: the path stays live by the
    // echoes, but no record comes, and the program ends with a connection
    // lost once the library's bound has passed, no sooner than atLeast after
    // the port was taken.
    void killTheAgentAndAnswerItsPings(hvtest::ChildProcess& orvel, std::chrono::seconds atLeast) {
        ASSERT_NE(agentPid(), 0);
        kill(agentPid(), SIGKILL);
        const std::unique_ptr<hvtest::ProbeResponder> responder =
            hvtest::ProbeResponder::whenFree(agentPort(), std::chrono::seconds(30));
        ASSERT_TRUE(responder) << "the agent's port " << agentPort() << " did not come free" << diagnostics();
        const auto taken = std::chrono::steady_clock::now();
        EXPECT_EQ(orvel.wait(std::chrono::seconds(120)), 1) << diagnostics();
        const auto endedAfter = std::chrono::steady_clock::now() - taken;
        RecordProperty("ended_after_port_taken_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(endedAfter).count()));
        EXPECT_GE(endedAfter, atLeast);
        EXPECT_GT(responder->answered(), 0u);
        const std::string err = hvtest::readFile(m_peers.file("stderr"));
        EXPECT_EQ(err.rfind("Error: connection lost\nUsage:\n", 0), 0u) << err;
        const std::string log = libraryLog();
        EXPECT_NE(log.find("[orvelcli] exec: connection lost (close reason 3)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Peer timed out: no record for "), std::string::npos) << log;
    }
};

TEST_F(Vt, RunsOneCommandOnTheAgentsShell) {
    const ProcessResult r = vt({kVtAgent, "--", "echo", "hello"});
    EXPECT_EQ(r.exitStatus, 0) << r.err << diagnostics();
    EXPECT_EQ(r.err, "");
    // The remote terminal's echo of the typed line, then the command's output.
    EXPECT_NE(r.out.find("echo hello\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nhello\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Connecting to"), std::string::npos);

    // What the program told the agent through the meeting.
    const auto body = meetingBody(service());
    EXPECT_EQ(at(body, {"agent"}), orvelapi::JsonValue(kVtAgent));
    const auto& request = at(body, {"request"});
    EXPECT_EQ(at(request, {"type"}), orvelapi::JsonValue(1));
    EXPECT_EQ(at(request, {"commanderVersion"}), orvelapi::JsonValue(21));
    // Standard output is no terminal: 80 by 40.
    EXPECT_EQ(at(request, {"width"}), orvelapi::JsonValue(80));
    EXPECT_EQ(at(request, {"height"}), orvelapi::JsonValue(40));
    EXPECT_EQ(at(request, {"commanderCert"}).asString().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // The relay answered: it is in the relay connections and offered to the agent.
    const auto& conns = at(body, {"relay_conns"});
    ASSERT_TRUE(conns.isArray());
    ASSERT_EQ(conns.asArray().size(), 1u);
    EXPECT_EQ(at(conns.asArray()[0], {"relay_type"}), orvelapi::JsonValue("UDP_PROXY"));
    EXPECT_EQ(at(conns.asArray()[0], {"relay_addr", "port"}), orvelapi::JsonValue(m_relay->port()));
    EXPECT_EQ(at(request, {"relayOutputs", "relayApiKeys"}), orvelapi::JsonValue(orvelapi::JsonArray{orveltest::kRelayKey}));
    EXPECT_EQ(at(request, {"relayOutputs", "relayMiMoOrigins"}), orvelapi::JsonValue("AA=="));
    EXPECT_EQ(at(request, {"connInputs", "relayMiMoOrigins"}), orvelapi::JsonValue("AA=="));
    // No failure was logged.
    EXPECT_EQ(libraryLog().find("[orvelcli]"), std::string::npos) << libraryLog();
}

TEST_F(Vt, LargeOutputArrivesCompleteAndInOrder) {
    constexpr int kLines = 150000;  // about 1 MB with the terminal's line ends
    const ProcessResult r = vt({kVtAgent, "seq", "1", std::to_string(kLines)});
    ASSERT_EQ(r.exitStatus, 0) << r.err << diagnostics();
    EXPECT_GT(r.out.size(), 1000000u);
    EXPECT_TRUE(orveltest::holdsNumberedLines(r.out, kLines));
}

// Standard output a pipe that the test reads in its own way.
class VtOutputPipe : public orveltest::VtTest {
protected:
    static constexpr int kLines = 100000;

    // Starts `vt <agent> seq 1 100000` with standard output into the pipe.
    void start(bool nonBlocking) {
        ASSERT_EQ(pipe2(m_pipe, O_CLOEXEC), 0);
        if (nonBlocking) fcntl(m_pipe[1], F_SETFL, fcntl(m_pipe[1], F_GETFL) | O_NONBLOCK);
        m_orvel = std::make_unique<hvtest::ChildProcess>(
            vtCommandLine({kVtAgent, "seq", "1", std::to_string(kLines)}), hvtest::ChildStream::file("/dev/null"),
            hvtest::ChildStream::descriptor(m_pipe[1]), hvtest::ChildStream::file(m_peers.file("stderr")));
        close(m_pipe[1]);
        m_pipe[1] = -1;
    }
    // Reads up to `most` bytes (blocking); false at the end of the output.
    bool read(std::size_t most) {
        std::string chunk(most, '\0');
        const ssize_t n = ::read(m_pipe[0], chunk.data(), chunk.size());
        if (n > 0) m_out.append(chunk.data(), static_cast<std::size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    }
    void expectAllLinesAndSuccess() {
        EXPECT_EQ(m_orvel->wait(std::chrono::seconds(120)), 0) << hvtest::readFile(m_peers.file("stderr")) << diagnostics();
        EXPECT_TRUE(orveltest::holdsNumberedLines(m_out, kLines));
    }
    void TearDown() override {
        m_orvel.reset();
        for (int fd : m_pipe) {
            if (fd >= 0) close(fd);
        }
        orveltest::VtTest::TearDown();
    }

    int m_pipe[2] = {-1, -1};
    std::unique_ptr<hvtest::ChildProcess> m_orvel;
    std::string m_out;
};

TEST_F(VtOutputPipe, ASlowReaderGetsEveryLine) {
    start(false);
    // About 500 KB/s, slower than the agent sends.
    while (read(4096)) std::this_thread::sleep_for(std::chrono::milliseconds(8));
    expectAllLinesAndSuccess();
}

TEST_F(VtOutputPipe, ANonBlockingPipeReadLateGetsEveryLine) {
    start(true);
    // The reader starts once the pipe is full and the agent has sent
    // everything and gone: the program has met a full pipe many times.
    const int capacity = fcntl(m_pipe[0], F_GETPIPE_SZ);
    ASSERT_TRUE(hvtest::waitUntil(
        [&] {
            int queued = 0;
            ioctl(m_pipe[0], FIONREAD, &queued);
            const pid_t agent = agentPid();
            return (queued >= capacity - 16 * 255 && agent != 0 && orveltest::processEnded(agent)) ||
                   !m_orvel->running();
        },
        std::chrono::seconds(120)))
        << diagnostics();
    while (read(65536)) {
    }
    expectAllLinesAndSuccess();
}

// An agent that dies in the middle of the command: the output so far, then
// a failure.
TEST_F(Vt, AnAgentKilledMidCommandIsAConnectionLost) {
    killTheAgentMidCommand(false);
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection lost (close reason "), std::string::npos) << libraryLog();
}

// The same while its address and port, taken by someone else once free,
// keep sending to the library: nothing of that keeps the session alive, and
// it ends as its paths time out.
TEST_F(Vt, AnAgentKilledMidCommandIsAConnectionLostWhateverComesFromItsAddress) {
    killTheAgentMidCommand(true);
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection lost (close reason 1)\n"), std::string::npos)
        << libraryLog();
}

// The agent killed once the session is established, before the program
// typed the command (the remote shell greets for a long while, and the
// program waits for a pause in its output), and its port taken by a
// process that answers pings as any speaker of the probe format does: the
// path stays live by the echoes, but no record answers the command, and
// the session ends as lost once the library's bound has passed.
TEST_F(Vt, AnAgentKilledBeforeTheCommandIsAConnectionLostWhateverAnswersItsPings) {
    std::ofstream(m_peers.path() + "/shellrc", std::ios::app)
        << "i=0; while [ $i -lt 300 ]; do echo greeting; sleep 0.1; i=$((i+1)); done\n";
    hvtest::ChildProcess orvel(vtCommandLine({kVtAgent, "echo", "never-$((40+2))"}),
                               hvtest::ChildStream::file("/dev/null"), hvtest::ChildStream::pipe(),
                               hvtest::ChildStream::file(m_peers.file("stderr")));
    ASSERT_TRUE(hvtest::waitUntil([&] { return agentLog().find("DTLS session established") != std::string::npos; },
                                  std::chrono::seconds(60)))
        << diagnostics();
    killTheAgentAndAnswerItsPings(orvel, std::chrono::seconds(29));
}

// The agent killed once the session is idle: the command went out and its
// echo came back, and the command prints nothing while the program waits
// for its output, so neither side has anything to send. Its port is taken
// by a process that answers pings: the path stays live by the echoes and
// nothing the program sent waits for an acknowledgement, yet the session
// still ends as lost once no record has come for the library's bound.
TEST_F(Vt, AnAgentKilledWhileIdleIsAConnectionLostWhateverAnswersItsPings) {
    hvtest::ChildProcess orvel(vtCommandLine({kVtAgent, "sleep", "600"}), hvtest::ChildStream::file("/dev/null"),
                               hvtest::ChildStream::pipe(), hvtest::ChildStream::file(m_peers.file("stderr")));
    ASSERT_TRUE(hvtest::waitUntil([&] { return agentLog().find("DTLS session established") != std::string::npos; },
                                  std::chrono::seconds(60)))
        << diagnostics();
    // The remote terminal's echo of the typed command: the shell has it.
    ASSERT_TRUE(orvel.readUntil("sleep 600\r\n", std::chrono::seconds(60))) << diagnostics();
    // Long enough for the program's acknowledgement of the echo to go out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The bound counts from the agent's last record, the echo a second or so
    // before the kill.
    killTheAgentAndAnswerItsPings(orvel, std::chrono::seconds(25));
}

TEST_F(Vt, WindowFlagsGoIntoTheMeeting) {
    const ProcessResult r = vt({"--cols", "132", kVtAgent, "stty", "size"});
    EXPECT_EQ(r.exitStatus, 0) << r.err << diagnostics();
    const auto request = at(meetingBody(service()), {"request"});
    EXPECT_EQ(at(request, {"width"}), orvelapi::JsonValue(132));
    EXPECT_EQ(at(request, {"height"}), orvelapi::JsonValue(40));
    // Standard output is no terminal: the agent keeps the meeting's size.
    EXPECT_NE(r.out.find("\r\n40 132\r\n"), std::string::npos) << r.out;
}

class VtWithoutRelays : public orveltest::VtTest {
    std::string relaysJson() const override { return "[]"; }
};

TEST_F(VtWithoutRelays, DirectPathsAlone) {
    const ProcessResult r = vt({kVtAgent, "echo", "direct"});
    EXPECT_EQ(r.exitStatus, 0) << r.err << diagnostics();
    EXPECT_NE(r.out.find("\r\ndirect\r\n"), std::string::npos) << r.out;
    const auto body = meetingBody(service());
    EXPECT_EQ(at(body, {"relay_conns"}), orvelapi::JsonValue(orvelapi::JsonArray{}));
    EXPECT_EQ(at(body, {"request", "relayOutputs", "relayApiKeys"}), orvelapi::JsonValue(orvelapi::JsonArray{}));
    EXPECT_EQ(at(body, {"request", "relayOutputs", "relayMiMoOrigins"}), orvelapi::JsonValue(""));
}

class VtWrongCertificate : public orveltest::VtTest {
    std::vector<std::string> agentArgs() override { return {"--wrong-cert", "--lifetime", "60"}; }
};

TEST_F(VtWrongCertificate, ConnectionFailed) {
    const ProcessResult r = vt({kVtAgent, "echo", "never"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: connection failed\nUsage:\n  orvel vt <agent-id> [command...] [flags]\n", 0), 0u)
        << r.err << diagnostics();
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection failed (disconnected before connected)\n"),
              std::string::npos)
        << libraryLog();
}

// The agent's paths stay alive (it answers pings) but it drops every DTLS
// datagram, so the session never becomes established.
class VtHandshakeNeverCompletes : public orveltest::VtTest {
    std::vector<std::string> agentArgs() override {
        return {"--drop", "1", "--handshake-timeout", "90", "--lifetime", "90"};
    }
};

TEST_F(VtHandshakeNeverCompletes, ConnectionTimeoutAfterThirtySeconds) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = vt({kVtAgent, "echo", "never"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: connection timeout\n", 0), 0u) << r.err << diagnostics();
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection timeout (30s)\n"), std::string::npos) << libraryLog();
}

// Failures of the service's answers, before any agent is involved.
class VtServiceErrors : public orveltest::VtTest {
protected:
    void scriptMeeting(int status, const std::string& body, const char* contentType = "application/json") {
        hvtest::ScriptedAnswer answer;
        answer.method = "POST";
        answer.path = "/v1/meetings";
        answer.status = status;
        answer.body = body;
        answer.contentType = contentType ? std::optional<std::string>(contentType) : std::nullopt;
        service().script(answer);
    }
    std::string firstErrorLine(const ProcessResult& r) const { return r.err.substr(0, r.err.find('\n')); }
};

TEST_F(VtServiceErrors, MeetingRefusals) {
    const struct {
        int status;
        std::string body;
        const char* contentType;
        std::string error;
    } cases[] = {
        {409, R"({"error":{"message":"busy","type":"agent_busy_error"}})", "application/json",
         "Error: agent is busy with another session"},
        {404, R"({"error":{"message":"gone","type":"agent_offline_error"}})", "application/json", "Error: agent is offline"},
        {402, R"({"error":{"message":"pay","type":"team_suspended_error"}})", "application/json",
         "Error: team is suspended — update your payment method"},
        {400, R"({"error":{"message":"too old","type":"agent_feature_unsupported_error"}})", "application/json",
         "Error: agent does not support virtual terminals (update agent)"},
        {429, R"({"error":{"message":"slow down","type":"rate_limit_error"}})", "application/json",
         "Error: rate_limit_error: slow down"},
        {502, "<html>bad gateway</html>", "text/html", "Error: create meeting failed (HTTP 502): <html>bad gateway</html>"},
        {200, "<html>ok</html>", "text/html", "Error: unexpected response (content-type: text/html, length: 15)"},
    };
    for (const auto& c : cases) {
        scriptMeeting(c.status, c.body, c.contentType);
        const ProcessResult r = vt({kVtAgent, "true"});
        EXPECT_EQ(r.exitStatus, 1) << c.body;
        EXPECT_EQ(firstErrorLine(r), c.error);
        if (c.status != 200) {
            EXPECT_NE(libraryLog().find("[orvelcli] create meeting HTTP " + std::to_string(c.status) + ": " + c.body +
                                        "\n"),
                      std::string::npos)
                << libraryLog();
        }
    }
}

TEST_F(VtServiceErrors, InteractiveSaysWhereItConnectsBeforeTheMeetingFails) {
    scriptMeeting(409, R"({"error":{"message":"busy","type":"agent_busy_error"}})");
    const ProcessResult r = vt({kVtAgent});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "Connecting to " + kVtAgent + "...\n");
    EXPECT_EQ(firstErrorLine(r), "Error: agent is busy with another session");
}

TEST_F(VtServiceErrors, RelayFetchFailures) {
    hvtest::ScriptedAnswer answer;
    answer.path = "/v1/relays";
    answer.status = 503;
    answer.body = R"({"error":{"message":"later","type":"api_error"}})";
    service().script(answer);
    ProcessResult r = vt({kVtAgent, "true"});
    EXPECT_EQ(firstErrorLine(r), "Error: get relays (HTTP 503): " + answer.body);
    EXPECT_NE(libraryLog().find("[orvelcli] get relays HTTP 503: " + answer.body + "\n"), std::string::npos);

    // Unknown agent: the service's own 404 on the relays.
    r = vt({"agent_unknown", "true"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(firstErrorLine(r).rfind("Error: get relays (HTTP 404): ", 0), 0u) << r.err;
}

// What the service and the agent send is checked before it reaches the library.
TEST_F(VtServiceErrors, UntrustedMeetingResponses) {
    const std::string agentCert = "\"agentCert\":\"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n\"";
    const struct {
        std::string response;
        std::string error;
    } cases[] = {
        {"null", "Error: agent returned no connection inputs"},
        {"{" + agentCert + "}", "Error: agent returned no connection inputs"},
        {R"({"connInputs":[]})", "Error: agent returned no connection inputs"},
        {R"({"connInputs":[{"internalPort":70000}]})", "Error: parse agent response: "},
        {R"({"connInputs":[{"relayMiMoOrigins":"!!"}]})", "Error: parse agent response: "},
        {R"({"connInputs":[{"relayRtts":[-1]}]})", "Error: parse agent response: "},
        {R"({"connInputs":[{"internalPort":1,"internalIpv6s":["AQIDBA=="]}]})",
         "Error: add agent outputs: internal ipv6 0: ipv6 must be 16 bytes, got 4"},
        {R"({"connInputs":[{"internalPort":1,"relayReflexiveAddrs":[{"ipv6":"AAAA","port":1},{"ipv6":"%","port":2}]}]})",
         "Error: add agent outputs: external ipv6 0: ipv6 must be 16 bytes, got 3"},
    };
    for (const auto& c : cases) {
        scriptMeeting(200, R"({"object":"meeting","response":)" + c.response + "}");
        const ProcessResult r = vt({kVtAgent, "true"});
        EXPECT_EQ(r.exitStatus, 1) << c.response;
        EXPECT_EQ(firstErrorLine(r).substr(0, c.error.size()), c.error) << r.err;
    }
    EXPECT_NE(libraryLog().find("[orvelcli] agent returned no connection inputs\n"), std::string::npos);
    EXPECT_NE(libraryLog().find("[orvelcli] add agent outputs failed: internal ipv6 0: "), std::string::npos);
}

class VtBadRelays : public orveltest::VtTest {
protected:
    std::string relaysJson() const override { return m_relays; }
    std::string m_relays = "[]";
};

TEST_F(VtBadRelays, RelayRecordsThatCannotBeUsed) {
    const struct {
        std::string relays, error;
    } cases[] = {
        {R"([{"addr":{"ipv6":"AQIDBA==","port":1},"api_key":"cmVsYXktMDE=","type":"UDP_PROXY"}])",
         "Error: failed to add relay outputs: relay 0: ipv6 must be 16 bytes, got 4"},
        {R"([{"addr":{"ipv6":")" + orveltest::mappedAddress("127.0.0.1") +
             R"(","port":1},"api_key":"cmVsYXktMDE=","type":"UDP_PROXY"},)"
             R"({"addr":{"ipv6":")" + orveltest::mappedAddress("127.0.0.1") +
             R"(","port":2},"api_key":"not base64","type":"UDP_PROXY"}])",
         "Error: failed to add relay outputs: relay 1 api key: illegal base64 data at input byte 3"},
    };
    for (const auto& c : cases) {
        m_relays = c.relays;
        service().setState(state());
        const ProcessResult r = vt({kVtAgent, "true"});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
    }
    EXPECT_NE(libraryLog().find("[orvelcli] add relay outputs failed: relay 1 api key: "), std::string::npos);
}

}  // namespace
