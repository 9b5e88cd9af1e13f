/*
 * Tests the helpers that turn IPv4 and socket addresses into 16-byte IPv6 form, classify
 * addresses, resolve hosts and list the machine's own addresses. Results are compared either as
 * raw bytes or through addressText, so each case shows both the mapped layout (ten zero bytes, two
 * 0xff bytes, then the IPv4 address) and its printed form. Ports pass through in network byte
 * order. The enumeration tests check the capacity contract, where count goes in as room and comes
 * back as the number written, against the live host and, where the system allows it, inside a
 * network namespace of its own built from veth pairs, so that the expected list is known exactly.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using Bytes = std::array<uint8_t, 16>;

// Parses an IPv6 text with inet_pton; a text that does not parse fails the test through the EXPECT
// and yields all zeros.
Bytes parse(const char* text) {
    Bytes out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

// Converts addressText's result to std::string so that it compares directly with literals.
std::string text(const uint8_t* address) { return hv::addressText(address).c_str(); }

TEST(Ipv4ToIpv6, GivesTheMappedForm) {
    struct Case {
        std::array<uint8_t, 4> ipv4;
        const char* text;
    };
    const Case cases[] = {
        {{192, 168, 1, 5}, "::ffff:192.168.1.5"},
        {{0, 0, 0, 0}, "::ffff:0.0.0.0"},
        {{255, 255, 255, 255}, "::ffff:255.255.255.255"},
        {{127, 0, 0, 1}, "::ffff:127.0.0.1"},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        // Prefilling with 0xaa shows that all 16 output bytes are written, not just the last four.
        std::memset(out, 0xaa, sizeof out);
        ASSERT_EQ(hv::ipv4ToIpv6(c.ipv4.data(), out), hv::NetResult::Ok);
        uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(expected + 12, c.ipv4.data(), 4);
        EXPECT_EQ(std::memcmp(out, expected, 16), 0) << c.text;
        EXPECT_EQ(text(out), c.text);
    }
}

TEST(IsLocalAddress, ClassifiesByRange) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"::1", true},
        {"::", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:10.255.255.255", true},
        {"::ffff:11.0.0.1", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.255.0.9", true},
        {"::ffff:169.254.1.1", true},
        {"::ffff:169.253.1.1", false},
        {"::ffff:169.255.1.1", false},
        {"::ffff:172.15.255.255", false},
        {"::ffff:172.16.0.0", true},
        {"::ffff:172.31.255.255", true},
        {"::ffff:172.32.0.0", false},
        {"::ffff:192.168.0.1", true},
        {"::ffff:192.169.0.1", false},
        {"::ffff:100.64.0.1", false},
        {"::ffff:0.0.0.0", false},
        {"::ffff:8.8.8.8", false},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"fd00::1", true},
        {"fc00::1", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::10.0.0.1", false},  // IPv4-compatible, not mapped
    };
    for (const Case& c : cases) {
        const Bytes address = parse(c.address);
        // An address is parsed from text first, so a mistyped case fails in parse rather than
        // here.
        EXPECT_EQ(hv::isLocalAddress(address.data()), c.local) << c.address;
    }
}

TEST(IsLocalAddress, HalvesAreSeparateTests) {
    // 172.20 lies inside 172.16/12 and 172.40 lies outside it.
    const uint8_t private4[4] = {172, 20, 1, 1};
    const uint8_t public4[4] = {172, 40, 1, 1};
    EXPECT_TRUE(hv::isPrivateIpv4(private4));
    EXPECT_FALSE(hv::isPrivateIpv4(public4));
    EXPECT_TRUE(hv::isLoopbackAddress(parse("::1").data()));
    EXPECT_FALSE(hv::isLoopbackAddress(parse("::ffff:127.0.0.1").data()));
    EXPECT_FALSE(hv::isLoopbackAddress(parse("::").data()));
}

TEST(IsIPv6Address, FalseOnlyForMappedAddresses) {
    EXPECT_FALSE(hv::isIPv6Address(parse("::ffff:1.2.3.4").data()));
    EXPECT_FALSE(hv::isIPv6Address(parse("::ffff:0.0.0.0").data()));
    EXPECT_TRUE(hv::isIPv6Address(parse("::1.2.3.4").data()));
    EXPECT_TRUE(hv::isIPv6Address(parse("2001:db8::1").data()));
    EXPECT_TRUE(hv::isIPv6Address(parse("::").data()));
    EXPECT_TRUE(hv::isIPv6Address(parse("0:0:0:0:0:fffe:102:304").data()));
}

TEST(SockaddrToAddress, MapsIpv4AndCopiesIpv6) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(8080);
    inet_pton(AF_INET, "203.0.113.7", &in4.sin_addr);
    uint8_t address[16];
    uint16_t port = 0;
    ASSERT_EQ(hv::sockaddrToAddress(reinterpret_cast<sockaddr*>(&in4), address, port),
              hv::NetResult::Ok);
    EXPECT_EQ(text(address), "::ffff:203.0.113.7");
    EXPECT_EQ(port, htons(8080));  // as stored: network order

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    // The scope id of 3 has no place in the 16-byte result, which holds only the address.
    in6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::42", &in6.sin6_addr);
    ASSERT_EQ(hv::sockaddrToAddress(reinterpret_cast<sockaddr*>(&in6), address, port),
              hv::NetResult::Ok);
    EXPECT_EQ(text(address), "fe80::42");
    EXPECT_EQ(port, htons(443));

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A Unix socket address has no IP form, so the conversion fails.
    EXPECT_EQ(hv::sockaddrToAddress(reinterpret_cast<sockaddr*>(&local), address, port),
              hv::NetResult::Failed);
}

TEST(SockaddrToSockaddrIn6, CopiesIpv6WholeAndMapsIpv4) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(5000);
    // A non-zero flowinfo and scope show that an IPv6 input is copied byte for byte.
    in6.sin6_flowinfo = htonl(0x12345);
    in6.sin6_scope_id = 7;
    inet_pton(AF_INET6, "fe80::9", &in6.sin6_addr);
    sockaddr_in6 out{};
    ASSERT_EQ(hv::sockaddrToSockaddrIn6(reinterpret_cast<sockaddr*>(&in6), out), hv::NetResult::Ok);
    EXPECT_EQ(std::memcmp(&out, &in6, sizeof out), 0);

    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(6000);
    inet_pton(AF_INET, "10.1.2.3", &in4.sin_addr);
    out = {};
    ASSERT_EQ(hv::sockaddrToSockaddrIn6(reinterpret_cast<sockaddr*>(&in4), out), hv::NetResult::Ok);
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(out.sin6_port, htons(6000));
    // A mapped IPv4 address carries no scope, so the scope id comes out zero.
    EXPECT_EQ(out.sin6_scope_id, 0u);
    EXPECT_EQ(hv::addressText(out).c_str(), std::string("::ffff:10.1.2.3"));

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Filling with 0x5a and comparing afterwards shows that a failed conversion leaves the output
    // untouched.
    std::memset(&out, 0x5a, sizeof out);
    sockaddr_in6 before = out;
    EXPECT_EQ(hv::sockaddrToSockaddrIn6(reinterpret_cast<sockaddr*>(&local), out),
              hv::NetResult::Failed);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(ToSockaddrIn6, SetsOnlyFamilyPortAndAddress) {
    const Bytes address = parse("2001:db8::77");
    sockaddr_in6 out;
    // The 0xff fill shows that flowinfo and scope are cleared to zero rather than left as they
    // were.
    std::memset(&out, 0xff, sizeof out);
    // The port is passed already in network order and is stored as given.
    hv::toSockaddrIn6(address.data(), htons(1234), out);
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(out.sin6_port, htons(1234));
    EXPECT_EQ(out.sin6_flowinfo, 0u);
    EXPECT_EQ(out.sin6_scope_id, 0u);
    EXPECT_EQ(std::memcmp(&out.sin6_addr, address.data(), 16), 0);
}

TEST(ResolveHost, WithoutHostGivesTheUnspecifiedAddress) {
    sockaddr_in6 out{};
    // With no host the result is the unspecified address ::, with family AF_INET6.
    ASSERT_EQ(hv::resolveHost(nullptr, 80, hv::SocketType::Udp, out), hv::NetResult::Ok);
    EXPECT_EQ(out.sin6_family, AF_INET6);
    const auto* port = reinterpret_cast<const uint8_t*>(&out.sin6_port);
    // Port 80 is 0x0050, so network order puts 0x00 first and 0x50 second.
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x50);
    EXPECT_EQ(hv::addressText(out).c_str(), std::string("::"));
}

TEST(ResolveHost, NumericTextsOfBothFamilies) {
    struct Case {
        const char* host;
        hv::SocketType type;
        const char* expected;
    };
    // IPv4 texts come back mapped whether the socket type is UDP or TCP; an already mapped text
    // stays as it is.
    const Case cases[] = {
        {"127.0.0.1", hv::SocketType::Udp, "::ffff:127.0.0.1"},
        {"127.0.0.1", hv::SocketType::Tcp, "::ffff:127.0.0.1"},
        {"::1", hv::SocketType::Tcp, "::1"},
        {"::ffff:10.0.0.8", hv::SocketType::Udp, "::ffff:10.0.0.8"},
    };
    for (const Case& c : cases) {
        sockaddr_in6 out{};
        ASSERT_EQ(hv::resolveHost(c.host, 4433, c.type, out), hv::NetResult::Ok) << c.host;
        EXPECT_EQ(out.sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(out.sin6_port), 4433);
        EXPECT_EQ(hv::addressText(out).c_str(), std::string(c.expected));
    }
}

TEST(ResolveHost, RefusesAnUnknownSocketType) {
    hvtest::LogCapture log;
    sockaddr_in6 out{};
    // An unknown socket type makes the call fail and log "Unhandled socket type" before any
    // address is written.
    EXPECT_EQ(hv::resolveHost("127.0.0.1", 1, static_cast<hv::SocketType>(7), out),
              hv::NetResult::Failed);
    EXPECT_NE(log.take().find("Unhandled socket type\n"), std::string::npos);
}

TEST(SameEndpoint, ComparesOnlyPortAndAddress) {
    sockaddr_in6 a{};
    hv::toSockaddrIn6(parse("fe80::1").data(), htons(9000), a);
    sockaddr_in6 b = a;
    // Scope and flowinfo differ, and below the family too, yet the two still count as one
    // endpoint.
    b.sin6_scope_id = a.sin6_scope_id + 2;  // another interface
    b.sin6_flowinfo = htonl(5);
    EXPECT_TRUE(hv::sameEndpoint(a, b));
    b.sin6_family = 0;
    EXPECT_TRUE(hv::sameEndpoint(a, b));

    sockaddr_in6 otherPort = a;
    otherPort.sin6_port = htons(9001);
    EXPECT_FALSE(hv::sameEndpoint(a, otherPort));

    sockaddr_in6 otherAddress{};
    hv::toSockaddrIn6(parse("fe80::2").data(), htons(9000), otherAddress);
    EXPECT_FALSE(hv::sameEndpoint(a, otherAddress));
}

// Lists up to 64 local addresses as Bytes; count goes in as the capacity and comes back as the
// number written.
std::vector<Bytes> enumerateAll() {
    uint8_t addresses[64][16];
    int32_t count = 64;
    EXPECT_EQ(hv::addr::enumerate(addresses, count), hv::NetResult::Ok);
    std::vector<Bytes> out;
    for (int32_t i = 0; i < count; ++i) {
        Bytes b;
        std::memcpy(b.data(), addresses[i], 16);
        out.push_back(b);
    }
    return out;
}

TEST(Enumerate, HonoursTheCapacity) {
    const std::vector<Bytes> all = enumerateAll();

    // With a capacity of zero nothing may be written, so the 0xee fill must survive.
    uint8_t none[1][16];
    std::memset(none, 0xee, sizeof none);
    int32_t count = 0;
    EXPECT_EQ(hv::addr::enumerate(none, count), hv::NetResult::Ok);
    EXPECT_EQ(count, 0);
    for (uint8_t byte : none[0]) EXPECT_EQ(byte, 0xee);

    // With a capacity of 1 in a two-row buffer only the first row is written, and it matches the
    // first address of the full listing; the second row stays zero. This relies on two
    // enumerations in a row giving the same order.
    uint8_t one[2][16] = {};
    count = 1;
    EXPECT_EQ(hv::addr::enumerate(one, count), hv::NetResult::Ok);
    EXPECT_EQ(count, all.empty() ? 0 : 1);
    if (!all.empty()) {
        EXPECT_EQ(std::memcmp(one[0], all[0].data(), 16), 0);
    }
    for (uint8_t byte : one[1]) EXPECT_EQ(byte, 0);
}

TEST(Enumerate, NeverListsLoopback) {
    for (const Bytes& address : enumerateAll()) {
        EXPECT_FALSE(hv::isLoopbackAddress(address.data())) << text(address.data());
        // Mapped 127/8 addresses are checked byte by byte as well, since isLoopbackAddress only
        // matches ::1.
        EXPECT_FALSE(address[10] == 0xff && address[11] == 0xff && address[12] == 127)
            << text(address.data());
    }
}

// Runs in a network namespace of its own with a known set of interfaces:
// one up and running with three addresses, one up without carrier, one down,
// and loopback.
TEST(Enumerate, ListsOnlyUsableInterfacesOfIpFamilies) {
    // The child enumerates inside its own network namespace and sends one line per address back
    // through this pipe.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        // Exit code 77 marks a system that cannot build the namespace; the parent turns it into a
        // skip.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        // hva is up, with carrier through its raised peer hvb, and holds three addresses; hvc is
        // up, but its peer hvd stays down, so it has no carrier; hve is never raised. addrgenmode
        // none stops the kernel adding link-local addresses of its own and nodad makes the IPv6
        // addresses usable at once, so only the listed addresses can appear.
        const char* setup =
            "set -e;"
            "ip link set lo up;"
            "ip link add hva type veth peer name hvb;"
            "ip link set hva addrgenmode none; ip link set hvb addrgenmode none;"
            "ip addr add 10.1.2.3/24 dev hva;"
            "ip -6 addr add 2001:db8::5/64 dev hva nodad;"
            "ip -6 addr add fe80::1234/64 dev hva nodad;"
            "ip link set hva up; ip link set hvb up;"
            "ip link add hvc type veth peer name hvd;"
            "ip link set hvc addrgenmode none;"
            "ip addr add 10.5.5.5/24 dev hvc; ip link set hvc up;"
            "ip link add hve type veth peer name hvf;"
            "ip addr add 10.6.6.6/24 dev hve";
        // With set -e any failed step makes the shell exit non-zero, which the child also reports
        // as 77.
        const std::string command = std::string("sh -c '") + setup + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) _exit(77);
        // A freshly raised veth pair reports its carrier a moment later.
        for (int i = 0; i < 500; ++i) {
            // Waits at most 500 × 10 ms = 5 s for LOWER_UP on hva; if it never comes, the
            // enumeration still runs and the comparison below fails.
            if (std::system("ip link show hva | grep -q LOWER_UP") == 0) break;
            usleep(10000);
        }
        uint8_t addresses[32][16];
        int32_t count = 32;
        // Exit codes 2 and 3 set enumeration and pipe failures apart from the skip code 77.
        if (hv::addr::enumerate(addresses, count) != hv::NetResult::Ok) _exit(2);
        for (int32_t i = 0; i < count; ++i) {
            const std::string line = hv::addressText(addresses[i]).c_str() + std::string("\n");
            if (write(channel[1], line.data(), line.size()) < 0) _exit(3);
        }
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 once the child has exited and its end
    // is closed.
    close(channel[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = read(channel[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "network namespaces with veth pairs are not allowed here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // A multiset ignores order but still shows any duplicate. Only hva's three addresses are
    // expected: loopback, the carrier-less hvc and the down hve are left out, and hvb has none.
    std::multiset<std::string> listed;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        listed.insert(output.substr(start, end - start));
    }
    const std::multiset<std::string> expected = {"::ffff:10.1.2.3", "2001:db8::5", "fe80::1234"};
    EXPECT_EQ(listed, expected) << output;
}

}  // namespace
