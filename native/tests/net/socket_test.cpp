#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"

namespace {

using hv::IoResult;
using hv::Socket;
using hv::SocketConfig;
using hv::SocketType;

bool contains(const std::string& log, const std::string& line) {
    return log.find(line) != std::string::npos;
}

TEST(IoResultFromErrno, MapsTheTable) {
    struct Case {
        int error;
        IoResult result;
    };
    const Case cases[] = {
        {EINTR, IoResult::WouldBlock},
        {EAGAIN, IoResult::WouldBlock},
        {EWOULDBLOCK, IoResult::WouldBlock},
        {EINPROGRESS, IoResult::WouldBlock},
        {EALREADY, IoResult::WouldBlock},
        {ENOTCONN, IoResult::WouldBlock},
        {EPROTO, IoResult::WouldBlock},
        {EMSGSIZE, IoResult::MessageTooLong},
        {ECONNRESET, IoResult::Closed},
        {0, IoResult::Error},
        {ECONNREFUSED, IoResult::Error},
        {EPIPE, IoResult::Error},
        {EBADF, IoResult::Error},
        {EHOSTUNREACH, IoResult::Error},
        {ETIMEDOUT, IoResult::Error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hv::ioResultFromErrno(c.error), c.result) << "errno " << c.error;
    }
}

TEST(IsFatal, OnlyOkAndWouldBlockAreNot) {
    for (int value = 0; value <= 5; ++value) {
        EXPECT_EQ(hv::isFatal(static_cast<IoResult>(value)), value != 0 && value != 2) << value;
    }
}

TEST(Socket, UdpOnAnyAddressChoosesAPortAndReceivesIpv4) {
    hvtest::LogCapture log;
    uint32_t error = 1;
    Socket receiver(SocketConfig{}, SocketType::Udp, error);
    ASSERT_EQ(error, 0u);
    uint16_t port = 0;
    ASSERT_EQ(receiver.localPort(port), IoResult::Ok);
    ASSERT_NE(port, 0);

    SocketConfig senderConfig;
    senderConfig.srcHost = "127.0.0.1";
    senderConfig.destination = hvtest::mappedLoopback(port);
    Socket sender(senderConfig, SocketType::Udp, error);
    ASSERT_EQ(error, 0u);
    uint16_t senderPort = 0;
    ASSERT_EQ(sender.localPort(senderPort), IoResult::Ok);

    const std::string lines = log.take();
    EXPECT_TRUE(contains(lines, "Resolved any to ::\n")) << lines;
    EXPECT_TRUE(contains(lines, "Created a UDP socket from [::]:" + std::to_string(port) + "\n"))
        << lines;
    EXPECT_TRUE(contains(lines, "Resolved 127.0.0.1 to ::ffff:127.0.0.1\n")) << lines;
    EXPECT_TRUE(contains(
        lines, "Created a UDP socket from [::ffff:127.0.0.1]:" + std::to_string(senderPort) +
                   " to [::ffff:127.0.0.1]:" + std::to_string(port) + "\n"))
        << lines;

    // Datagrams keep their boundaries.
    const std::vector<int32_t> sizes = {1, 500, 1400};
    for (int32_t size : sizes) {
        std::vector<uint8_t> datagram(static_cast<size_t>(size), static_cast<uint8_t>(size));
        ASSERT_EQ(sender.send(datagram.data(), size), IoResult::Ok);
    }
    for (int32_t size : sizes) {
        ASSERT_TRUE(hvtest::waitFor(receiver.descriptor(), POLLIN, 10000));
        uint8_t buffer[2048];
        int32_t length = -1;
        ASSERT_EQ(receiver.recv(buffer, sizeof buffer, length), IoResult::Ok);
        EXPECT_EQ(length, size);
        EXPECT_EQ(buffer[0], static_cast<uint8_t>(size));
    }

    uint8_t buffer[64];
    int32_t length = -1;
    EXPECT_EQ(receiver.recv(buffer, sizeof buffer, length), IoResult::WouldBlock);
    EXPECT_EQ(length, 0);

    uint32_t mtu = 0;
    EXPECT_EQ(receiver.mtu(mtu), 0);
    EXPECT_EQ(mtu, 1500u);
}

TEST(Socket, DestinationWithPortZeroGivesTheShortCreationLine) {
    hvtest::LogCapture log;
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(0);
    uint32_t error = 1;
    Socket socket(config, SocketType::Udp, error);
    const std::string lines = log.take();
    if (error != 0) GTEST_SKIP() << "this system refuses a connect to port 0: " << lines;
    uint16_t port = 0;
    ASSERT_EQ(socket.localPort(port), IoResult::Ok);
    EXPECT_TRUE(contains(lines, "Created a UDP socket from [::]:" + std::to_string(port) + "\n"))
        << lines;
    EXPECT_FALSE(contains(lines, " to [")) << lines;
}

TEST(Socket, BindConflictFailsAndReleasesTheDescriptor) {
    uint32_t error = 1;
    Socket first(SocketConfig{}, SocketType::Udp, error);
    ASSERT_EQ(error, 0u);
    uint16_t port = 0;
    ASSERT_EQ(first.localPort(port), IoResult::Ok);

    hvtest::LogCapture log;
    SocketConfig config;
    config.srcPort = port;
    Socket second(config, SocketType::Udp, error);
    const std::string lines = log.take();
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(second.descriptor(), -1);
    EXPECT_TRUE(contains(lines, "Could not bind src, error: " + std::to_string(EADDRINUSE) + "\n"))
        << lines;
    EXPECT_TRUE(contains(lines, "Could not create Socket\n")) << lines;
    EXPECT_FALSE(contains(lines, "Created a")) << lines;
}

TEST(Socket, TcpConnectsWithoutWaitingAndCarriesBytes) {
    uint16_t listenPort = 0;
    hvtest::Fd listener = hvtest::loopbackSocket(SOCK_STREAM, listenPort);
    ASSERT_GE(listener.get(), 0);

    hvtest::LogCapture log;
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(listenPort);
    uint32_t error = 1;
    Socket client(config, SocketType::Tcp, error);
    const std::string lines = log.take();
    ASSERT_EQ(error, 0u) << lines;
    uint16_t localPort = 0;
    ASSERT_EQ(client.localPort(localPort), IoResult::Ok);
    EXPECT_TRUE(contains(lines, "Created a TCP socket from [::]:" + std::to_string(localPort) +
                                    " to [::ffff:127.0.0.1]:" + std::to_string(listenPort) + "\n"))
        << lines;
    EXPECT_EQ(fcntl(client.descriptor(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);

    hvtest::Fd server = hvtest::acceptWithin(listener.get(), 10000);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(hvtest::waitFor(client.descriptor(), POLLOUT, 10000));

    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(client.send(hello, sizeof hello), IoResult::Ok);
    char received[16] = {};
    ASSERT_EQ(recv(server.get(), received, sizeof received, 0), 5);
    EXPECT_EQ(std::string(received, 5), "hello");

    uint8_t buffer[16];
    int32_t length = -1;
    EXPECT_EQ(client.recv(buffer, sizeof buffer, length), IoResult::WouldBlock);
    ASSERT_EQ(send(server.get(), "back", 4, 0), 4);
    ASSERT_TRUE(hvtest::waitFor(client.descriptor(), POLLIN, 10000));
    ASSERT_EQ(client.recv(buffer, sizeof buffer, length), IoResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), "back");

    // The end of the stream is a closed connection, not "try again".
    server.reset();
    ASSERT_TRUE(hvtest::waitFor(client.descriptor(), POLLIN, 10000));
    EXPECT_EQ(client.recv(buffer, sizeof buffer, length), IoResult::Closed);
    EXPECT_EQ(length, 0);
}

TEST(Socket, SendToAResetPeerFailsWithoutSigpipe) {
    uint16_t listenPort = 0;
    hvtest::Fd listener = hvtest::loopbackSocket(SOCK_STREAM, listenPort);
    ASSERT_GE(listener.get(), 0);
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(listenPort);
    uint32_t error = 1;
    Socket client(config, SocketType::Tcp, error);
    ASSERT_EQ(error, 0u);
    hvtest::Fd server = hvtest::acceptWithin(listener.get(), 10000);
    ASSERT_GE(server.get(), 0);
    hvtest::resetConnection(server);

    // The first send may still be taken before the reset is seen; a broken
    // pipe must come back as a result, not as a signal.
    const uint8_t data[64] = {};
    IoResult result = IoResult::Ok;
    for (int i = 0; i < 1000 && result == IoResult::Ok; ++i) {
        result = client.send(data, sizeof data);
        if (result == IoResult::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(hv::isFatal(result)) << static_cast<int>(result);
    result = client.send(data, sizeof data);
    EXPECT_TRUE(hv::isFatal(result)) << static_cast<int>(result);
}

TEST(Socket, RefusedTcpConnectIsAnError) {
    const uint16_t port = hvtest::closedLoopbackPort();
    hvtest::LogCapture log;
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(port);
    uint32_t error = 1;
    Socket client(config, SocketType::Tcp, error);
    if (error != 0) {
        // Refused at once: the connect itself reports it.
        const std::string lines = log.take();
        EXPECT_TRUE(
            contains(lines, "Could not connect dst, error: " + std::to_string(ECONNREFUSED) + "\n"))
            << lines;
        EXPECT_EQ(client.descriptor(), -1);
        return;
    }
    log.take();
    ASSERT_TRUE(hvtest::waitFor(client.descriptor(), POLLOUT | POLLERR | POLLHUP, 10000));
    uint8_t buffer[8];
    int32_t length = -1;
    EXPECT_EQ(client.recv(buffer, sizeof buffer, length), IoResult::Error);
}

TEST(Socket, CloseIsIdempotentAndNeverClosesTwice) {
    uint32_t error = 1;
    Socket socket(SocketConfig{}, SocketType::Tcp, error);
    ASSERT_EQ(error, 0u);
    const int descriptor = socket.descriptor();
    ASSERT_GE(descriptor, 0);

    // Someone else closed it: the close fails, is logged and still releases
    // the descriptor. (The capture opens its file first so that it cannot
    // take over the number.)
    hvtest::LogCapture log;
    ASSERT_EQ(::close(descriptor), 0);
    EXPECT_EQ(socket.close(), 1);
    EXPECT_EQ(socket.descriptor(), -1);
    EXPECT_EQ(socket.close(), 0);
    const std::string lines = log.take();
    EXPECT_EQ(lines.find("Could not close socket, error: " + std::to_string(EBADF) + "\n"),
              lines.rfind("Could not close socket"))
        << lines;
    EXPECT_TRUE(contains(lines, "Could not fully destroy Socket\n")) << lines;

    // Without a descriptor, sends and receives fail plainly.
    uint8_t buffer[8] = {};
    int32_t length = -1;
    EXPECT_EQ(socket.recv(buffer, sizeof buffer, length), IoResult::Error);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(socket.send(buffer, sizeof buffer), IoResult::Error);
}

TEST(Socket, CloseOfAnOpenSocketIsQuiet) {
    uint32_t error = 1;
    Socket socket(SocketConfig{}, SocketType::Udp, error);
    ASSERT_EQ(error, 0u);
    hvtest::LogCapture log;
    EXPECT_EQ(socket.close(), 0);
    EXPECT_EQ(socket.close(), 0);
    EXPECT_EQ(log.take(), "");
}

}  // namespace
