// The transport against the fake relay on loopback, on the real clock:
// reflexive address discovery over UDP and through a TLS tunnel, and relays
// converted into endpoints that carry datagrams between two transports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.h"
#include "loopback.h"
#include "mimo_harness.h"
#include "multipath/mimo.h"
#include "net/address.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hv::TlsConfig;
using hvtest::queryInputs;
using hvtest::TransportInputs;

// A transport of the test, polled by the test's own loop.
struct Side {
    explicit Side(const TlsConfig& tunnelConfig = {}) {
        mimo = MiMo::create(0, tunnelConfig);
        EXPECT_NE(mimo, nullptr);
    }
    std::unique_ptr<MiMo> mimo;
    std::vector<hv::InputsQuery> answersSeen;  // queryInputs answers while waiting
    std::optional<TransportInputs> inputs;
};

class WithFakeRelay : public testing::Test {
protected:
    // Polls every side until the condition holds.
    bool pollUntil(const std::vector<Side*>& sides, const std::function<bool()>& condition,
                   const std::function<void()>& each = {}) {
        std::vector<MiMo*> transports;
        for (Side* side : sides) transports.push_back(side->mimo.get());
        return hvtest::pollUntil(transports, condition, each);
    }

    // Hands the relay over and waits until the side's inputs are ready.
    void resolve(std::vector<Side*> sides, MiMoOrigin origin, uint16_t port, uint8_t keySeed) {
        for (Side* side : sides) {
            const hv::MiMoOutput relay =
                hvtest::relayRecord(hvtest::mappedLoopback(port), origin, keySeed);
            ASSERT_EQ(hvtest::handOver(*side->mimo, {relay}), hv::HandOver::Taken);
        }
        ASSERT_TRUE(pollUntil(sides, [&] {
            bool all = true;
            for (Side* side : sides) {
                if (side->inputs) continue;
                TransportInputs in = queryInputs(*side->mimo);
                side->answersSeen.push_back(in.answer);
                if (in.answer == hv::InputsQuery::Written) {
                    side->inputs = in;
                } else {
                    all = false;
                }
            }
            return all;
        }));
    }

    // Sends one datagram from one side on its first path and waits for the
    // other side to receive it.
    std::vector<uint8_t> carry(Side& from, Side& to, const std::vector<uint8_t>& datagram) {
        std::vector<uint8_t> got;
        bool sent = false;
        pollUntil(
            {&from, &to}, [&] { return !got.empty(); },
            [&] {
                if (!sent) {
                    sent = from.mimo->send(datagram.data(),
                                           static_cast<int32_t>(datagram.size())) == IoResult::Ok;
                }
                uint8_t buffer[2048];
                int32_t size = sizeof buffer;
                if (to.mimo->recv(buffer, size) == IoResult::Ok) got.assign(buffer, buffer + size);
            });
        return got;
    }
};

TEST_F(WithFakeRelay, TheRelayTellsTheReflexiveAddressAndTheRoundTrip) {
    test_peers::FakeRelayOptions options;
    options.delayMs = 25;  // every answer held, so the round trip shows
    test_peers::FakeRelay relay(options);
    Side side;
    resolve({&side}, MiMoOrigin::UdpProxy, relay.port(), 1);

    ASSERT_FALSE(side.answersSeen.empty());
    // Not ready while the relay is asked.
    EXPECT_EQ(side.answersSeen.front(), hv::InputsQuery::NotReady);
    EXPECT_EQ(side.answersSeen.back(), hv::InputsQuery::Written);
    const TransportInputs& in = *side.inputs;
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(hv::addressText(in.relays[0]).text, std::string("::ffff:127.0.0.1"));
    EXPECT_EQ(in.relayPorts[0], relay.port());
    EXPECT_EQ(hv::addressText(in.reflexive[0]).text, std::string("::ffff:127.0.0.1"));
    EXPECT_EQ(in.reflexivePorts[0], side.mimo->internalPort());
    EXPECT_EQ(in.origins[0], 0);
    EXPECT_GE(in.rtts[0], 25);
    EXPECT_LT(in.rtts[0], 5000);
    EXPECT_EQ(in.internalPort, side.mimo->internalPort());
}

TEST_F(WithFakeRelay, TwoTransportsTalkThroughAConvertedUdpRelay) {
    test_peers::FakeRelay relay;
    Side commander;
    Side agent;
    resolve({&commander, &agent}, MiMoOrigin::UdpProxy, relay.port(), 7);

    for (Side* side : {&commander, &agent}) {
        ASSERT_EQ(hvtest::convert(*side->mimo, {hvtest::mappedLoopback(relay.port())},
                                  {-static_cast<int32_t>(side->inputs->rtts[0])}, {0}),
                  hv::HandOver::Taken);
        EXPECT_TRUE(side->mimo->active());
        EXPECT_EQ(side->mimo->pathOrigin(), 0);
    }
    EXPECT_EQ(carry(commander, agent, {0x17, 0xfe, 0xfd, 1}),
              (std::vector<uint8_t>{0x17, 0xfe, 0xfd, 1}));
    EXPECT_EQ(carry(agent, commander, {0x17, 0xfe, 0xfd, 2}),
              (std::vector<uint8_t>{0x17, 0xfe, 0xfd, 2}));

    // Pings cross the relay both ways: the path probes up to the full size.
    ASSERT_TRUE(pollUntil({&commander, &agent}, [&] {
        return commander.mimo->output(0).endpoint.mtu == 1472 &&
               agent.mimo->output(0).endpoint.mtu == 1472;
    }));
    const hv::SessionStats stats = commander.mimo->stats();
    EXPECT_EQ(stats.origin, 0);
    EXPECT_EQ(stats.mtu, 1472);
}

TEST_F(WithFakeRelay, ARelayReachedThroughATlsTunnel) {
    test_peers::FakeRelayOptions options;
    options.tls = true;
    test_peers::FakeRelay relay(options);
    TlsConfig tunnelConfig;
    tunnelConfig.peerCertPem = relay.certPem();
    tunnelConfig.peerHost = test_peers::FakeRelay::kTlsHostName;
    tunnelConfig.cipherList = hv::kRelayTunnelCipherList;
    tunnelConfig.method = hv::SslMethod::Tls;
    Side commander(tunnelConfig);
    Side agent;
    resolve({&commander}, MiMoOrigin::TlsTunnel, relay.port(), 9);
    resolve({&agent}, MiMoOrigin::UdpProxy, relay.port(), 9);

    EXPECT_EQ(commander.mimo->tunnelCount(), 1);
    const TransportInputs& in = *commander.inputs;
    ASSERT_EQ(in.relayCount, 1);
    EXPECT_EQ(in.origins[0], 1);
    EXPECT_EQ(in.relayPorts[0], relay.port());
    // The relay saw the tunnel's TCP connection, not the UDP socket.
    EXPECT_EQ(hv::addressText(in.reflexive[0]).text, std::string("::ffff:127.0.0.1"));
    EXPECT_NE(in.reflexivePorts[0], commander.mimo->internalPort());

    ASSERT_EQ(hvtest::convert(*commander.mimo, {hvtest::mappedLoopback(relay.port())}, {-1}, {1}),
              hv::HandOver::Taken);
    ASSERT_EQ(hvtest::convert(*agent.mimo, {hvtest::mappedLoopback(relay.port())}, {-1}, {0}),
              hv::HandOver::Taken);
    const hv::MiMoOutput& path = commander.mimo->output(0);
    EXPECT_EQ(path.type, hv::MiMoType::Endpoint);
    EXPECT_EQ(path.origin, MiMoOrigin::TlsTunnel);
    EXPECT_FALSE(path.endpoint.probing);
    EXPECT_EQ(path.endpoint.mtu, commander.mimo->tunnel(0)->mtu());
    EXPECT_EQ(path.endpoint.mtuCeiling, path.endpoint.mtu);
    EXPECT_GT(path.endpoint.mtu, 1024);
    EXPECT_EQ(commander.mimo->pathOrigin(), 1);

    EXPECT_EQ(carry(commander, agent, {0x17, 0xfe, 0xfd, 3}),
              (std::vector<uint8_t>{0x17, 0xfe, 0xfd, 3}));
    EXPECT_EQ(carry(agent, commander, {0x17, 0xfe, 0xfd, 4}),
              (std::vector<uint8_t>{0x17, 0xfe, 0xfd, 4}));
    // Keep-alives go through the tunnel at its fixed size and come back.
    const uint64_t received = commander.mimo->output(0).endpoint.bytesReceived;
    ASSERT_TRUE(pollUntil({&commander, &agent}, [&] {
        return commander.mimo->output(0).endpoint.bytesReceived > received + 1024;
    }));
    EXPECT_EQ(commander.mimo->output(0).endpoint.mtu, commander.mimo->tunnel(0)->mtu());
}

TEST_F(WithFakeRelay, ATunnelToARelayWithAnotherCertificateFails) {
    test_peers::FakeRelayOptions options;
    options.tls = true;
    test_peers::FakeRelay relay(options);
    test_peers::FakeRelay other(options);  // its own certificate
    TlsConfig tunnelConfig;
    tunnelConfig.peerCertPem = other.certPem();
    tunnelConfig.peerHost = test_peers::FakeRelay::kTlsHostName;
    tunnelConfig.cipherList = hv::kRelayTunnelCipherList;
    tunnelConfig.method = hv::SslMethod::Tls;
    Side side(tunnelConfig);
    resolve({&side}, MiMoOrigin::TlsTunnel, relay.port(), 3);
    // The relay was given up: no input, no output, and the slot is spent.
    EXPECT_EQ(side.inputs->relayCount, 0);
    EXPECT_EQ(side.mimo->outputCount(), 0);
    EXPECT_EQ(side.mimo->tunnelCount(), 1);
    EXPECT_EQ(side.mimo->tunnel(0), nullptr);
}

// The C interface's side of the hand-overs from a caller thread while a
// network thread polls, with the retry rule of the C interface: every 20 ms
// on a busy answer.
TEST_F(WithFakeRelay, HandOversFromACallerThreadWhileTheNetworkThreadPolls) {
    test_peers::FakeRelay relay;
    Side commander;
    Side agent;
    std::atomic<bool> running{true};
    std::thread network([&] {
        while (running.load(std::memory_order_acquire)) {
            commander.mimo->poll();
            agent.mimo->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Busy and not ready share the value 2.
    auto retry = [](const auto& call) {
        auto answer = call();
        for (int i = 1; i < 3000 && static_cast<int>(answer) == 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            answer = call();
        }
        return answer;
    };

    TransportInputs inputs[2];
    Side* sides[2] = {&commander, &agent};
    for (int i = 0; i < 2; ++i) {
        const std::vector<hv::MiMoOutput> relays = {
            hvtest::relayRecord(hvtest::mappedLoopback(relay.port()), MiMoOrigin::UdpProxy, 5)};
        EXPECT_EQ(retry([&] { return sides[i]->mimo->queueOutputs(relays.data(), 1); }),
                  hv::HandOver::Taken);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(retry([&] {
                      inputs[i] = queryInputs(*sides[i]->mimo);
                      return inputs[i].answer;
                  }),
                  hv::InputsQuery::Written);
        EXPECT_EQ(inputs[i].relayCount, 1);
    }
    for (int i = 0; i < 2; ++i) {
        const sockaddr_in6 address = hvtest::mappedLoopback(relay.port());
        const int32_t prio = -inputs[i].rtts[0];
        const uint8_t origin = 0;
        EXPECT_EQ(
            retry([&] { return sides[i]->mimo->queueConversions(&address, &prio, &origin, 1); }),
            hv::HandOver::Taken);
        // Peer outputs as well, now that the relays are resolved.
        const std::vector<hv::MiMoOutput> peers = {
            hvtest::endpointRecord(hvtest::mappedLoopback(sides[1 - i]->mimo->internalPort()))};
        EXPECT_EQ(retry([&] { return sides[i]->mimo->queueOutputs(peers.data(), 1); }),
                  hv::HandOver::Taken);
    }
    // The network thread ends before the test reads what it owns.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running.store(false, std::memory_order_release);
    network.join();
    for (Side* side : sides) {
        EXPECT_EQ(side->mimo->outputCount(), 2);
        EXPECT_TRUE(side->mimo->active());
    }
}

}  // namespace
