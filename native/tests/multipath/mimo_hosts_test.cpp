// Several hosts on one machine: network namespaces joined by veth links,
// with public-looking documentation addresses, a relay host that runs the
// fake relay behind the impairment forwarder, and two transports as the two
// ends of a session. The transports choose their path by the path order and
// fail over when a path dies. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "mimo_harness.h"
#include "multipath/mimo.h"
#include "net/address.h"
#include "net_namespace.h"

namespace {

using hv::IoResult;
using hv::MiMo;
using hv::MiMoOrigin;
using hvtest::NetNamespace;
using hvtest::pollUntil;
using Clock = std::chrono::steady_clock;

// Turns a dotted IPv4 address and a host-order port into the mapped IPv6 socket address that
// hv::sameEndpoint compares against output addresses. The port is converted with htons before it
// is stored.
sockaddr_in6 ipv4At(const char* dotted, uint16_t port) {
    uint8_t ipv4[4];
    inet_pton(AF_INET, dotted, ipv4);
    uint8_t mapped[16];
    hv::ipv4ToIpv6(ipv4, mapped);
    sockaddr_in6 out{};
    hv::toSockaddrIn6(mapped, htons(port), out);
    return out;
}

// The index of the output at that address, or -1.
int32_t outputAt(const MiMo& mimo, const sockaddr_in6& address) {
    // A linear scan that returns the first match. Indexes shift when a path is dropped, so callers
    // look an address up again each time instead of keeping an index.
    for (int32_t i = 0; i < mimo.outputCount(); ++i) {
        if (hv::sameEndpoint(mimo.output(i).address, address)) return i;
    }
    return -1;
}

// Each test builds its own namespaces and veth links, starts child processes in them, and creates
// one transport inside each end's namespace. It then drives both transports with pollUntil.
class Hosts : public testing::Test {
protected:
    // Skipping in SetUp also skips the test body, so no namespace is created when the reason
    // string is non-empty.
    void SetUp() override {
        const std::string why = hvtest::netNamespacesUnavailable();
        if (!why.empty()) GTEST_SKIP() << "needs network namespaces: " << why;
    }

    // The process id keeps namespace names apart across concurrent runs, and the role letter tells
    // the hosts apart. For example, pid 4321 with "c" gives "hvm4321c".
    std::string host(const char* role) const { return "hvm" + std::to_string(getpid()) + role; }

    // The transport is created inside the namespace, so its socket belongs to that namespace's
    // network stack. If creation fails, a failure is recorded and null is returned; callers assert
    // on the result.
    std::unique_ptr<MiMo> transportIn(const NetNamespace& ns) {
        std::unique_ptr<MiMo> mimo;
        EXPECT_TRUE(ns.within([&] {
            mimo = MiMo::create(0, hv::TlsConfig{});
            EXPECT_NE(mimo, nullptr);
        }));
        return mimo;
    }

    // A program in a namespace that reports "<marker> <n>..." first; the
    // number after the marker.
    std::unique_ptr<hvtest::ChildProcess> start(const NetNamespace& ns,
                                                const std::vector<std::string>& argv,
                                                const std::string& marker, uint16_t& port) {
        // The child is handed over with its streams set up, and only its first line is read here.
        auto child = std::make_unique<hvtest::ChildProcess>(
            ns.exec(argv), hvtest::ChildStream::pipe(), hvtest::ChildStream::pipe(),
            hvtest::ChildStream::inherit());
        std::string line;
        port = 0;
        // rfind(marker, 0) == 0 is a prefix test, and the wait is at most 60 s. With the marker
        // "READY udp=", the line "READY udp=5000" gives 5000. The port stays 0 on timeout or on
        // any other first line.
        if (child->readLine(line, std::chrono::seconds(60)) && line.rfind(marker, 0) == 0) {
            port = static_cast<uint16_t>(std::stoi(line.substr(marker.size())));
        }
        // argv[1] is the script path, since argv[0] is the interpreter. The child is still
        // returned, so callers must check the port themselves.
        EXPECT_NE(port, 0) << argv[1] << " did not start: " << line;
        return child;
    }

    // A datagram sent on the first path, again every 200 ms until the other
    // side has it.
    bool carry(MiMo& from, MiMo& to, uint8_t tag) {
        // The tag in the last byte lets each call recognise its own datagram. A leftover datagram
        // from an earlier carry therefore does not end the wait.
        const uint8_t datagram[4] = {0x17, 0xfe, 0xfd, tag};
        // Starting at now makes the first send happen on the first poll step.
        auto nextSend = Clock::now();
        return pollUntil(
            {&from, &to},
            [&] {
                uint8_t buffer[2048];
                // size goes in as the buffer capacity and comes back as the received length. Only
                // a 4-byte datagram with this call's tag counts.
                int32_t size = sizeof buffer;
                return to.recv(buffer, size) == IoResult::Ok && size == 4 && buffer[3] == tag;
            },
            [&] {
                // The datagram is resent every 200 ms because an early one may be lost while paths
                // settle. The loop ends once the receiving side's check succeeds.
                if (Clock::now() >= nextSend) {
                    from.send(datagram, sizeof datagram);
                    nextSend = Clock::now() + std::chrono::milliseconds(200);
                }
            });
    }

    // HV_SOURCE_ROOT is a compile-time prefix, so the scripts are found from the source tree
    // whatever the working directory.
    static std::string script(const char* path) { return std::string(HV_SOURCE_ROOT) + path; }
};

TEST_F(Hosts, TheRelayWithTheLowestRoundTripCarriesAndADeadOneGivesWayToTheNext) {
    NetNamespace commanderHost(host("c"));
    NetNamespace agentHost(host("g"));
    NetNamespace relayHost(host("r"));
    ASSERT_TRUE(commanderHost.ok() && agentHost.ok() && relayHost.ok());
    ASSERT_TRUE(
        hvtest::vethLink(commanderHost, "c0", "203.0.113.2/24", relayHost, "r0", "203.0.113.1/24"));
    ASSERT_TRUE(
        hvtest::vethLink(agentHost, "g0", "198.51.100.2/24", relayHost, "r1", "198.51.100.1/24"));
    ASSERT_TRUE(commanderHost.run({"route", "add", "default", "via", "203.0.113.1"}));
    ASSERT_TRUE(agentHost.run({"route", "add", "default", "via", "198.51.100.1"}));

    // Two relays on the relay host, each behind a forwarder on its public
    // addresses; the second forwarder adds 40 ms each way.
    uint16_t relayPorts[2] = {};
    uint16_t publicPorts[2] = {};
    std::unique_ptr<hvtest::ChildProcess> relays[2];
    std::unique_ptr<hvtest::ChildProcess> forwarders[2];
    // Each relay listens on loopback. Each forwarder listens on every address with port 0 and
    // reports the port it got, which becomes that relay's public port.
    for (int i = 0; i < 2; ++i) {
        relays[i] =
            start(relayHost,
                  {"python3", script("/testing/fake_relay/fake_relay.py"), "--host", "127.0.0.1"},
                  "READY udp=", relayPorts[i]);
        std::vector<std::string> argv = {
            "python3",  script("/testing/udp_impairment/udp_impairment.py"),
            "--listen", "0.0.0.0:0",
            "--target", "127.0.0.1:" + std::to_string(relayPorts[i])};
        // 40 ms each way gives the second relay a round trip of at least 80 ms, which the checks
        // below rely on.
        if (i == 1) argv.insert(argv.end(), {"--delay-ms", "40"});
        forwarders[i] = start(relayHost, argv, "READY ", publicPorts[i]);
    }
    ASSERT_NE(publicPorts[0], 0);
    ASSERT_NE(publicPorts[1], 0);

    std::unique_ptr<MiMo> commander = transportIn(commanderHost);
    std::unique_ptr<MiMo> agent = transportIn(agentHost);
    ASSERT_TRUE(commander && agent);
    const sockaddr_in6 commanderRelay[2] = {ipv4At("203.0.113.1", publicPorts[0]),
                                            ipv4At("203.0.113.1", publicPorts[1])};
    const sockaddr_in6 agentRelay[2] = {ipv4At("198.51.100.1", publicPorts[0]),
                                        ipv4At("198.51.100.1", publicPorts[1])};
    ASSERT_EQ(
        hvtest::handOver(*commander,
                         {hvtest::relayRecord(commanderRelay[0], MiMoOrigin::UdpProxy, 0x10, 0),
                          hvtest::relayRecord(commanderRelay[1], MiMoOrigin::UdpProxy, 0x20, 1)}),
        hv::HandOver::Taken);
    ASSERT_EQ(hvtest::handOver(*agent,
                               {hvtest::relayRecord(agentRelay[0], MiMoOrigin::UdpProxy, 0x10, 0),
                                hvtest::relayRecord(agentRelay[1], MiMoOrigin::UdpProxy, 0x20, 1)}),
              hv::HandOver::Taken);

    // Each side learns its round trip to both relays.
    uint16_t rtt[2][2] = {};
    // Round trips are filed by port because the query's relay order is not assumed to follow the
    // hand-over order. If relayPorts[0] equals publicPorts[1], rtts[0] lands in slot 1. The lambda
    // returns false until the query is written with both relays.
    auto resolved = [&](MiMo& mimo, uint16_t(&rtts)[2]) {
        const hvtest::TransportInputs in = hvtest::queryInputs(mimo);
        if (in.answer != hv::InputsQuery::Written || in.relayCount != 2) return false;
        for (int i = 0; i < 2; ++i) rtts[in.relayPorts[i] == publicPorts[0] ? 0 : 1] = in.rtts[i];
        return true;
    };
    ASSERT_TRUE(pollUntil({commander.get(), agent.get()}, [&] {
        return resolved(*commander, rtt[0]) && resolved(*agent, rtt[1]);
    }));
    for (int side = 0; side < 2; ++side) {
        EXPECT_GE(rtt[side][1], 80) << side;
        EXPECT_LT(rtt[side][0], rtt[side][1]) << side;
    }

    // Both relays become paths, each with the priority of its round trip.
    ASSERT_EQ(hvtest::convert(*commander, {commanderRelay[0], commanderRelay[1]},
                              {-rtt[0][0], -rtt[0][1]}, {0, 0}),
              hv::HandOver::Taken);
    // Priorities are negated round trips, so the lower round trip ranks higher. For example, 2 ms
    // and 82 ms become -2 and -82, and the fast relay should lead at output 0 on both sides.
    ASSERT_EQ(
        hvtest::convert(*agent, {agentRelay[0], agentRelay[1]}, {-rtt[1][0], -rtt[1][1]}, {0, 0}),
        hv::HandOver::Taken);
    ASSERT_TRUE(commander->active() && agent->active());
    EXPECT_TRUE(hv::sameEndpoint(commander->output(0).address, commanderRelay[0]));
    EXPECT_TRUE(hv::sameEndpoint(agent->output(0).address, agentRelay[0]));
    // A carry in each direction shows the leading path works end to end before the failure is
    // staged.
    ASSERT_TRUE(carry(*commander, *agent, 1));
    ASSERT_TRUE(carry(*agent, *commander, 2));
    EXPECT_EQ(commander->stats().origin, 0);
    EXPECT_EQ(commander->stats().network, 1);

    // The fast relay's forwarder dies: nothing comes back on that path, which
    // is dropped once 10 s have passed without a datagram.
    const uint64_t lastHeard =
        commander->output(outputAt(*commander, commanderRelay[0])).endpoint.lastReceiveMs;
    // lastHeard is read before the forwarder stops, so the elapsed time below is measured from the
    // last datagram actually received.
    forwarders[0]->stop();
    const auto stopped = Clock::now();
    // Both sides must drop the dead relay. Indexes are looked up afresh on every poll because they
    // shift when an output goes.
    ASSERT_TRUE(pollUntil({commander.get(), agent.get()}, [&] {
        return outputAt(*commander, commanderRelay[0]) < 0 && outputAt(*agent, agentRelay[0]) < 0;
    }));
    EXPECT_GE(hv::nowMs() - lastHeard, 10000u);
    // The 40 s wall-clock bound keeps the failover from passing however late it happens.
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(40));
    // Only the slow relay is left and it is now output 0. The session must stay active and carry
    // data both ways.
    ASSERT_EQ(commander->outputCount(), 1);
    EXPECT_TRUE(hv::sameEndpoint(commander->output(0).address, commanderRelay[1]));
    EXPECT_TRUE(commander->active());
    ASSERT_TRUE(carry(*commander, *agent, 3));
    ASSERT_TRUE(carry(*agent, *commander, 4));
}

TEST_F(Hosts, ALocalPathLeadsAndWhenItsLinkGoesDownThePublicOneTakesOver) {
    NetNamespace commanderHost(host("c"));
    NetNamespace agentHost(host("g"));
    ASSERT_TRUE(commanderHost.ok() && agentHost.ok());
    ASSERT_TRUE(
        hvtest::vethLink(commanderHost, "c1", "10.77.1.1/24", agentHost, "g1", "10.77.1.2/24"));
    ASSERT_TRUE(
        hvtest::vethLink(commanderHost, "c2", "203.0.113.1/24", agentHost, "g2", "203.0.113.2/24"));

    std::unique_ptr<MiMo> commander = transportIn(commanderHost);
    std::unique_ptr<MiMo> agent = transportIn(agentHost);
    ASSERT_TRUE(commander && agent);
    const sockaddr_in6 toAgent[2] = {ipv4At("10.77.1.2", agent->internalPort()),
                                     ipv4At("203.0.113.2", agent->internalPort())};
    const sockaddr_in6 toCommander[2] = {ipv4At("10.77.1.1", commander->internalPort()),
                                         ipv4At("203.0.113.1", commander->internalPort())};
    // The public path is handed over first. The test still expects the private one at output 0, so
    // the lead is chosen by the transport, not by list order.
    ASSERT_EQ(
        hvtest::handOver(*commander,
                         {hvtest::endpointRecord(toAgent[1], MiMoOrigin::P2pViaExternalPort, 0),
                          hvtest::endpointRecord(toAgent[0], MiMoOrigin::P2pViaInternalPort, 1)}),
        hv::HandOver::Taken);
    ASSERT_EQ(
        hvtest::handOver(
            *agent, {hvtest::endpointRecord(toCommander[1], MiMoOrigin::P2pViaExternalPort, 0),
                     hvtest::endpointRecord(toCommander[0], MiMoOrigin::P2pViaInternalPort, 1)}),
        hv::HandOver::Taken);

    // Both paths come alive; the private one leads on both sides.
    ASSERT_TRUE(pollUntil({commander.get(), agent.get()}, [&] {
        // The wait needs bytes received on output 1 on both sides, so both paths have answered
        // before the lead is checked.
        return commander->outputCount() == 2 && agent->outputCount() == 2 &&
               commander->output(1).endpoint.bytesReceived > 0 &&
               agent->output(1).endpoint.bytesReceived > 0;
    }));
    EXPECT_TRUE(hv::sameEndpoint(commander->output(0).address, toAgent[0]));
    EXPECT_TRUE(hv::sameEndpoint(agent->output(0).address, toCommander[0]));
    ASSERT_TRUE(carry(*commander, *agent, 1));
    EXPECT_EQ(commander->stats().network, 0);

    // The agent's end of the private link goes down: the commander's sends on
    // it still leave, but nothing comes back.
    const uint64_t lastHeard = commander->output(0).endpoint.lastReceiveMs;
    // Only the agent's end goes down. The commander's datagrams still leave c1, but nothing
    // returns, so the path can only be dropped for silence.
    ASSERT_TRUE(agentHost.run({"link", "set", "g1", "down"}));
    ASSERT_TRUE(pollUntil({commander.get(), agent.get()},
                          [&] { return outputAt(*commander, toAgent[0]) < 0; }));
    EXPECT_GE(hv::nowMs() - lastHeard, 10000u);
    ASSERT_EQ(commander->outputCount(), 1);
    EXPECT_TRUE(hv::sameEndpoint(commander->output(0).address, toAgent[1]));
    // The network statistic changes from 0 to 1 with the switch to the public path.
    EXPECT_EQ(commander->stats().network, 1);
    ASSERT_TRUE(carry(*commander, *agent, 2));
    ASSERT_TRUE(carry(*agent, *commander, 3));
}

}  // namespace
