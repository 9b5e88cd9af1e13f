// The virtual terminal end to end: the test build of orvel with the real
// library beside it, the fake service brokering meetings for real (its
// meeting hook starts a fake agent with a real shell on each meeting), and
// the fake relay as the service's one relay. All of it on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_relay.h"
#include "file_text.h"
#include "log_lines.h"
#include "orvelapi/base64.h"
#include "orvelapi/json_reader.h"
#include "stray_source.h"
#include "support/service_fixture.h"
#include "wait_until.h"

namespace orveltest {

inline const std::string kVtAgent = "agent_6Jm2Qx8Vn4Rb1Tc9Lw3Kz5";
inline const std::string kRelayKey = "cmVsYXktMDE=";  // 8 bytes
inline constexpr const char* kPrompt = "vt$ ";

// Base64 of an IPv4 address as IPv4-mapped IPv6.
inline std::string mappedAddress(const char* ipv4) {
    std::string bytes(16, '\0');
    bytes[10] = bytes[11] = '\xff';
    in_addr a{};
    inet_pton(AF_INET, ipv4, &a);
    std::memcpy(&bytes[12], &a, 4);
    return orvelapi::base64Encode(bytes);
}

// Whether `text` holds the lines 1 to `count`, each once and in order. Lines
// that are not all digits (prompts, the typed command) are skipped.
inline ::testing::AssertionResult holdsNumberedLines(const std::string& text, int count) {
    std::istringstream lines(text);
    std::string line;
    int expected = 1;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || !std::all_of(line.begin(), line.end(), ::isdigit)) continue;
        if (line != std::to_string(expected)) {
            return ::testing::AssertionFailure() << "line " << line << " where " << expected << " belongs";
        }
        ++expected;
    }
    if (expected != count + 1) return ::testing::AssertionFailure() << "the lines end at " << expected - 1;
    return ::testing::AssertionSuccess();
}

// The state letter of a process ('R', 'S', 'T' stopped, 'Z' ended but not
// reaped), or 0 when it is gone.
inline char processState(pid_t pid) {
    const std::string stat = hvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}
inline bool processEnded(pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

class VtTest : public ServiceTest {
protected:
    void SetUp() override {
        HV_REQUIRE_ISOLATED_LOG();
        m_relay = std::make_unique<test_peers::FakeRelay>();
        std::string args = "[";
        for (const auto& a : agentArgs()) args += (args.size() > 1 ? ",\"" : "\"") + a + "\"";
        args += "]";
        setenv("FAKE_AGENT", HV_FAKE_AGENT, 1);
        setenv("FAKE_AGENT_ARGS", args.c_str(), 1);
        setenv("FAKE_AGENT_DIR", m_agents.path().c_str(), 1);
        // One prompt whoever runs the tests (a shell run by root ignores PS1
        // from the environment, but reads the start-up file ENV names).
        const std::string startup = m_peers.path() + "/shellrc";
        std::ofstream(startup) << "PS1='" << kPrompt << "'\n";
        setenv("ENV", startup.c_str(), 1);
        setenv("PS1", kPrompt, 1);
        ServiceTest::SetUp();
        // Where the library's log goes when /var/log could not be made private.
        mkdir((m_home.path() + "/.local").c_str(), 0755);
        mkdir((m_home.path() + "/.local/state").c_str(), 0755);
    }

    std::string hookPath() override { return std::string(HV_SOURCE_ROOT) + "/testing/fake_service/agent_hook.py"; }

    // Further arguments of every agent the hook starts.
    virtual std::vector<std::string> agentArgs() { return {"--lifetime", "120"}; }

    std::string relayJson() const {
        return R"({"addr":{"ipv6":")" + mappedAddress("127.0.0.1") + R"(","port":)" +
               std::to_string(m_relay->port()) + R"(},"api_key":")" + kRelayKey + R"(","type":"UDP_PROXY"})";
    }
    virtual std::string relaysJson() const { return "[" + relayJson() + "]"; }

    std::string state() override {
        return R"({"teams":[{"id":"team_0vt","name":"VT","role":"admin","is_suspended":false,"created_at":1700000000,"object":"team"}],)"
               R"("agents":[{"id":")" + kVtAgent + R"(","team":"team_0vt","name":"/lab/pi","status":"online",)"
               R"("created_at":1700000000,"object":"agent"}],"relays":)" + relaysJson() + "}";
    }

    hvtest::ProcessResult vt(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {kTestOrvel, "vt"};
        argv.insert(argv.end(), words.begin(), words.end());
        hvtest::RunOptions options;
        options.env["HOME"] = m_home.path();
        options.env["TZ"] = "UTC";
        options.workingDirectory = m_home.path();
        options.timeout = std::chrono::seconds(120);
        return hvtest::runProcess(argv, options);
    }

    // The library's log as the program left it.
    std::string libraryLog() const {
        std::string text = hvtest::readFile(hvtest::isolatedLogFile());
        if (text.empty()) text = hvtest::readFile(m_home.path() + "/.local/state/Halvenro/hv_commander.log");
        return text;
    }
    // What the agent of the n-th meeting (from 1) wrote on standard error.
    std::string agentLog(int meeting = 1) const {
        return hvtest::readFile(m_agents.path() + "/meeting-" + std::to_string(meeting) + "/stderr");
    }
    // The process id of the agent the n-th meeting (from 1) started; 0 while
    // there is none.
    pid_t agentPid(int meeting = 1) {
        auto state = orvelapi::parseJson(service().stateJson());
        if (!state) return 0;
        const orvelapi::JsonValue value = orvelapi::toJsonValue(*state.value);
        const orvelapi::JsonValue* agents = value.isObject() ? value.find("fake_agents") : nullptr;
        if (agents == nullptr || !agents->isArray() || agents->asArray().size() < static_cast<std::size_t>(meeting)) return 0;
        const orvelapi::JsonValue& agent = agents->asArray()[static_cast<std::size_t>(meeting - 1)];
        const orvelapi::JsonValue* pid = agent.isObject() ? agent.find("pid") : nullptr;
        return pid != nullptr && pid->isNumber() ? static_cast<pid_t>(pid->asNumber()) : 0;
    }
    // The program started as the user would, beside the test: `HOME` is the
    // test's home.
    std::vector<std::string> vtCommandLine(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {"env", "HOME=" + m_home.path(), "TZ=UTC", kTestOrvel, "vt"};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    std::string diagnostics() const { return "\n--- library log:\n" + libraryLog() + "\n--- agent:\n" + agentLog(); }

    // The library's UDP port, as the n-th meeting's request gave it to the
    // agent, and the agent's, as its response gave it back; 0 when unknown.
    std::uint16_t libraryPort(int meeting = 1) const {
        return meetingPort(meeting, "request.json", [](const orvelapi::JsonValue& v) { return v.find("connInputs"); });
    }
    std::uint16_t agentPort(int meeting = 1) const {
        return meetingPort(meeting, "response.json", [](const orvelapi::JsonValue& v) -> const orvelapi::JsonValue* {
            const orvelapi::JsonValue* inputs = v.find("connInputs");
            return inputs != nullptr && inputs->isArray() && !inputs->asArray().empty() ? &inputs->asArray()[0]
                                                                                       : nullptr;
        });
    }

    // Strays (junk, pings, pongs and acknowledgements echoing nothing the
    // library sent, DTLS-shaped records) from the address and port of the
    // n-th meeting's agent, which the test has killed, to the library's
    // port every 50 ms while the result lives: they start once the agent's
    // port is free. Null when it never was, or the ports are unknown.
    std::unique_ptr<hvtest::StraySource> straysFromTheAgent(int meeting = 1) const {
        const std::uint16_t from = agentPort(meeting);
        const std::uint16_t to = libraryPort(meeting);
        std::unique_ptr<hvtest::StraySource> strays;
        if (from == 0 || to == 0) return strays;
        hvtest::waitUntil(
            [&] {
                try {
                    strays = std::make_unique<hvtest::StraySource>(from, to, std::chrono::milliseconds(50));
                } catch (const std::runtime_error&) {
                }
                return strays != nullptr;
            },
            std::chrono::seconds(30));
        return strays;
    }

    hvtest::TempDir m_peers;
    std::unique_ptr<test_peers::FakeRelay> m_relay;
    hvtest::TempDir m_agents;

private:
    // internalPort in the object that select finds in a meeting's file.
    template <typename Select>
    std::uint16_t meetingPort(int meeting, const char* file, Select select) const {
        auto parsed = orvelapi::parseJson(
            hvtest::readFile(m_agents.path() + "/meeting-" + std::to_string(meeting) + "/" + file));
        if (!parsed) return 0;
        const orvelapi::JsonValue value = orvelapi::toJsonValue(*parsed.value);
        const orvelapi::JsonValue* inputs = value.isObject() ? select(value) : nullptr;
        const orvelapi::JsonValue* port = inputs != nullptr && inputs->isObject() ? inputs->find("internalPort") : nullptr;
        return port != nullptr && port->isNumber() ? static_cast<std::uint16_t>(port->asNumber()) : 0;
    }
};

}  // namespace orveltest
