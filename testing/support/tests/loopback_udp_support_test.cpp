// The NAT-like forwarder, the stranger flood, strays, the probe responder and
// the echo, seen from plain sockets standing for the client and the target.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback_udp.h"
#include "nat_forwarder.h"
#include "probe_responder.h"
#include "stranger_flood.h"
#include "stray_datagrams.h"
#include "stray_source.h"
#include "udp_echo.h"
#include "wait_until.h"

namespace {

using hvtest::NatForwarder;
using hvtest::ProbeResponder;
using hvtest::StrangerFlood;
using hvtest::StrayDatagrams;
using hvtest::StraySource;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Datagram {
    std::string data;
    uint16_t sourcePort = 0;
};

// A UDP socket on 127.0.0.1 playing the client or the target.
class Endpoint {
public:
    Endpoint() : m_socket(hvtest::openLoopbackUdp(4 << 20)) {}
    uint16_t port() const { return m_socket.port; }

    void sendTo(uint16_t port, const std::string& data) const {
        const sockaddr_in to = hvtest::loopbackAddress(port);
        ASSERT_EQ(sendto(m_socket.fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(data.size()));
    }

    // The next datagram within the time, or nothing.
    std::optional<Datagram> receive(milliseconds timeout) const {
        pollfd p{m_socket.fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        std::string buffer(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(m_socket.fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return Datagram{buffer, ntohs(from.sin_port)};
    }

private:
    hvtest::LoopbackUdp m_socket;
};

// What arrives when nothing should: a short wait, since a datagram on
// loopback that comes at all comes at once.
constexpr milliseconds kQuiet(300);
constexpr milliseconds kArrives(10000);

class NatForwarderTest : public testing::Test {
protected:
    // The client sends through the forwarder; the target must see it coming
    // from the current upstream port.
    void clientToTarget(const std::string& text) {
        client.sendTo(forwarder.listenPort(), text);
        const auto got = target.receive(kArrives);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(got->data, text);
        EXPECT_EQ(got->sourcePort, forwarder.upstreamPort());
    }
    // The target answers the client where it saw it; the client must get it
    // from the port it sends to.
    void targetToClient(const std::string& text) {
        target.sendTo(forwarder.upstreamPort(), text);
        const auto got = client.receive(kArrives);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(got->data, text);
        EXPECT_EQ(got->sourcePort, forwarder.listenPort());
    }

    Endpoint client;
    Endpoint target;
    NatForwarder forwarder{target.port(), 3};
};

TEST_F(NatForwarderTest, CarriesBothWaysAndCounts) {
    EXPECT_NE(forwarder.listenPort(), forwarder.upstreamPort());
    for (int i = 0; i < 3; ++i) {
        clientToTarget("up " + std::to_string(i));
        targetToClient("down " + std::to_string(i));
    }
    // A datagram of the largest size a loopback path carries, whole.
    clientToTarget(std::string(65000, 'x'));
    const NatForwarder::Counters c = forwarder.counters();
    EXPECT_EQ(c.toTarget, 4u);
    EXPECT_EQ(c.toClient, 3u);
    EXPECT_EQ(c.dropped, 0u);
}

TEST_F(NatForwarderTest, TargetCannotReachAClientNotYetHeard) {
    target.sendTo(forwarder.upstreamPort(), "early");
    ASSERT_TRUE(hvtest::waitUntil([&] { return forwarder.counters().dropped == 1; }, kArrives));
    EXPECT_FALSE(client.receive(kQuiet));
    clientToTarget("hello");
    targetToClient("now");
}

TEST_F(NatForwarderTest, RebindMovesTheMappingAndTheOldPortGoesDark) {
    clientToTarget("before");
    targetToClient("before");
    const uint16_t old = forwarder.upstreamPort();
    ASSERT_TRUE(forwarder.rebind());
    EXPECT_NE(forwarder.upstreamPort(), old);
    // The target still answering the old mapping reaches nobody.
    target.sendTo(old, "to the old port");
    EXPECT_FALSE(client.receive(kQuiet));
    clientToTarget("after");
    targetToClient("after");
    // Twice: each rebinding gives a port not used before.
    const uint16_t second = forwarder.upstreamPort();
    ASSERT_TRUE(forwarder.rebind());
    EXPECT_NE(forwarder.upstreamPort(), second);
    EXPECT_NE(forwarder.upstreamPort(), old);
    clientToTarget("again");
    targetToClient("again");
}

TEST_F(NatForwarderTest, BlackholeDropsBothWaysUntilLifted) {
    clientToTarget("before");
    forwarder.blackhole(true);
    client.sendTo(forwarder.listenPort(), "lost up");
    target.sendTo(forwarder.upstreamPort(), "lost down");
    ASSERT_TRUE(hvtest::waitUntil([&] { return forwarder.counters().dropped == 2; }, kArrives));
    EXPECT_FALSE(target.receive(kQuiet));
    EXPECT_FALSE(client.receive(kQuiet));
    forwarder.blackhole(false);
    clientToTarget("after");
    targetToClient("after");
    const NatForwarder::Counters c = forwarder.counters();
    EXPECT_EQ(c.toTarget, 2u);
    EXPECT_EQ(c.toClient, 1u);
}

// What the client sent is kept, the latest few, and can be sent again from
// the client's mapping, as can anything else: the target cannot tell it
// from the client, even once the mapping moved. Nothing of it reaches the
// client or counts as the client's.
TEST_F(NatForwarderTest, KeepsTheClientsLatestAndSendsForItFromTheMapping) {
    EXPECT_TRUE(NatForwarder(target.port()).captured().empty());  // none kept unless asked
    for (int i = 1; i <= 5; ++i) clientToTarget("client " + std::to_string(i));
    targetToClient("not kept");
    const std::vector<std::vector<uint8_t>> kept = forwarder.captured();
    ASSERT_EQ(kept.size(), 3u);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(std::string(kept[i].begin(), kept[i].end()), "client " + std::to_string(i + 3));

    auto sendUpstreamAndExpect = [&](std::vector<std::vector<uint8_t>> datagrams) {
        EXPECT_EQ(forwarder.sendUpstream(datagrams), datagrams.size());
        for (const auto& d : datagrams) {
            const auto got = target.receive(kArrives);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->data, std::string(d.begin(), d.end()));
            EXPECT_EQ(got->sourcePort, forwarder.upstreamPort());
        }
    };
    sendUpstreamAndExpect(kept);
    sendUpstreamAndExpect({{0, 0, 0, 0, 1}, std::vector<uint8_t>(1400, 0xab)});
    ASSERT_TRUE(forwarder.rebind());
    sendUpstreamAndExpect(kept);
    // Sent even while the mapping is dark: it stands for the client's own
    // address, not for what crosses the NAT.
    forwarder.blackhole(true);
    sendUpstreamAndExpect({{1, 2, 3}});
    forwarder.blackhole(false);

    EXPECT_FALSE(client.receive(kQuiet));
    EXPECT_EQ(forwarder.captured(), kept);
    const NatForwarder::Counters c = forwarder.counters();
    EXPECT_EQ(c.toTarget, 5u);
    EXPECT_EQ(c.toClient, 1u);
    EXPECT_EQ(c.injected, 9u);
    EXPECT_EQ(c.dropped, 0u);
}

// The flood's datagrams come from every source, mix lengths and include
// ping-shaped ones, and never come faster than the rate asked (a slow
// machine makes them slower, not faster).
TEST(StrangerFloodTest, SendsFromEverySourceAtTheRate) {
    constexpr int kSources = 16;
    constexpr int kRate = 2000;
    constexpr size_t kWanted = 1000;
    Endpoint target;
    std::set<uint16_t> sources;
    std::set<size_t> lengths;
    size_t pingShaped = 0;
    size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        StrangerFlood flood(target.port(), kSources, kRate);
        const std::set<uint16_t> ports(flood.sourcePorts().begin(), flood.sourcePorts().end());
        ASSERT_EQ(ports.size(), static_cast<size_t>(kSources));
        while (received < kWanted) {
            const auto d = target.receive(kArrives);
            ASSERT_TRUE(d) << "after " << received << " datagrams";
            ++received;
            EXPECT_EQ(ports.count(d->sourcePort), 1u);
            sources.insert(d->sourcePort);
            lengths.insert(d->data.size());
            EXPECT_GE(d->data.size(), 1u);
            EXPECT_LE(d->data.size(), 1472u);
            if (d->data.size() >= 1024 && d->data.compare(0, 5, std::string(5, '\0')) == 0) ++pingShaped;
        }
        EXPECT_GE(flood.sent(), received);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(sources.size(), static_cast<size_t>(kSources));
    EXPECT_GT(lengths.size(), 100u);
    EXPECT_GE(pingShaped, kWanted / 5);  // every fourth, a loss or two aside
    // At most the rate, plus the one burst a thread kept from running may
    // send to catch up (a tenth of a second's worth), plus the first.
    EXPECT_LE(static_cast<double>(received), kRate * elapsed + kRate / 10.0 + 1);
}

uint64_t readLe(const std::string& d, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
    return value;
}

uint64_t monotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Checks one round of strays, in its order: junk, a ping, a pong echoing
// the clock, a random pong, a pong ack echoing the clock, a random pong
// ack, a DTLS record. The clock's echoes lie in [from - 50, now].
void expectRound(const std::vector<std::string>& round, uint64_t from) {
    ASSERT_EQ(round.size(), 7u);
    EXPECT_GE(round[0].size(), 1u);
    EXPECT_LE(round[0].size(), 1472u);
    const std::string zeros(4, '\0');
    const uint8_t types[] = {0, 1, 1, 2, 2};
    for (size_t i = 1; i <= 5; ++i) {
        const std::string& probe = round[i];
        ASSERT_GE(probe.size(), 1024u) << i;
        EXPECT_LE(probe.size(), 1472u) << i;
        EXPECT_EQ(probe.compare(0, 4, zeros), 0) << i;
        EXPECT_EQ(static_cast<uint8_t>(probe[4]), types[i - 1]) << i;
    }
    const uint64_t now = monotonicMs();
    const uint64_t pongEcho = readLe(round[2], 5);      // the pong's initiator field
    const uint64_t pongAckEcho = readLe(round[4], 13);  // the pong ack's responder field
    for (uint64_t echo : {pongEcho, pongAckEcho}) {
        EXPECT_GE(echo, from - 50);
        EXPECT_LE(echo, now);
    }
    const std::string& record = round[6];
    ASSERT_GE(record.size(), 13u);
    EXPECT_EQ(record.substr(0, 5), std::string("\x17\xfe\xfd\x00\x01", 5));
    EXPECT_EQ((static_cast<uint8_t>(record[11]) << 8) | static_cast<uint8_t>(record[12]),
              static_cast<int>(record.size() - 13));
}

std::vector<std::string> asText(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<std::string> out;
    for (const auto& d : datagrams) out.emplace_back(d.begin(), d.end());
    return out;
}

TEST(StrayDatagramsTest, EachRoundHoldsEveryKindAndRoundsDiffer) {
    StrayDatagrams strays(7);
    const uint64_t from = monotonicMs();
    const std::vector<std::string> first = asText(strays.nextRound());
    expectRound(first, from);
    const std::vector<std::string> second = asText(strays.nextRound());
    expectRound(second, from);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]) << i;
}

// Strays come from the port asked for, round after round, once it is free;
// what is sent to that port is read away.
TEST(StraySourceTest, SendsRoundsFromTheGivenPortOnceItIsFree) {
    Endpoint target;
    uint16_t port = 0;
    {
        const Endpoint gone;
        port = gone.port();
        EXPECT_THROW(StraySource(port, target.port(), milliseconds(50)), std::runtime_error);
    }
    const uint64_t from = monotonicMs();
    StraySource strays(port, target.port(), milliseconds(50));
    std::vector<std::string> round;
    for (int rounds = 0; rounds < 3;) {
        const auto d = target.receive(kArrives);
        ASSERT_TRUE(d) << "after " << rounds << " rounds";
        EXPECT_EQ(d->sourcePort, port);
        round.push_back(d->data);
        if (round.size() == 7) {
            expectRound(round, from);
            round.clear();
            ++rounds;
        }
    }
    EXPECT_GE(strays.sent(), 21u);
    target.sendTo(port, "an answer");
    EXPECT_TRUE(hvtest::waitUntil([&] { return strays.received() == 1; }, kArrives));
}

// The echo speaks first from its own loopback address, then sends back
// everything unchanged and counts it by kind.
TEST(UdpEchoTest, SendsOneDatagramThenReflectsEverythingAndCountsItByKind) {
    const hvtest::LoopbackUdp target = hvtest::openLoopbackUdp();
    const std::vector<uint8_t> first(1024, 0);
    const hvtest::UdpEcho echo(0x7f000032, target.port, first);  // 127.0.0.50
    auto receive = [&](sockaddr_in& from) {
        pollfd p{target.fd.get(), POLLIN, 0};
        std::vector<uint8_t> buffer(2048);
        if (poll(&p, 1, static_cast<int>(kArrives.count())) != 1) return std::vector<uint8_t>{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(target.fd.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        buffer.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buffer;
    };
    sockaddr_in from{};
    EXPECT_EQ(receive(from), first);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7f000032u);
    EXPECT_EQ(ntohs(from.sin_port), echo.port());

    auto probe = [](uint8_t type) {
        std::vector<uint8_t> d(1100, 0);
        d[4] = type;
        d[9] = 0x77;
        return d;
    };
    std::vector<uint8_t> record(60, 0x42);
    record[0] = 23;
    record[1] = 0xfe;
    record[2] = 0xfd;
    const std::vector<std::vector<uint8_t>> sent = {probe(0), probe(1), probe(2), record, {1, 2, 3}};
    const sockaddr_in to = from;
    for (const std::vector<uint8_t>& d : sent) {
        ASSERT_EQ(sendto(target.fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        sockaddr_in back{};
        EXPECT_EQ(receive(back), d);
    }
    const hvtest::UdpEcho::Counts counts = echo.counts();
    EXPECT_EQ(counts.pings, 1u);
    EXPECT_EQ(counts.pongs, 1u);
    EXPECT_EQ(counts.acks, 1u);
    EXPECT_EQ(counts.records, 1u);
    EXPECT_EQ(counts.other, 1u);
}

// The responder takes the port it is given once it is free, answers pings
// with pongs and pongs with acknowledgements, each the datagram it answers
// with the type changed (and its own clock in a pong's responder field),
// and answers nothing else; it counts every kind with its arrival time.
TEST(ProbeResponderTest, AnswersPingsAndPongsAndCountsEveryKind) {
    Endpoint library;
    uint16_t port = 0;
    {
        const Endpoint gone;
        port = gone.port();
        EXPECT_THROW(ProbeResponder{port}, std::runtime_error);
    }
    ProbeResponder responder(port);
    auto probe = [](uint8_t type, size_t length) {
        std::string d(length, '\0');
        d[4] = static_cast<char>(type);
        for (size_t i = 0; i < 8; ++i) d[5 + i] = static_cast<char>(0x11 * (i + 1));  // initiator
        for (size_t i = 21; i < length; ++i) d[i] = static_cast<char>(i);
        return d;
    };
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = monotonicMs();

    const std::string ping = probe(0, 1472);
    library.sendTo(port, ping);
    const auto pong = library.receive(kArrives);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->sourcePort, port);
    ASSERT_EQ(pong->data.size(), ping.size());
    EXPECT_EQ(pong->data[4], 1);
    EXPECT_EQ(pong->data.substr(0, 4), ping.substr(0, 4));
    EXPECT_EQ(pong->data.substr(5, 8), ping.substr(5, 8));
    EXPECT_EQ(pong->data.substr(21), ping.substr(21));
    const uint64_t stamp = readLe(pong->data, 13);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, monotonicMs());

    const std::string libraryPong = probe(1, 1024);
    library.sendTo(port, libraryPong);
    const auto ack = library.receive(kArrives);
    ASSERT_TRUE(ack);
    std::string expected = libraryPong;
    expected[4] = 2;
    EXPECT_EQ(ack->data, expected);

    // Not answered: an acknowledgement, another probe type, a ping one byte
    // short, a DTLS record, junk.
    const std::string record = std::string("\x17\xfe\xfd\x00\x01", 5) + std::string(8, '\x02') + std::string("\x00\x03", 2) + "abc";
    for (const std::string& d : {probe(2, 1100), probe(7, 1024), probe(0, 1023), record, std::string("junk")})
        library.sendTo(port, d);
    EXPECT_FALSE(library.receive(kQuiet));

    using Kind = ProbeResponder::Kind;
    ASSERT_TRUE(hvtest::waitUntil([&] { return responder.received(Kind::Other) == 2; }, kArrives));
    EXPECT_EQ(responder.received(Kind::Ping), 1u);
    EXPECT_EQ(responder.received(Kind::Pong), 1u);
    EXPECT_EQ(responder.received(Kind::PongAck), 1u);
    EXPECT_EQ(responder.received(Kind::OtherProbe), 1u);
    EXPECT_EQ(responder.received(Kind::Dtls), 1u);
    EXPECT_EQ(responder.answered(), 2u);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(responder.receivedBetween(Kind::Ping, start, now), 1u);
    EXPECT_EQ(responder.receivedBetween(Kind::Dtls, now, now + seconds(1)), 0u);
    EXPECT_EQ(responder.receivedBetween(Kind::Dtls, start - seconds(1), start), 0u);
}

}  // namespace
