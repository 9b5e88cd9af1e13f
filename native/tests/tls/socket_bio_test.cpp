#include "tls/socket_bio.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "raw_tls_server.h"
#include "test_pki.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"

namespace {

using hv::IoResult;
using hv::SocketBio;
using hv::SocketConfig;
using hv::SocketType;

bool contains(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// A SocketBio connected to a loopback listener, and the accepted end.
struct Connected {
    uint16_t port = 0;
    hvtest::Fd listener;
    std::unique_ptr<SocketBio> bio;
    hvtest::Fd server;

    bool open() {
        listener = hvtest::loopbackSocket(SOCK_STREAM, port);
        if (listener.get() < 0) return false;
        SocketConfig config;
        config.destination = hvtest::mappedLoopback(port);
        bio = SocketBio::create(config, SocketType::Tcp);
        if (!bio) return false;
        server = hvtest::acceptWithin(listener.get(), 10000);
        return server.get() >= 0 && hvtest::waitFor(bio->socket().descriptor(), POLLOUT, 10000);
    }
};

TEST(SocketBio, AnswersOnlyFlush) {
    Connected c;
    ASSERT_TRUE(c.open());
    BIO* bio = c.bio->bioPair().readBio;
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(c.bio->bioPair().writeBio, bio);
    EXPECT_FALSE(c.bio->bioPair().ownedBySsl);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 0);
    uint32_t mtu = 0;
    EXPECT_EQ(c.bio->socket().mtu(mtu), hv::NetResult::Ok);
    EXPECT_EQ(mtu, 1500u);
}

TEST(SocketBio, BioReadsAndWritesTheSocket) {
    Connected c;
    ASSERT_TRUE(c.open());
    BIO* bio = c.bio->bioPair().readBio;

    char buffer[64];
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_read(bio));

    ASSERT_EQ(BIO_write(bio, "ping", 4), 4);
    char received[8] = {};
    ASSERT_EQ(recv(c.server.get(), received, sizeof received, 0), 4);
    EXPECT_EQ(std::string(received, 4), "ping");

    ASSERT_EQ(send(c.server.get(), "pong", 4, 0), 4);
    ASSERT_TRUE(hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 10000));
    ASSERT_EQ(BIO_read(bio, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST(SocketBio, EndOfStreamAndResetAreNotRetried) {
    {
        Connected c;
        ASSERT_TRUE(c.open());
        BIO* bio = c.bio->bioPair().readBio;
        c.server.reset();
        ASSERT_TRUE(hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 10000));
        char buffer[16];
        EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 0);
        EXPECT_FALSE(BIO_should_retry(bio));
    }
    {
        Connected c;
        ASSERT_TRUE(c.open());
        BIO* bio = c.bio->bioPair().readBio;
        hvtest::resetConnection(c.server);
        ASSERT_TRUE(hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 10000));
        char buffer[16];
        EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
        EXPECT_FALSE(BIO_should_retry(bio));
    }
}

TEST(SocketBio, DirectReadAndWrite) {
    Connected c;
    ASSERT_TRUE(c.open());
    uint8_t buffer[16];
    int32_t length = sizeof buffer;
    EXPECT_EQ(c.bio->read(buffer, length), IoResult::WouldBlock);
    EXPECT_EQ(length, 0);

    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(c.bio->write(data, sizeof data), IoResult::Ok);
    char received[8];
    ASSERT_EQ(recv(c.server.get(), received, sizeof received, 0), 3);

    ASSERT_EQ(send(c.server.get(), "xy", 2, 0), 2);
    ASSERT_TRUE(hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 10000));
    length = sizeof buffer;
    ASSERT_EQ(c.bio->read(buffer, length), IoResult::Ok);
    EXPECT_EQ(length, 2);

    c.server.reset();
    ASSERT_TRUE(hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 10000));
    length = sizeof buffer;
    EXPECT_EQ(c.bio->read(buffer, length), IoResult::Closed);
}

// The peer reads nothing and the send buffer is small, so a large write is
// taken only in part.
bool shrinkSendBuffer(Connected& c) {
    const int size = 4096;
    return setsockopt(c.bio->socket().descriptor(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) ==
               0 &&
           setsockopt(c.server.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

TEST(SocketBio, ShortWritesFailAndNameBothLengths) {
    const std::vector<uint8_t> big(8 * 1024 * 1024, 0x42);
    const int32_t size = static_cast<int32_t>(big.size());
    {
        Connected c;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(shrinkSendBuffer(c));
        hvtest::LogCapture log;
        EXPECT_EQ(c.bio->write(big.data(), size), IoResult::Error);
        const std::string lines = log.take();
        EXPECT_TRUE(
            contains(lines, "Could not send " + std::to_string(size) + " bytes, only sent "))
            << lines;
        // Single bytes are never cut: once the buffer is full they wait.
        const uint8_t one = 1;
        IoResult result = IoResult::Ok;
        for (int i = 0; i < 1000000 && result == IoResult::Ok; ++i) result = c.bio->write(&one, 1);
        EXPECT_EQ(result, IoResult::WouldBlock);
    }
    {
        Connected c;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(shrinkSendBuffer(c));
        BIO* bio = c.bio->bioPair().writeBio;
        hvtest::LogCapture log;
        EXPECT_EQ(BIO_write(bio, big.data(), size), -1);
        EXPECT_FALSE(BIO_should_retry(bio));
        const std::string lines = log.take();
        EXPECT_TRUE(
            contains(lines, "Could not send " + std::to_string(size) + " bytes, only sent "))
            << lines;
        int written = 1;
        for (int i = 0; i < 1000000 && written == 1; ++i) written = BIO_write(bio, "x", 1);
        EXPECT_EQ(written, -1);
        EXPECT_TRUE(BIO_should_retry(bio));
        EXPECT_TRUE(BIO_should_write(bio));
    }
}

TEST(SocketBio, FailedSocketFailsItAndLeavesNothingOpen) {
    uint16_t port = 0;
    hvtest::Fd taken = hvtest::loopbackSocket(SOCK_STREAM, port);
    ASSERT_GE(taken.get(), 0);
    const int nextBefore = hvtest::nextFreeDescriptor();  // before the capture's own
    hvtest::LogCapture log;
    SocketConfig config;
    config.srcHost = "127.0.0.1";
    config.srcPort = port;
    const std::unique_ptr<SocketBio> bio = SocketBio::create(config, SocketType::Tcp);
    const std::string lines = log.take();
    EXPECT_EQ(bio, nullptr);
    const size_t bind = lines.find("Could not bind src, error: ");
    const size_t socket = lines.find("Could not create Socket\n");
    const size_t socketBio = lines.find("Could not create SocketBio\n");
    ASSERT_NE(socketBio, std::string::npos) << lines;
    EXPECT_LT(bind, socket) << lines;
    EXPECT_LT(socket, socketBio) << lines;
    EXPECT_EQ(hvtest::nextFreeDescriptor(), nextBefore);
}

// A TLS client built from the library's context and connection over a
// SocketBio, against a TLS server made directly with the TLS library.
class SocketBioTls : public testing::Test {
protected:
    void SetUp() override {
        serverCredentials = hvtest::makeEd25519Credentials("relay.test");
        ASSERT_FALSE(serverCredentials.certPem.empty());
        ASSERT_TRUE(c.open());
        ASSERT_EQ(fcntl(c.server.get(), F_SETFL, O_NONBLOCK), 0);
        ASSERT_TRUE(server.start(serverCredentials, BIO_new_socket(c.server.get(), BIO_NOCLOSE)));

        hv::TlsConfig config;
        config.peerCertPem = serverCredentials.certPem;
        config.peerHost = "relay.test";
        config.cipherList = hv::kRelayTunnelCipherList;
        config.method = hv::SslMethod::Tls;
        context = hv::SslContext::create(config);
        ASSERT_TRUE(context);
        hv::SslOptions options;
        options.sniHost = "relay.test";
        client = hv::SslConnection::create(*context, c.bio->bioPair(), options);
        ASSERT_TRUE(client);
        ASSERT_TRUE(c.bio->bioPair().ownedBySsl);
    }
    void TearDown() override {
        if (client) {
            int32_t raw = 0;
            client->destroy(false, raw);
        }
    }

    bool handshake() {
        bool clientDone = false;
        bool serverDone = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(clientDone && serverDone) && std::chrono::steady_clock::now() < deadline) {
            int32_t raw = 0;
            int32_t errorClass = 0;
            if (!clientDone) {
                clientDone = client->handshake(raw) == hv::TlsResult::Ok;
                if (!clientDone && hv::isFatal(client->toIoResult(raw, errorClass))) return false;
            }
            if (!serverDone) {
                const int step = server.step();
                if (step < 0) return false;
                serverDone = step == 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return clientDone && serverDone;
    }

    // Reads until a record arrives or the result is fatal.
    IoResult readRecord(std::string& record) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            uint8_t buffer[4096];
            int32_t length = sizeof buffer;
            int32_t raw = 0;
            if (client->read(buffer, length, raw) == hv::TlsResult::Ok) {
                record.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
                return IoResult::Ok;
            }
            int32_t errorClass = 0;
            const IoResult result = client->toIoResult(raw, errorClass);
            if (result != IoResult::WouldBlock) return result;
            hvtest::waitFor(c.bio->socket().descriptor(), POLLIN, 100);
        }
        return IoResult::WouldBlock;
    }

    hvtest::Credentials serverCredentials;
    Connected c;
    hvtest::RawTlsServer server;
    std::optional<hv::SslContext> context;
    std::optional<hv::SslConnection> client;
};

TEST_F(SocketBioTls, CarriesRecordsBothWays) {
    ASSERT_TRUE(handshake());
    int32_t raw = 0;
    ASSERT_EQ(client->write(reinterpret_cast<const uint8_t*>("first"), 5, raw), hv::TlsResult::Ok);
    ASSERT_EQ(client->write(reinterpret_cast<const uint8_t*>("second"), 6, raw), hv::TlsResult::Ok);
    std::string got;
    for (int i = 0; i < 20000 && got.empty(); ++i) {
        got = server.read();
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, "first");
    EXPECT_EQ(server.read(), "second");

    ASSERT_TRUE(server.write("one"));
    ASSERT_TRUE(server.write("two"));
    std::string record;
    ASSERT_EQ(readRecord(record), IoResult::Ok);
    EXPECT_EQ(record, "one");
    ASSERT_EQ(readRecord(record), IoResult::Ok);
    EXPECT_EQ(record, "two");
}

TEST_F(SocketBioTls, PeerCloseNotifyIsClosed) {
    ASSERT_TRUE(handshake());
    SSL_shutdown(server.ssl());
    hvtest::LogCapture log;
    std::string record;
    EXPECT_EQ(readRecord(record), IoResult::Closed);
    EXPECT_TRUE(contains(log.take(), "Received close_notify\n"));
}

TEST_F(SocketBioTls, EndOfStreamWithoutCloseNotifyFails) {
    ASSERT_TRUE(handshake());
    c.server.reset();
    std::string record;
    EXPECT_EQ(readRecord(record), IoResult::Closed);
}

TEST_F(SocketBioTls, ResetFails) {
    ASSERT_TRUE(handshake());
    hvtest::resetConnection(c.server);
    std::string record;
    EXPECT_EQ(readRecord(record), IoResult::Closed);
}

}  // namespace
