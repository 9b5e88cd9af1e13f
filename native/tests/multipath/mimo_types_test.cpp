/*
 * Tests the multipath output helpers: origin names, mean RTT over a sample ring, building relay
 * and endpoint outputs from a peer's hand-over, logging outputs, and ordering outputs for path
 * choice. HandOver keeps the hand-over in parallel vectors and passes them to buildMiMoOutputs as
 * row pointers, with a capacity that comes back as the number written. Tests that read creation
 * times or schedules hold a ManualClock and compare against ManualClock::nowMs and nowNs. The
 * ordering tests build outputs with endpointAt and relayAt, storing a tag in the port so that
 * tags() can read the resulting order back.
 */
#include "multipath/mimo_types.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "multipath/mimo.h"
#include "net/address.h"

namespace {

using hv::MiMoOrigin;
using hv::MiMoOutput;
using hv::MiMoType;
using hvtest::ManualClock;

using Address = std::array<uint8_t, 16>;

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four
// IPv4 bytes.
Address mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// Parses an IPv6 literal into its 16 bytes in network order.
Address ipv6(const char* text) {
    Address out{};
    inet_pton(AF_INET6, text, out.data());
    return out;
}

// All three parts must match, so an IPv4 peer also counts only when it is held as a mapped address
// in an AF_INET6 sockaddr; the port is compared in host order.
bool hasAddress(const MiMoOutput& output, const Address& address, uint16_t portHostOrder) {
    return std::memcmp(output.address.sin6_addr.s6_addr, address.data(), 16) == 0 &&
           ntohs(output.address.sin6_port) == portHostOrder &&
           output.address.sin6_family == AF_INET6;
}

// The arguments of one hand-over, kept in vectors.
struct HandOver {
    // Port used for every internal address and again for the last group, external addresses paired
    // with this port.
    uint16_t internalPort = 7000;
    std::vector<Address> internal;
    // Parallel to externalPorts: index i of one goes with index i of the other.
    std::vector<Address> external;
    std::vector<uint16_t> externalPorts;
    // relays, relayPorts, keys and origins are parallel vectors that addRelay keeps the same
    // length.
    std::vector<Address> relays;
    std::vector<uint16_t> relayPorts;
    std::vector<std::array<uint8_t, 8>> keys;
    std::vector<uint8_t> origins;

    // The key bytes are keySeed, keySeed+1, ..., keySeed+7; seed 0x10 gives 10 11 .. 17, which the
    // build reads as apiKey 0x1716151413121110.
    void addRelay(const Address& address, uint16_t port, uint8_t origin, uint8_t keySeed = 1) {
        relays.push_back(address);
        relayPorts.push_back(port);
        std::array<uint8_t, 8> key{};
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(keySeed + i);
        keys.push_back(key);
        origins.push_back(origin);
    }

    // Views a vector's contiguous elements as rows of sizeof(T) bytes, the shape the builder's
    // address and key parameters take; a 16-byte Address gives 16-byte rows.
    template <typename T>
    static const uint8_t (*rows(const std::vector<T>& v))[sizeof(T)] {
        return reinterpret_cast<const uint8_t(*)[sizeof(T)]>(v.data());
    }

    // count goes in as the room in out and comes back as the number of outputs written; the resize
    // then drops the unused default entries, so out.size() is what was built.
    hv::OutputsBuilt build(std::vector<MiMoOutput>& out, int32_t capacity = 32) {
        out.assign(static_cast<size_t>(capacity), MiMoOutput{});
        int32_t count = capacity;
        const hv::OutputsBuilt result = hv::buildMiMoOutputs(
            internalPort, rows(internal), static_cast<int32_t>(internal.size()), rows(external),
            externalPorts.data(), static_cast<int32_t>(external.size()), rows(relays),
            relayPorts.data(), rows(keys), origins.data(), static_cast<int32_t>(relays.size()),
            out.data(), count);
        out.resize(static_cast<size_t>(count));
        return result;
    }
};

// Values without a name of their own, 2 and anything from 6 up, fall back to "unestablished".
TEST(OriginName, NamesEveryValueAndUnestablishedBeyond) {
    const std::vector<std::pair<int, std::string>> cases = {{0, "udp_proxy"},
                                                            {1, "tls_tunnel"},
                                                            {2, "unestablished"},
                                                            {3, "p2p_via_internal_port"},
                                                            {4, "p2p_via_external_port"},
                                                            {5, "p2p_discovered"},
                                                            {6, "unestablished"},
                                                            {255, "unestablished"}};
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(hv::originName(static_cast<MiMoOrigin>(value)), name) << value;
    }
}

// Zero samples are left out of the mean: {20, 30} gives 25, and an all-zero ring gives 0 rather
// than a division by zero. Eight samples of 65535 still average to 65535, so the sum does not wrap
// at 16 bits.
TEST(MeanRtt, AveragesNonZeroSamplesOnly) {
    struct Case {
        std::array<uint16_t, 8> samples;
        float mean;
        int32_t rounded;
    };
    const std::vector<Case> cases = {
        {{20, 0, 30, 0, 0, 0, 0, 0}, 25.0f, 25},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0.0f, 0},
        {{10, 15, 0, 0, 0, 0, 0, 0}, 12.5f, 13},  // halves away from zero
        {{1, 2, 2, 0, 0, 0, 0, 0}, 5.0f / 3.0f, 2},
        {{65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}, 65535.0f, 65535},
    };
    for (const Case& c : cases) {
        // meanRtt and roundedMeanRtt take a plain array of 8 samples, hence the copy.
        uint16_t ring[8];
        std::copy(c.samples.begin(), c.samples.end(), ring);
        EXPECT_FLOAT_EQ(hv::meanRtt(ring), c.mean);
        EXPECT_EQ(hv::roundedMeanRtt(ring), c.rounded);
    }
}

// Expected order: relays as given, internal addresses with internalPort, external addresses with
// their own ports, then external addresses again with internalPort, six outputs here.
TEST(BuildMiMoOutputs, RelaysThenInternalThenExternalGroupsWithTheirTimes) {
    ManualClock clock;
    const uint64_t startMs = ManualClock::nowMs();
    HandOver h;
    h.addRelay(mapped(198, 51, 100, 7), 3478, 0, 0x10);
    h.addRelay(ipv6("2001:db8::7"), 443, 1, 0x20);
    h.internal = {mapped(192, 168, 1, 20), ipv6("fd00::20")};
    h.external = {mapped(203, 0, 113, 9)};
    h.externalPorts = {40000};
    std::vector<MiMoOutput> out;
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::Built);
    ASSERT_EQ(out.size(), 6u);

    EXPECT_EQ(out[0].type, MiMoType::Relay);
    EXPECT_EQ(out[0].origin, MiMoOrigin::UdpProxy);
    EXPECT_TRUE(hasAddress(out[0], mapped(198, 51, 100, 7), 3478));
    // The 8 key bytes 10 11 .. 17 read as a little-endian number.
    EXPECT_EQ(out[0].relay.apiKey, 0x1716151413121110ull);
    EXPECT_EQ(out[0].relay.createdMs, startMs);
    EXPECT_EQ(out[0].relay.lastReplyMs, startMs);
    EXPECT_EQ(out[0].relay.replyCount, 0);
    EXPECT_EQ(out[1].origin, MiMoOrigin::TlsTunnel);
    EXPECT_TRUE(hasAddress(out[1], ipv6("2001:db8::7"), 443));

    EXPECT_TRUE(hasAddress(out[2], mapped(192, 168, 1, 20), 7000));
    EXPECT_EQ(out[2].origin, MiMoOrigin::P2pViaInternalPort);
    EXPECT_TRUE(hasAddress(out[3], ipv6("fd00::20"), 7000));
    EXPECT_TRUE(hasAddress(out[4], mapped(203, 0, 113, 9), 40000));
    EXPECT_EQ(out[4].origin, MiMoOrigin::P2pViaExternalPort);
    EXPECT_TRUE(hasAddress(out[5], mapped(203, 0, 113, 9), 7000));
    EXPECT_EQ(out[5].origin, MiMoOrigin::P2pViaInternalPort);

    for (size_t n = 0; n < out.size(); ++n) {
        // Each output is due 10 ms (10000000 ns) later than the one before it, whatever its type;
        // out[3] is due at now + 30 ms.
        const hv::Deadline due = ManualClock::nowNs() + static_cast<int64_t>(n) * 10000000;
        if (out[n].type == MiMoType::Relay) {
            EXPECT_EQ(out[n].relay.nextRequest, due) << n;
        } else {
            const hv::EndpointState& e = out[n].endpoint;
            EXPECT_EQ(e.nextPing, due) << n;
            EXPECT_EQ(e.mtu, 1024);
            EXPECT_EQ(e.mtuCeiling, 1472);
            EXPECT_TRUE(e.probing);
            EXPECT_EQ(e.createdMs, startMs);
            EXPECT_EQ(e.lastReceiveMs, startMs);
            EXPECT_EQ(e.bytesReceived, 0u);
            EXPECT_EQ(e.prio, 0);
        }
    }
}

// 33 relays cannot fit the default room of 32. Since the relays make up the first group, nothing
// is built, the result is NoneFit and count comes back 0.
TEST(BuildMiMoOutputs, TooManyRelaysBuildNothingAndSaySo) {
    HandOver h;
    for (int i = 0; i < 33; ++i) h.addRelay(mapped(198, 51, 100, static_cast<uint8_t>(i)), 3478, 0);
    std::vector<MiMoOutput> out;
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::NoneFit);
    EXPECT_TRUE(out.empty());
}

// Duplicates are judged on address, port and origin together. The second relay differs only by
// origin and is kept; the third repeats the first and is dropped, even with another key; the
// fourth differs by port and is kept.
TEST(BuildMiMoOutputs, DuplicateRelaysOnlyWithTheSameOrigin) {
    HandOver h;
    h.addRelay(mapped(198, 51, 100, 7), 3478, 0);
    h.addRelay(mapped(198, 51, 100, 7), 3478, 1);
    h.addRelay(mapped(198, 51, 100, 7), 3478, 0, 0x40);  // same origin: skipped
    h.addRelay(mapped(198, 51, 100, 7), 3479, 0);        // other port: kept
    std::vector<MiMoOutput> out;
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::Built);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].origin, MiMoOrigin::UdpProxy);
    EXPECT_EQ(out[1].origin, MiMoOrigin::TlsTunnel);
    EXPECT_EQ(ntohs(out[2].address.sin6_port), 3479);
    // Positions count the records built, not the relays given.
    EXPECT_EQ(out[2].relay.nextRequest - out[0].relay.nextRequest, 20000000);
}

TEST(BuildMiMoOutputs, ExternalAddressEqualToInternalGivesNoSecondEndpoint) {
    HandOver h;
    h.internal = {mapped(203, 0, 113, 9)};
    h.external = {mapped(203, 0, 113, 9), mapped(203, 0, 113, 10)};
    h.externalPorts = {7000, 41000};  // the first equals the internal endpoint
    std::vector<MiMoOutput> out;
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::Built);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(hasAddress(out[0], mapped(203, 0, 113, 9), 7000));
    EXPECT_EQ(out[0].origin, MiMoOrigin::P2pViaInternalPort);
    EXPECT_TRUE(hasAddress(out[1], mapped(203, 0, 113, 10), 41000));
    EXPECT_EQ(out[1].origin, MiMoOrigin::P2pViaExternalPort);
    EXPECT_TRUE(hasAddress(out[2], mapped(203, 0, 113, 10), 7000));
    EXPECT_EQ(out[2].origin, MiMoOrigin::P2pViaInternalPort);
}

// 30 relays plus 2 internal addresses fill all 32 slots. The external group and the last group
// then have no room and are left out whole, so out[31] is the second internal address.
TEST(BuildMiMoOutputs, GroupsThatDoNotFitStopTheBuildingAndKeepWhatFitted) {
    HandOver h;
    for (int i = 0; i < 30; ++i) h.addRelay(mapped(198, 51, 100, static_cast<uint8_t>(i)), 3478, 0);
    h.internal = {mapped(192, 168, 1, 20), mapped(192, 168, 1, 21)};
    h.external = {mapped(203, 0, 113, 9)};
    h.externalPorts = {40000};
    std::vector<MiMoOutput> out;
    // A peer that lists more than fits still gets the groups that fitted.
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::Built);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[31].origin, MiMoOrigin::P2pViaInternalPort);

    // Internal addresses that do not fit stop before them.
    h.internal.push_back(mapped(192, 168, 1, 22));
    // 30 + 3 internal addresses is 33, so the internal group is dropped whole. Building stops
    // there: the external group is not added either, although one slot would fit it.
    EXPECT_EQ(h.build(out), hv::OutputsBuilt::Built);
    EXPECT_EQ(out.size(), 30u);

    // The last group (external addresses with the internal port) is checked
    // on its own.
    HandOver tight;
    tight.external = {mapped(203, 0, 113, 9), mapped(203, 0, 113, 10)};
    tight.externalPorts = {40000, 40001};
    // With room 3, the two external outputs fit and the last group's two do not; with room 4 both
    // groups fit.
    EXPECT_EQ(tight.build(out, 3), hv::OutputsBuilt::Built);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(tight.build(out, 4), hv::OutputsBuilt::Built);
    EXPECT_EQ(out.size(), 4u);

    // Only a call that asked for outputs and got none says so.
    EXPECT_EQ(tight.build(out, 1), hv::OutputsBuilt::NoneFit);
    EXPECT_EQ(out.size(), 0u);
    HandOver empty;
    EXPECT_EQ(empty.build(out), hv::OutputsBuilt::Built);
    EXPECT_EQ(out.size(), 0u);
}

TEST(DescribeOutput, RelayAndEndpointLines) {
    ManualClock clock;
    MiMoOutput relay;
    relay.type = MiMoType::Relay;
    relay.origin = MiMoOrigin::TlsTunnel;
    const Address relayAddress = mapped(198, 51, 100, 7);
    hv::toSockaddrIn6(relayAddress.data(), htons(443), relay.address);
    relay.relay.apiKey = 18446744073709551615ull;
    relay.relay.rtt[0] = 42;

    MiMoOutput endpoint;
    endpoint.type = MiMoType::Endpoint;
    endpoint.origin = MiMoOrigin::P2pDiscovered;
    const Address endpointAddress = ipv6("2001:db8::5");
    hv::toSockaddrIn6(endpointAddress.data(), htons(5000), endpoint.address);
    endpoint.endpoint.mtu = 1360;
    endpoint.endpoint.rtt[0] = 10;
    endpoint.endpoint.rtt[1] = 15;
    endpoint.endpoint.bytesSent = 1500000;
    endpoint.endpoint.bytesReceived = 250;
    endpoint.endpoint.prio = -7;

    MiMoOutput odd = endpoint;
    // A type value outside the enum makes describeOutput log "Unhandled MiMoType" instead of an
    // output line.
    odd.type = static_cast<MiMoType>(9);

    hvtest::LogCapture capture;
    hv::describeOutput("Removed", relay);
    hv::describeOutput("Removed", endpoint);
    hv::describeOutput("Removed", odd);
    // A null list with count 0 logs "no outputs" instead of a count.
    hv::describeOutputs("MiMo has", nullptr, 0);
    const MiMoOutput both[] = {relay, endpoint};
    hv::describeOutputs("Added", both, 2);
    const std::string log = capture.take();

    const std::vector<std::string> expected = {
        " Removed Relay (tls_tunnel) with destination [::ffff:198.51.100.7]:443, rtt: 42.00, "
        "API key: ****ffff\n",
        " Removed Endpoint [2001:db8::5]:5000, mtu: 1360, rtt: 12.50, s/r: 1.50MB/0.00MB, "
        "prio: -7, origin: p2p_discovered\n",
        " Unhandled MiMoType\n",
        " MiMo has no outputs\n",
        " Added 2 outputs:\n",
        " 0: Relay (tls_tunnel) with destination",
        " 1: Endpoint [2001:db8::5]:5000",
    };
    // Each expected piece is searched for after the end of the previous match, so the pieces must
    // appear in this order; they are substrings, not whole lines.
    size_t at = 0;
    for (const std::string& line : expected) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
        at = found + line.size();
    }
}

// Endpoints built for ordering tests: live (a sign of life came) or not,
// address, priority; the caller handed them over unless they are strangers.
// Every one has received bytes: only a sign of life makes it live.
MiMoOutput endpointAt(const Address& address, bool live, int32_t prio, uint16_t tag,
                      bool validated = true) {
    MiMoOutput o;
    o.type = MiMoType::Endpoint;
    o.origin = validated ? MiMoOrigin::P2pViaInternalPort : MiMoOrigin::P2pDiscovered;
    o.validated = validated;
    // The port holds the tag, so tags() can read back where each endpoint ended up after sorting.
    hv::toSockaddrIn6(address.data(), htons(tag), o.address);
    o.endpoint.bytesReceived = 100;
    // Only proven marks an endpoint as live; every endpoint has the same 100 received bytes.
    o.endpoint.proven = live;
    o.endpoint.prio = prio;
    return o;
}

// Relays share one address and differ only by the port tag; they are neither proven nor given a
// priority.
MiMoOutput relayAt(uint16_t tag) {
    MiMoOutput o;
    o.type = MiMoType::Relay;
    hv::toSockaddrIn6(mapped(198, 51, 100, 1).data(), htons(tag), o.address);
    return o;
}

std::vector<uint16_t> tags(const std::vector<MiMoOutput>& outputs) {
    std::vector<uint16_t> out;
    for (const MiMoOutput& o : outputs) out.push_back(ntohs(o.address.sin6_port));
    return out;
}

TEST(SortOutputs, PrivateLiveEndpointBeforePublicOneWithHigherPriority) {
    std::vector<MiMoOutput> outputs = {endpointAt(mapped(203, 0, 113, 5), true, 100, 1),
                                       endpointAt(mapped(192, 168, 1, 20), true, 0, 2)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 2));
    EXPECT_EQ(tags(outputs)[0], 2);
}

// Among live, validated public endpoints, both mapped IPv4 and IPv6, priority decides from highest
// to lowest: 7, -1, -5, -300 gives tags 4, 2, 1, 3.
TEST(SortOutputs, PublicEndpointsByPriorityHighestFirst) {
    std::vector<MiMoOutput> outputs = {endpointAt(mapped(203, 0, 113, 5), true, -5, 1),
                                       endpointAt(ipv6("2001:db8::1"), true, -1, 2),
                                       endpointAt(mapped(198, 51, 100, 5), true, -300, 3),
                                       endpointAt(mapped(203, 0, 113, 6), true, 7, 4)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 4));
    EXPECT_EQ(tags(outputs), (std::vector<uint16_t>{4, 2, 1, 3}));
}

// ::1 counts as local and leads the live endpoints. The relative order of the two silent endpoints
// (tags 2 and 5) is not checked, only that they come before the relays.
TEST(SortOutputs, LiveEndpointsThenSilentEndpointsThenRelays) {
    std::vector<MiMoOutput> outputs = {relayAt(1),
                                       endpointAt(mapped(203, 0, 113, 5), false, 50, 2),
                                       relayAt(3),
                                       endpointAt(mapped(203, 0, 113, 6), true, 0, 4),
                                       endpointAt(ipv6("fe80::1"), false, 0, 5),
                                       endpointAt(ipv6("::1"), true, 0, 6)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 6));
    const std::vector<uint16_t> order = tags(outputs);
    EXPECT_EQ(order[0], 6);  // live and local
    EXPECT_EQ(order[1], 4);  // live and public
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(outputs[i].type, MiMoType::Endpoint);
        EXPECT_FALSE(outputs[i].endpoint.proven);
    }
    EXPECT_EQ(outputs[4].type, MiMoType::Relay);
    EXPECT_EQ(outputs[5].type, MiMoType::Relay);
}

TEST(SortOutputs, AStrangerNeverLeadsAValidatedLivePath) {
    // Local, high priority, first in the list: still behind any validated
    // live endpoint, though ahead of silent ones and relays.
    std::vector<MiMoOutput> outputs = {
        endpointAt(mapped(127, 0, 0, 1), true, 1000, 1, false),
        relayAt(2),
        endpointAt(mapped(203, 0, 113, 5), true, -300, 3),
        endpointAt(mapped(10, 0, 0, 4), false, 0, 4),
        endpointAt(mapped(192, 168, 0, 9), true, 0, 5, false),
        endpointAt(mapped(10, 0, 0, 6), true, 0, 6)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 6));
    const std::vector<uint16_t> order = tags(outputs);
    EXPECT_EQ(order[0], 6);  // validated, local
    EXPECT_EQ(order[1], 3);  // validated, public, lowest priority
    // Both strangers sit at positions 2 and 3; their order relative to each other is not checked.
    EXPECT_FALSE(outputs[2].validated);
    EXPECT_FALSE(outputs[3].validated);
    EXPECT_EQ(order[4], 4);  // silent
    EXPECT_EQ(order[5], 2);  // relay

    // With no validated live path a stranger may lead (the peer behind a
    // NAT is one until its records are accepted).
    std::vector<MiMoOutput> strangers = {endpointAt(mapped(10, 0, 0, 4), false, 0, 1),
                                         endpointAt(mapped(203, 0, 113, 2), true, 0, 2, false)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(strangers.data(), 2));
    EXPECT_EQ(tags(strangers)[0], 2);
}

TEST(SortOutputs, APathAwaitingItsRouteFollowsTheValidatedOnesThatShowedTheirs) {
    // Vouched for by a record, local, high priority: behind the validated
    // live paths whose address answered, ahead of strangers.
    MiMoOutput awaiting = endpointAt(mapped(10, 0, 0, 1), true, 1000, 1);
    awaiting.awaitingRoute = true;
    std::vector<MiMoOutput> outputs = {awaiting, endpointAt(mapped(192, 168, 0, 9), true, 0, 2, false),
                                       endpointAt(mapped(203, 0, 113, 5), true, -300, 3),
                                       endpointAt(mapped(10, 0, 0, 6), true, 0, 4)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 4));
    // 4 (validated, local) and 3 (validated, public, priority -300) lead. The awaiting endpoint
    // follows despite being local with priority 1000, then the stranger.
    EXPECT_EQ(tags(outputs), (std::vector<uint16_t>{4, 3, 1, 2}));
    // Alone among the validated, it leads.
    std::vector<MiMoOutput> alone = {endpointAt(mapped(192, 168, 0, 9), true, 0, 2, false), awaiting};
    EXPECT_TRUE(hv::MiMo::sortOutputs(alone.data(), 2));
    EXPECT_EQ(tags(alone)[0], 1);
}

TEST(SortOutputs, NoLiveEndpointMeansNoActivePath) {
    std::vector<MiMoOutput> outputs = {relayAt(1), endpointAt(mapped(10, 0, 0, 5), false, 0, 2)};
    // false means no endpoint is live. The call still orders the array, and with a count of 0 it
    // also returns false.
    EXPECT_FALSE(hv::MiMo::sortOutputs(outputs.data(), 2));
    // Endpoints still come before relays.
    EXPECT_EQ(tags(outputs), (std::vector<uint16_t>{2, 1}));
    EXPECT_FALSE(hv::MiMo::sortOutputs(outputs.data(), 0));
}

// The order among equal local endpoints comes from the swaps, not from their input order, so tag 4
// ends up ahead of tag 3.
TEST(SortOutputs, TheTwoWayPartitionDecidesAmongLocalEndpoints) {
    // Front cursor stops at 1 (public), back cursor at 4 (local): swapped;
    // then the front stops at 2 (public), the back at 3 (local): swapped.
    std::vector<MiMoOutput> outputs = {endpointAt(mapped(203, 0, 113, 1), true, 0, 1),
                                       endpointAt(mapped(203, 0, 113, 2), true, 0, 2),
                                       endpointAt(mapped(10, 0, 0, 3), true, 0, 3),
                                       endpointAt(mapped(10, 0, 0, 4), true, 0, 4)};
    EXPECT_TRUE(hv::MiMo::sortOutputs(outputs.data(), 4));
    EXPECT_EQ(tags(outputs)[0], 4);
    EXPECT_EQ(tags(outputs)[1], 3);
}

}  // namespace
