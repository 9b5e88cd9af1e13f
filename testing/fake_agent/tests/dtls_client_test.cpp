// The agent's DTLS client against a tiny BoringSSL DTLS server written here,
// over UDP on loopback: Ed25519 on both sides, each pinning the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "credentials.h"
#include "dtls_client.h"

namespace fake_agent {
namespace {

// Tests the agent's DtlsClient against a small BoringSSL DTLS 1.2 server that runs in the same
// process, over a pair of connected nonblocking UDP sockets on loopback. The client sends through
// a callback that writes to its own socket. run() reads datagrams off that socket into deliver(),
// then steps the server and the client in turn until a condition holds or 20 seconds pass. The
// cases cover a full handshake with data both ways, close_notify sent by either side, refused
// certificates under mutual pinning, an unparseable pinned PEM, and the credential generator
// itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads back the address the kernel bound, including the port it chose for port 0. The getsockname
// result is not checked, so a failure yields a zeroed address.
sockaddr_in loopbackAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// Two UDP sockets on 127.0.0.1, each connected to the other.
struct SocketPair {
  Fd server{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
  Fd client{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
  SocketPair() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in sa lets the kernel pick a free port for each socket. Connecting each socket to the
    // other makes it take datagrams only from its partner, and lets send and recv work without an
    // address.
    bind(server.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bind(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sockaddr_in s = loopbackAddress(server.fd), c = loopbackAddress(client.fd);
    connect(server.fd, reinterpret_cast<sockaddr*>(&c), sizeof c);
    connect(client.fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
};

// The server: DTLS 1.2 over a socket BIO on its connected UDP socket.
struct TestServer {
  bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(DTLS_method())};
  bssl::UniquePtr<SSL> ssl;
  bool done = false;
  bool failed = false;

  // The client's certificate is the only one added to the store, so verification with
  // SSL_VERIFY_PEER succeeds only for that certificate.
  TestServer(int fd, const Credentials& own, const std::string& pinnedClientPem, bool requireClientCert) {
    SSL_CTX* c = ctx.get();
    EXPECT_TRUE(SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256"));
    // Only Ed25519 peer signatures are accepted, matching the Ed25519 credentials on both sides.
    static const uint16_t prefs[] = {SSL_SIGN_ED25519};
    EXPECT_TRUE(SSL_CTX_set_verify_algorithm_prefs(c, prefs, 1));
    EXPECT_TRUE(SSL_CTX_use_certificate(c, own.cert.get()));
    EXPECT_TRUE(SSL_CTX_use_PrivateKey(c, own.key.get()));
    bssl::UniquePtr<X509> pinned = certificateFromPem(pinnedClientPem);
    EXPECT_TRUE(X509_STORE_add_cert(SSL_CTX_get_cert_store(c), pinned.get()));
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends no certificate would still
    // complete the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    ssl.reset(SSL_new(c));
    // BIO_NOCLOSE leaves the descriptor to the SocketPair's Fd, which closes it.
    BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), bio, bio);
    // A fixed MTU of 1000, rather than one queried from the socket, bounds the size of handshake
    // datagrams.
    SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl.get(), 1000);
    SSL_set_accept_state(ssl.get());
  }

  // Makes one nonblocking handshake attempt and does nothing once done or failed is set. WANT_READ
  // and WANT_WRITE mean it is waiting for datagrams. Any other error sets failed and clears the
  // error queue so later calls are not confused by it.
  void step() {
    if (done || failed) return;
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) {
      done = true;
      return;
    }
    const int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      failed = true;
      ERR_clear_error();
      return;
    }
    timeval tv{};
    // A zero remaining timeout means the retransmission timer has expired, and
    // DTLSv1_handle_timeout resends the last flight so a lost datagram does not stall the
    // handshake.
    if (DTLSv1_get_timeout(ssl.get(), &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) DTLSv1_handle_timeout(ssl.get());
  }
};

class DtlsClientTest : public ::testing::Test {
 protected:
  SocketPair sockets;
  Credentials serverCreds = makeCredentials();
  Credentials clientCreds = makeCredentials();

  std::unique_ptr<DtlsClient> makeClient(const Credentials* own, const std::string& pinnedServerPem) {
    return makeClient(sockets, own, pinnedServerPem);
  }
  // The send callback writes to the client's connected socket, so every record goes to the
  // server's socket. own may be null, in which case no certificate is presented.
  static std::unique_ptr<DtlsClient> makeClient(SocketPair& pair, const Credentials* own,
                                                const std::string& pinnedServerPem) {
    DtlsClient::Config config;
    config.own = own;
    config.peerCertPem = pinnedServerPem;
    const int fd = pair.client.fd;
    return std::make_unique<DtlsClient>(config, [fd](const uint8_t* d, size_t n) { send(fd, d, n, 0); });
  }

  // Carries datagrams to the client and steps both sides until done() holds.
  bool run(DtlsClient& client, TestServer& server, const std::function<bool()>& done) {
    return run(sockets, client, server, done);
  }
  // The server's socket BIO reads and writes the socket itself. The client only gets what is
  // drained here: recv on the nonblocking socket returns -1 once it is empty, which ends the inner
  // loop. done() runs after both steps, so a condition that calls SSL_read also drives the server.
  static bool run(SocketPair& pair, DtlsClient& client, TestServer& server, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      server.step();
      uint8_t buf[4096];
      ssize_t n;
      while ((n = recv(pair.client.fd, buf, sizeof buf, 0)) > 0) client.deliver(buf, size_t(n));
      client.step();
      if (done()) return true;
      usleep(1000);
    }
    return false;
  }
};

TEST_F(DtlsClientTest, HandshakeDataBothWaysAndCloseNotify) {
  auto client = makeClient(&clientCreds, serverCreds.certPem);
  TestServer server(sockets.server.fd, serverCreds, clientCreds.certPem, true);
  // Both sides must report completion, because one side can finish before its last flight reaches
  // the other.
  ASSERT_TRUE(run(*client, server, [&] { return server.done && client->state() == DtlsClient::State::Established; }))
      << client->error();
  EXPECT_STREQ(SSL_get_cipher_name(server.ssl.get()), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(SSL_version(server.ssl.get()), DTLS1_2_VERSION);
  EXPECT_GT(client->sealOverhead(), 0u);

  // Client to server: one write, one record.
  const std::string hello = "from the agent";
  ASSERT_TRUE(client->write(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  char buf[2048];
  int n = -1;
  // n is captured by reference. SSL_read returns at most zero until the client's record has
  // arrived.
  ASSERT_TRUE(run(*client, server, [&] { return (n = SSL_read(server.ssl.get(), buf, sizeof buf)) > 0; }));
  EXPECT_EQ(std::string(buf, size_t(n)), hello);

  // Server to client.
  ASSERT_EQ(SSL_write(server.ssl.get(), "from the library", 16), 16);
  std::optional<DtlsClient::Bytes> record;
  ASSERT_TRUE(run(*client, server, [&] { return (record = client->read()).has_value(); }));
  EXPECT_EQ(std::string(record->begin(), record->end()), "from the library");

  // close_notify reaches the server as a clean end.
  client->close();
  // The state changes at once, before the close_notify reaches the server.
  EXPECT_EQ(client->state(), DtlsClient::State::Closed);
  ASSERT_TRUE(run(*client, server, [&] {
    const int r = SSL_read(server.ssl.get(), buf, sizeof buf);
    // SSL_ERROR_ZERO_RETURN means a close_notify was received, as opposed to a failed read.
    return r <= 0 && SSL_get_error(server.ssl.get(), r) == SSL_ERROR_ZERO_RETURN;
  }));
}

TEST_F(DtlsClientTest, ServerCloseNotifyEndsTheClient) {
  auto client = makeClient(&clientCreds, serverCreds.certPem);
  TestServer server(sockets.server.fd, serverCreds, clientCreds.certPem, true);
  ASSERT_TRUE(run(*client, server, [&] { return server.done && client->state() == DtlsClient::State::Established; }));
  // client->read() in the condition is what makes the client process the alert.
  SSL_shutdown(server.ssl.get());
  ASSERT_TRUE(run(*client, server, [&] {
    client->read();
    return client->state() == DtlsClient::State::Closed;
  }));
}

// Each case fixes which side must fail. For example, "no client certificate" gives own = nullptr
// while the server requires a certificate, so the server must fail. "client pins another server"
// pins other's certificate, so the real server certificate does not match and the client must
// fail.
TEST_F(DtlsClientTest, CertificateRefusals) {
  struct Case {
    const char* name;
    bool presentCert;
    bool presentOther;  // a certificate the server did not pin
    bool pinOtherServer;
    bool serverShouldFail;
    bool clientShouldFail;
  };
  const Case cases[] = {
      {"no client certificate", false, false, false, true, false},
      {"unpinned client certificate", true, true, false, true, false},
      {"client pins another server", true, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh socket pair per case keeps leftover datagrams from reaching the next case.
    SocketPair pair;
    Credentials other = makeCredentials();
    const Credentials* own = c.presentCert ? (c.presentOther ? &other : &clientCreds) : nullptr;
    auto client = makeClient(pair, own, c.pinOtherServer ? other.certPem : serverCreds.certPem);
    TestServer server(pair.server.fd, serverCreds, clientCreds.certPem, true);
    ASSERT_TRUE(run(pair, *client, server, [&] {
      return (!c.serverShouldFail || server.failed) &&
             (!c.clientShouldFail || client->state() == DtlsClient::State::Failed);
    }));
    // Whichever side refuses, the two must never both reach an established session.
    EXPECT_FALSE(server.done && client->state() == DtlsClient::State::Established);
  }
}

TEST(DtlsClientSetup, RefusesAnUnreadablePeerCertificate) {
  Credentials own = makeCredentials();
  DtlsClient::Config config;
  config.own = &own;
  config.peerCertPem = "not a certificate";
  // The constructor throws when the pinned PEM does not parse.
  EXPECT_THROW(DtlsClient(config, [](const uint8_t*, size_t) {}), std::runtime_error);
}

TEST(Credentials, Ed25519SelfSigned) {
  Credentials c = makeCredentials();
  EXPECT_EQ(EVP_PKEY_id(c.key.get()), EVP_PKEY_ED25519);
  bssl::UniquePtr<X509> cert = certificateFromPem(c.certPem);
  ASSERT_TRUE(cert);
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert.get()));
  // The certificate is self-signed, so it verifies with its own public key.
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_NE(c.keyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
  // Each call generates new credentials.
  EXPECT_NE(makeCredentials().certPem, c.certPem);
}

}  // namespace
}  // namespace fake_agent
