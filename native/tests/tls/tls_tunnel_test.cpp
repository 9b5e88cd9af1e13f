/*
 * Drives TlsTunnel over real TCP against outside TLS peers: the openssl s_server tool, and a
 * Python record peer that echoes records and then ends the connection in a chosen way. Each peer
 * runs as a child process, and the test learns its port from the peer's output. The suite makes
 * the relay and other certificates once and shares them through static pointers. The helpers poll
 * step and read with a 30-second deadline, sleeping 1 ms between tries. The tests cover
 * certificate pinning, the host name check, one record per datagram in both directions, failure on
 * an oversized write or a closed peer, and failures at construction.
 */
#include "tls/tls_tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byte_pattern.h"
#include "child_process.h"
#include "log_capture.h"
#include "loopback.h"
#include "net/address.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using hv::IoResult;
using hv::TlsConfig;
using hv::TlsTunnel;
using hv::TlsTunnelState;

// Bounds every polling loop and every wait for a child's output line.
constexpr auto kPatience = std::chrono::seconds(30);

bool contains(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

TlsConfig relayConfig(const std::string& pinned, const std::string& host) {
    TlsConfig config;
    config.peerCertPem = pinned;
    config.peerHost = host;
    config.cipherList = hv::kRelayTunnelCipherList;
    config.method = hv::SslMethod::Tls;
    return config;
}

TlsTunnelState handshake(TlsTunnel& tunnel) {
    // Stops as soon as the state leaves Handshaking or the deadline passes, so the result can
    // still be Handshaking on timeout.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (tunnel.step() == TlsTunnelState::Handshaking &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return tunnel.state();
}

// The next datagram, or the first result that is neither Ok nor WouldBlock.
IoResult readDatagram(TlsTunnel& tunnel, std::string& datagram) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sized to the largest datagram the tunnel handles, so any record it returns fits.
        uint8_t buffer[hv::kTlsMaxDatagram];
        int32_t length = sizeof buffer;
        const IoResult result = tunnel.read(buffer, length);
        if (result == IoResult::Ok) {
            datagram.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
            return result;
        }
        if (result != IoResult::WouldBlock) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the deadline the caller sees WouldBlock, the same as if nothing had arrived.
    return IoResult::WouldBlock;
}

IoResult writeDatagram(TlsTunnel& tunnel, const std::string& datagram) {
    return tunnel.write(reinterpret_cast<const uint8_t*>(datagram.data()),
                        static_cast<int32_t>(datagram.size()));
}

// Relay stand-ins need certificates that OpenSSL's own tools made: an RSA
// certificate for relay.test, and another one for other.test that no tunnel
// trusts.
class RelayServers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // SetUpTestSuite is static, so the shared objects are heap-allocated here and freed in
        // TearDownTestSuite.
        dir = new hvtest::TempDir;
        relay = new hvtest::Credentials;
        other = new hvtest::Credentials;
        ASSERT_TRUE(hvtest::makeRsaCredentialFiles(dir->file("relay"), "relay.test", *relay));
        ASSERT_TRUE(hvtest::makeRsaCredentialFiles(dir->file("other"), "other.test", *other));
    }
    static void TearDownTestSuite() {
        delete relay;
        delete other;
        delete dir;
    }

    // Starts a server and learns its port from the first line that begins
    // with marker.
    std::unique_ptr<hvtest::ChildProcess> start(const std::vector<std::string>& argv,
                                                const std::string& marker, uint16_t& port) {
        // The child's stdin and stdout are pipes, so its output lines can be read here; stderr
        // goes to the test's own.
        auto child = std::make_unique<hvtest::ChildProcess>(argv, hvtest::ChildStream::pipe(),
                                                            hvtest::ChildStream::pipe(),
                                                            hvtest::ChildStream::inherit());
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Ends on the overall deadline or when readLine fails, e.g. because the child exited.
        while (std::chrono::steady_clock::now() < deadline &&
               child->readLine(line, std::chrono::seconds(30))) {
            // A prefix test: rfind from position 0 matches only at the start of the line.
            if (line.rfind(marker, 0) == 0) {
                port = static_cast<uint16_t>(std::stoi(line.substr(line.find_last_of(": ") + 1)));
                return child;
            }
        }
        // The child is still returned, and port keeps the caller's 0, which the caller's ASSERT_NE
        // catches.
        ADD_FAILURE() << argv[0] << " did not report its port";
        return child;
    }

    // OpenSSL's own TLS server with the relay certificate, TLS 1.2 and the
    // tunnel cipher only.
    std::unique_ptr<hvtest::ChildProcess> startOpensslServer(uint16_t& port) {
        // Accepting on port 0 lets the system choose the port. With -no_tls1_3 the handshake is
        // TLS 1.2, so the -cipher list decides the suite. -ign_eof keeps the server running when
        // its stdin ends.
        return start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                      dir->file("relay.crt"), "-key", dir->file("relay.key"), "-cipher",
                      hv::kRelayTunnelCipherList, "-no_tls1_3", "-ign_eof"},
                     "ACCEPT ", port);
    }

    // The record echo peer; then is what it does after the first record.
    std::unique_ptr<hvtest::ChildProcess> startRecordPeer(const std::string& then, uint16_t& port) {
        // The peer script is found under the source root given by HV_SOURCE_ROOT at build time.
        return start(
            {"python3", std::string(HV_SOURCE_ROOT) + "/testing/tls_record_peer.py", "--cert",
             dir->file("relay.crt"), "--key", dir->file("relay.key"), "--then", then},
            "LISTENING ", port);
    }

    static hvtest::TempDir* dir;
    static hvtest::Credentials* relay;
    static hvtest::Credentials* other;
};

// Null until SetUpTestSuite fills them.
hvtest::TempDir* RelayServers::dir = nullptr;
hvtest::Credentials* RelayServers::relay = nullptr;
hvtest::Credentials* RelayServers::other = nullptr;

TEST_F(RelayServers, HandshakeWithThePinnedCertificate) {
    uint16_t port = 0;
    auto server = startOpensslServer(port);
    ASSERT_NE(port, 0);
    const std::unique_ptr<TlsTunnel> created =
        TlsTunnel::create(relayConfig(relay->certPem, "relay.test"), hvtest::mappedLoopback(port));
    ASSERT_NE(created, nullptr);
    TlsTunnel& tunnel = *created;
    // create only starts the tunnel; the handshake happens in later step calls.
    EXPECT_EQ(tunnel.state(), TlsTunnelState::Handshaking);
    // The tunnel reports the relay endpoint it was created for.
    EXPECT_TRUE(hv::sameEndpoint(tunnel.relay(), hvtest::mappedLoopback(port)));
    ASSERT_EQ(handshake(tunnel), TlsTunnelState::Established);
    // 1500 less 40 less a TLS 1.2 AES-128-GCM record's 29 bytes.
    EXPECT_EQ(tunnel.mtu(), 1431);
    // Stepping an established tunnel leaves it established.
    EXPECT_EQ(tunnel.step(), TlsTunnelState::Established);
}

TEST_F(RelayServers, AnotherCertificateIsRefused) {
    uint16_t port = 0;
    auto server = startOpensslServer(port);
    ASSERT_NE(port, 0);
    hvtest::LogCapture log;
    const std::unique_ptr<TlsTunnel> created =
        TlsTunnel::create(relayConfig(other->certPem, ""), hvtest::mappedLoopback(port));
    ASSERT_NE(created, nullptr);
    TlsTunnel& tunnel = *created;
    EXPECT_EQ(handshake(tunnel), TlsTunnelState::Failed);
    const std::string lines = log.take();
    EXPECT_TRUE(contains(lines, "OpenSSL X509 verification error: ")) << lines;
    // The log names the presented certificate's subject; both common text forms of that subject
    // are accepted.
    EXPECT_TRUE(contains(lines, "Subject: CN = relay.test") ||
                contains(lines, "Subject: CN=relay.test"))
        << lines;
}

TEST_F(RelayServers, HostCheck) {
    uint16_t port = 0;
    auto server = startOpensslServer(port);
    ASSERT_NE(port, 0);
    struct Case {
        const char* host;
        TlsTunnelState state;
    };
    // Each case pins the relay certificate and changes only the host name checked against it.
    const Case cases[] = {
        {"relay.test", TlsTunnelState::Established},
        {"other.test", TlsTunnelState::Failed},
        {"", TlsTunnelState::Established},  // no check
    };
    for (const Case& c : cases) {
        hvtest::LogCapture log;
        // A new tunnel for each case, all to the same server.
        const std::unique_ptr<TlsTunnel> created =
            TlsTunnel::create(relayConfig(relay->certPem, c.host), hvtest::mappedLoopback(port));
        ASSERT_NE(created, nullptr) << c.host;
        TlsTunnel& tunnel = *created;
        EXPECT_EQ(handshake(tunnel), c.state) << "host '" << c.host << "'";
        const std::string lines = log.take();
        // Only a failed case must log the X509 verification line.
        if (c.state == TlsTunnelState::Failed) {
            EXPECT_TRUE(contains(lines, "OpenSSL X509 verification error: ")) << lines;
        }
    }
}

TEST_F(RelayServers, OneRecordPerDatagramBothWays) {
    uint16_t port = 0;
    auto peer = startRecordPeer("echo", port);
    ASSERT_NE(port, 0);
    const std::unique_ptr<TlsTunnel> created =
        TlsTunnel::create(relayConfig(relay->certPem, "relay.test"), hvtest::mappedLoopback(port));
    ASSERT_NE(created, nullptr);
    TlsTunnel& tunnel = *created;
    ASSERT_EQ(handshake(tunnel), TlsTunnelState::Established);

    // All written before any is read: each must come back on its own.
    const std::vector<std::string> datagrams = {
        hvtest::bytePattern(1, 'a'), hvtest::bytePattern(700, 'b'), hvtest::bytePattern(32, '\0'),
        hvtest::bytePattern(2048, 'c'), hvtest::bytePattern(1431, 'd')};
    for (const std::string& datagram : datagrams) {
        ASSERT_EQ(writeDatagram(tunnel, datagram), IoResult::Ok);
    }
    for (const std::string& datagram : datagrams) {
        std::string echoed;
        ASSERT_EQ(readDatagram(tunnel, echoed), IoResult::Ok);
        EXPECT_EQ(echoed.size(), datagram.size());
        EXPECT_EQ(echoed, datagram);
    }

    // Too large for one record: refused, and the tunnel is done for.
    EXPECT_EQ(writeDatagram(tunnel, hvtest::bytePattern(2049, 'e')), IoResult::Error);
    EXPECT_EQ(tunnel.state(), TlsTunnelState::Failed);
    // After the failure, writes and reads return Error and step keeps reporting Failed.
    EXPECT_EQ(writeDatagram(tunnel, "x"), IoResult::Error);
    uint8_t buffer[16];
    int32_t length = sizeof buffer;
    EXPECT_EQ(tunnel.read(buffer, length), IoResult::Error);
    EXPECT_EQ(tunnel.step(), TlsTunnelState::Failed);
}

TEST_F(RelayServers, PeerEndingTheConnectionFailsTheTunnel) {
    struct Case {
        const char* then;
        IoResult result;
    };
    // Each case ends the connection another way after the first echoed record; each ends in
    // Closed, but only a real close_notify logs its line.
    const Case cases[] = {
        {"close_notify", IoResult::Closed},
        {"close", IoResult::Closed},  // end of stream without close_notify
        {"reset", IoResult::Closed},
    };
    for (const Case& c : cases) {
        uint16_t port = 0;
        auto peer = startRecordPeer(c.then, port);
        ASSERT_NE(port, 0);
        const std::unique_ptr<TlsTunnel> created = TlsTunnel::create(
            relayConfig(relay->certPem, "relay.test"), hvtest::mappedLoopback(port));
        ASSERT_NE(created, nullptr);
        TlsTunnel& tunnel = *created;
        ASSERT_EQ(handshake(tunnel), TlsTunnelState::Established) << c.then;
        // One record is echoed first, so the tunnel is known to work before the peer ends it.
        ASSERT_EQ(writeDatagram(tunnel, "last"), IoResult::Ok);
        std::string echoed;
        ASSERT_EQ(readDatagram(tunnel, echoed), IoResult::Ok) << c.then;
        EXPECT_EQ(echoed, "last");

        hvtest::LogCapture log;
        EXPECT_EQ(readDatagram(tunnel, echoed), c.result) << c.then;
        const std::string lines = log.take();
        EXPECT_EQ(tunnel.state(), TlsTunnelState::Failed) << c.then;
        // The close_notify line appears for the close_notify case and for no other.
        EXPECT_EQ(contains(lines, "Received close_notify\n"), std::string(c.then) == "close_notify")
            << c.then << ":\n"
            << lines;
    }
}

// Nothing listens on the closed loopback port, and the empty pin makes create fail after opening
// its socket. Comparing the next free descriptor shows that no descriptor was left open.
TEST(TlsTunnel, EmptyPeerCertificateFailsAtConstruction) {
    const int nextBefore = hvtest::nextFreeDescriptor();  // before the capture's own
    hvtest::LogCapture log;
    const std::unique_ptr<TlsTunnel> tunnel = TlsTunnel::create(
        relayConfig("", ""), hvtest::mappedLoopback(hvtest::closedLoopbackPort()));
    const std::string lines = log.take();
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_TRUE(contains(lines, "Could not read X509 from PEM bio\n")) << lines;
    // Its TCP socket was closed again.
    EXPECT_EQ(hvtest::nextFreeDescriptor(), nextBefore);
}

TEST(TlsTunnel, RefusedConnectionFails) {
    const hvtest::Credentials credentials = hvtest::makeEd25519Credentials("relay.test");
    const std::unique_ptr<TlsTunnel> tunnel =
        TlsTunnel::create(relayConfig(credentials.certPem, "relay.test"),
                          hvtest::mappedLoopback(hvtest::closedLoopbackPort()));
    // Refused at once by the connect itself, or later in the handshake.
    EXPECT_TRUE(tunnel == nullptr || handshake(*tunnel) == TlsTunnelState::Failed);
}

}  // namespace
