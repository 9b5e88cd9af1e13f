// The fake relay through the support wrapper, reached the way the library
// reaches a relay: a BoringSSL TLS client that trusts only the relay's
// certificate and checks its host name, one datagram per record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "control_packets.h"
#include "credentials.h"
#include "fake_relay.h"

namespace {

using fake_agent::Bytes;
using test_peers::FakeRelay;
using test_peers::FakeRelayOptions;

// Closes its descriptor when it goes, unless socket returned -1.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TLS client over TCP to the relay. The members are built before the constructor body runs, and
// ok stays false when either the connect or the handshake fails.
struct Tunnel {
  Fd tcp{socket(AF_INET, SOCK_STREAM, 0)};
  bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
  bssl::UniquePtr<SSL> ssl;
  bool ok = false;

  Tunnel(const FakeRelay& relay, const std::string& host) {
    // A 20-second receive timeout keeps SSL_read from blocking the test when the relay sends
    // nothing.
    timeval tv{20, 0};
    setsockopt(tcp.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa = loopback(relay.tcpPort());
    // When the connect fails, ssl stays empty and ok stays false.
    if (connect(tcp.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // Pins one TLS 1.2 suite so the test can check that it was chosen.
    SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES128-GCM-SHA256");
    bssl::UniquePtr<X509> cert = fake_agent::certificateFromPem(relay.certPem());
    // The relay's certificate becomes the only trust anchor, and SSL_VERIFY_PEER fails the
    // handshake when the chain does not lead to it.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The certificate must also match host, which is what makes the other-host test fail.
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), host.data(), host.size());
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), tcp.fd);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    ok = SSL_connect(ssl.get()) == 1;
    // Clears errors left queued by a failed handshake, so later calls do not see them.
    ERR_clear_error();
  }
  // True only when the whole datagram went out as one record.
  bool send(const Bytes& datagram) { return SSL_write(ssl.get(), datagram.data(), int(datagram.size())) == int(datagram.size()); }
  Bytes receive() {
    uint8_t buf[4096];
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    // An empty result stands for a failed read, a timeout or a close.
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
};

FakeRelayOptions tlsRelay() {
  FakeRelayOptions o;
  o.tls = true;
  return o;
}

TEST(FakeRelayTunnel, ReplyAndForwardingThroughABoringSslTunnel) {
  FakeRelay relay(tlsRelay());
  ASSERT_NE(relay.certPem().find("BEGIN CERTIFICATE"), std::string::npos);
  // A TLS relay takes the tunnel on the same port number it uses for UDP.
  EXPECT_EQ(relay.tcpPort(), relay.udpPort());

  Tunnel tunnel(relay, FakeRelay::kTlsHostName);
  ASSERT_TRUE(tunnel.ok);
  EXPECT_STREQ(SSL_get_cipher_name(tunnel.ssl.get()), "ECDHE-RSA-AES128-GCM-SHA256");

  const fake_agent::RelayKey key = {1, 1, 2, 3, 5, 8, 13, 21};
  // The stamp 0xABCDEF0123 goes in, and the reply echoes only its low 32 bits, 0xCDEF0123.
  ASSERT_TRUE(tunnel.send(fake_agent::buildRelayRequest(key, 0xABCDEF0123ull)));
  const Bytes reply = tunnel.receive();
  ASSERT_TRUE(fake_agent::isRelayReply(reply.data(), reply.size()));
  const auto parsed = fake_agent::parseRelayReply(reply.data());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(tunnel.tcp.fd, reinterpret_cast<sockaddr*>(&local), &len);
  // The reply gives the address the relay saw, which includes the tunnel's own local port.
  EXPECT_EQ(parsed.port, ntohs(local.sin_port));
  EXPECT_EQ(parsed.echoedMs, 0xCDEF0123u);  // the low 32 bits
  EXPECT_EQ(std::vector<uint8_t>(parsed.address.begin() + 10, parsed.address.end()),
            (std::vector<uint8_t>{0xff, 0xff, 127, 0, 0, 1}));

  // A UDP peer of the same key: datagrams cross between it and the tunnel,
  // each one whole.
  Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  timeval tv{20, 0};
  // The same timeout makes a missing datagram fail the assertion instead of hanging.
  setsockopt(udp.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in relayAddress = loopback(relay.udpPort());
  const Bytes request = fake_agent::buildRelayRequest(key, 1);
  sendto(udp.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress);
  uint8_t buf[4096];
  // The UDP peer's own request under the same key gets a 32-byte reply. The forwarding checks
  // below rely on that request having gone through.
  ASSERT_EQ(recv(udp.fd, buf, sizeof buf, 0), 32);

  // A 1,400-byte ping and a 6-byte DTLS-shaped record check that large and small datagrams both
  // cross whole and in order.
  const Bytes ping = fake_agent::buildPing(7, 1400);
  const Bytes record = {0x17, 0xfe, 0xfd, 1, 2, 3};
  ASSERT_TRUE(tunnel.send(ping));
  ASSERT_TRUE(tunnel.send(record));
  ASSERT_EQ(recv(udp.fd, buf, sizeof buf, 0), 1400);
  EXPECT_EQ(Bytes(buf, buf + 1400), ping);
  ASSERT_EQ(recv(udp.fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(Bytes(buf, buf + 6), record);
  // In the other direction, a datagram from the UDP peer arrives in the tunnel as one record.
  sendto(udp.fd, record.data(), record.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress);
  EXPECT_EQ(tunnel.receive(), record);
}

TEST(FakeRelayTunnel, AnotherHostNameFailsTheHandshake) {
  FakeRelay relay(tlsRelay());
  // The certificate is the same, but the name checked does not match it, so verification fails.
  Tunnel tunnel(relay, "other.test");
  EXPECT_FALSE(tunnel.ok);
}

TEST(FakeRelayWrapper, SilentRelayNeverAnswers) {
  FakeRelayOptions options;
  options.silent = true;
  FakeRelay relay(options);
  // A silent relay has no TLS, so it has no certificate.
  EXPECT_EQ(relay.certPem(), "");
  Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in relayAddress = loopback(relay.udpPort());
  const Bytes request = fake_agent::buildRelayRequest({1, 2, 3, 4, 5, 6, 7, 8}, 1);
  sendto(udp.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress);
  pollfd p{udp.fd, POLLIN, 0};
  // Half a second with nothing readable counts as no answer.
  EXPECT_EQ(poll(&p, 1, 500), 0);
  relay.stop();
}

}  // namespace
