// Whole sessions of the real library, through its C interface, with the fake
// agent at the other end and strangers on loopback beside it: sockets that
// send ClientHello-shaped and random datagrams and pings to the session's
// port before and during the handshake, or many sources at once. The
// session must still be established and carry its data intact, and no
// stranger may get more than three times what it sent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_pattern.h"
#include "dl_library.h"
#include "log_lines.h"
#include "mimo_wire.h"
#include "udp_peer.h"
#include "agent_session_test.h"
#include "vt_session.h"
#include "wait_until.h"

namespace {

using hvtest::AgentSessionOptions;
using hvtest::Bytes;
using hvtest::SessionEvents;
using hvtest::UdpPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A stranger's socket that counts the bytes it sent to the session and the
// bytes that came back.
struct Stranger {
    UdpPeer socket;
    uint64_t sent = 0;
    uint64_t received = 0;

    void send(uint16_t port, const Bytes& datagram) {
        if (socket.sendTo(port, datagram)) sent += datagram.size();
    }
    void drain() {
        for (const auto& d : socket.drain()) received += d.data.size();
    }
};

// Strangers at work until stopped: one sends a ClientHello-shaped datagram
// and a random one every 20 ms, another pings every 2 s.
class StrangerTraffic {
public:
    explicit StrangerTraffic(uint16_t port) : m_port(port), m_thread([this] { run(); }) {}
    ~StrangerTraffic() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // Read after stop.
    const Stranger& flooder() const { return m_flooder; }
    const Stranger& pinger() const { return m_pinger; }

private:
    void run() {
        uint32_t seed = 2024;
        auto next = [&] {
            seed = seed * 1103515245 + 12345;
            return static_cast<uint8_t>(seed >> 24);
        };
        auto lastPing = std::chrono::steady_clock::now() - seconds(10);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (int round = 0; !m_stopping; ++round) {
            lock.unlock();
            // A DTLS 1.2 handshake record of epoch 0 that claims a ClientHello.
            Bytes hello(120 + round % 200, 0);
            const uint8_t header[] = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            std::copy(std::begin(header), std::end(header), hello.begin());
            for (size_t i = sizeof header; i < hello.size(); ++i) hello[i] = next();
            m_flooder.send(m_port, hello);
            Bytes junk(1 + next() % 1400);
            for (uint8_t& b : junk) b = next();
            m_flooder.send(m_port, junk);
            if (std::chrono::steady_clock::now() - lastPing >= seconds(2)) {
                lastPing = std::chrono::steady_clock::now();
                m_pinger.send(m_port, hvtest::probePacket(hvtest::kPing, 1, 0, 1024));
            }
            m_flooder.drain();
            m_pinger.drain();
            lock.lock();
            m_wake.wait_for(lock, milliseconds(20), [&] { return m_stopping; });
        }
        lock.unlock();
        m_flooder.drain();
        m_pinger.drain();
    }

    uint16_t m_port;
    Stranger m_flooder;
    Stranger m_pinger;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

// Strangers' endpoints added to the session's table, by the log.
size_t strangersAdded() {
    return hvtest::strangerEndpointLines(hvtest::logMessages(hvtest::readFile(hvtest::isolatedLogFile())))
        .size();
}

class StrangersDl : public hvtest::AgentSessionTest {
protected:
    void exitAndFree(const hvtest::AgentSession& s, const std::string& exit = "exit\r") {
        EXPECT_EQ(hvtest::sendText(api, s.idx, exit), HV_OK);
        EXPECT_TRUE(SessionEvents::waitForState(s.idx, HV_STREAM_DISCONNECTED, seconds(60)))
            << agentLog(s);
        EXPECT_EQ(s.agent->waitForExit(seconds(30)), 0) << agentLog(s);
        int32_t result = HV_ERROR;
        hvtest::freeSession(api, s.idx, &result);
        EXPECT_EQ(result, HV_OK);
        EXPECT_EQ(SessionEvents::states(s.idx),
                  (std::vector<int32_t>{HV_STREAM_CONNECTING, HV_STREAM_CONNECTED,
                                        HV_STREAM_DISCONNECTED}));
    }
};

TEST_F(StrangersDl, StrangersBeforeAndDuringTheHandshakeNeitherStopNorSpoilTheSession) {
    std::unique_ptr<StrangerTraffic> strangers;
    AgentSessionOptions options;
    // The strangers are at it before the agent starts, so their datagrams
    // are the first the session hears.
    options.beforeAgent = [&](const hvtest::Inputs& in) {
        strangers = std::make_unique<StrangerTraffic>(in.internalPort);
        ASSERT_TRUE(hvtest::waitUntil([] { return strangersAdded() > 0; }, seconds(30)));
    };
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(60)))
        << agentLog(*s) << hvtest::readFile(hvtest::isolatedLogFile());

    // 100 KB through the shell and back, byte for byte, while the
    // strangers go on.
    run(*s, "stty raw -echo; printf '%s%s\\n' REA DY; head -c 102400; printf '%s%s\\n' DO NE\r",
        "READY\n");
    const std::string before = SessionEvents::takeOutput(s->idx);
    const std::string input = hvtest::bytePattern(102400, 'A');
    for (size_t at = 0; at < input.size(); at += 4096) {
        ASSERT_EQ(hvtest::sendText(api, s->idx, input.substr(at, 4096)), HV_OK);
    }
    ASSERT_TRUE(SessionEvents::waitForOutput(s->idx, "DONE\n", seconds(120))) << agentLog(*s);
    std::string output = before.substr(before.find("READY\n") + 6) + SessionEvents::takeOutput(s->idx);
    // A prompt may come between READY and the payload.
    const size_t start = output.find(input.substr(0, 64));
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(output.compare(start, input.size(), input) == 0) << "the payload differs";
    EXPECT_EQ(output.compare(start + input.size(), 5, "DONE\n"), 0);

    strangers->stop();
    for (const Stranger* stranger : {&strangers->flooder(), &strangers->pinger()}) {
        EXPECT_GT(stranger->sent, 0u);
        EXPECT_LE(stranger->received, 3 * stranger->sent)
            << "sent " << stranger->sent << ", received " << stranger->received;
    }
    exitAndFree(*s, "exit\n");  // a raw terminal turns no \r into a line end
}

TEST_F(StrangersDl, FortyStrangersThenTheAgentsHandOverAndAWorkingSession) {
    std::vector<std::unique_ptr<Stranger>> strangers;
    AgentSessionOptions options;
    options.beforeAgent = [&](const hvtest::Inputs& in) {
        for (int i = 0; i < 40; ++i) {
            strangers.push_back(std::make_unique<Stranger>());
            strangers.back()->send(in.internalPort, Bytes{0x17, static_cast<uint8_t>(i)});
        }
        // Eight of them hold the strangers' slots before the agent comes.
        ASSERT_TRUE(hvtest::waitUntil([] { return strangersAdded() >= 8; }, seconds(30)));
    };
    auto s = hvtest::startAgentSession(api, options);
    ASSERT_EQ(s->error, "") << agentLog(*s);
    ASSERT_TRUE(SessionEvents::waitForState(s->idx, HV_STREAM_CONNECTED, seconds(60)))
        << agentLog(*s);
    run(*s, "echo hel''lo\r", "hello\r\n");
    exitAndFree(*s);
    // No more than eight ever held a slot.
    EXPECT_EQ(strangersAdded(), 8u);
    for (const auto& stranger : strangers) {
        stranger->drain();
        EXPECT_LE(stranger->received, 3 * stranger->sent);
    }
}

}  // namespace
