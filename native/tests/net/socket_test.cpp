/*
 * Tests the socket wrapper and its error mapping: how errno values become IoResult for general I/O
 * and for datagram sends, how Socket::create binds, connects and logs, and how send, recv and
 * close behave on UDP and TCP sockets over loopback. Sockets are IPv6, with IPv4 reached through
 * mapped addresses, and are non-blocking, so an empty receive is WouldBlock rather than a wait;
 * the tests therefore poll with waitFor before each receive they expect to succeed. LogCapture
 * records the library's log lines, and several tests compare the next free descriptor number
 * before and after to show that a failed create or close still releases its descriptor.
 */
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
#include <cstring>
#include <optional>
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

// Plain substring search in the captured log text.
bool contains(const std::string& log, const std::string& line) {
    return log.find(line) != std::string::npos;
}

TEST(IoResultFromErrno, MapsTheTable) {
    struct Case {
        int error;
        IoResult result;
    };
    // Interrupted, pending and not-yet-connected states all mean "try again"; ECONNRESET alone is
    // Closed, and 0 and everything else, ECONNREFUSED and EHOSTUNREACH included, is Error.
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

// A datagram that could not be sent: what may pass (a route, a firewall
// rule, full buffers) is "not now"; the rest maps as any error does. A TCP
// connect to an unreachable host still fails (the table above).
TEST(DatagramSendResult, TransientRefusalsAreNotNow) {
    struct Case {
        int error;
        IoResult result;
    };
    // Unlike in ioResultFromErrno, EHOSTUNREACH, ENETUNREACH, EPERM, EACCES, ENOBUFS, ENETDOWN and
    // EADDRNOTAVAIL become WouldBlock here, while errors that point at the socket, an argument or
    // the address family stay Error.
    const Case cases[] = {
        {EHOSTUNREACH, IoResult::WouldBlock}, {ENETUNREACH, IoResult::WouldBlock},
        {EPERM, IoResult::WouldBlock},        {EACCES, IoResult::WouldBlock},
        {ENOBUFS, IoResult::WouldBlock},      {ENETDOWN, IoResult::WouldBlock},
        {EADDRNOTAVAIL, IoResult::WouldBlock}, {EAGAIN, IoResult::WouldBlock},
        {EINTR, IoResult::WouldBlock},        {EMSGSIZE, IoResult::MessageTooLong},
        {ECONNRESET, IoResult::Closed},       {0, IoResult::Error},
        {EBADF, IoResult::Error},             {ENOTSOCK, IoResult::Error},
        {EINVAL, IoResult::Error},            {EAFNOSUPPORT, IoResult::Error},
        {ECONNREFUSED, IoResult::Error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hv::datagramSendResult(c.error), c.result) << "errno " << c.error;
    }
}

TEST(Socket, ADatagramTheSystemRefusesForNowIsNotAnError) {
    // The limited broadcast address is refused without SO_BROADCAST (EACCES).
    std::optional<Socket> socket = Socket::create(SocketConfig{}, SocketType::Udp);
    ASSERT_TRUE(socket);
    sockaddr_in6 broadcast{};
    const uint8_t address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255};
    broadcast.sin6_family = AF_INET6;
    broadcast.sin6_port = htons(9);
    std::memcpy(broadcast.sin6_addr.s6_addr, address, 16);
    const uint8_t datagram[4] = {1, 2, 3, 4};
    Socket& s = *socket;
    EXPECT_EQ(s.sendTo(broadcast, datagram), IoResult::WouldBlock);
    // Without a descriptor it can never succeed.
    ASSERT_EQ(s.close(), hv::NetResult::Ok);
    // After close there is no descriptor, so the same send is an Error rather than WouldBlock.
    EXPECT_EQ(s.sendTo(broadcast, datagram), IoResult::Error);
}

TEST(IsFatal, OnlyOkAndWouldBlockAreNot) {
    // Values 0 to 5 are cast straight to IoResult, and only 0 and 2 are expected to be non-fatal.
    for (int value = 0; value <= 5; ++value) {
        EXPECT_EQ(hv::isFatal(static_cast<IoResult>(value)), value != 0 && value != 2) << value;
    }
}

TEST(Socket, UdpOnAnyAddressChoosesAPortAndReceivesIpv4) {
    hvtest::LogCapture log;
    // Bound to :: on a port the system picks; localPort reads that port back.
    std::optional<Socket> receiver = Socket::create(SocketConfig{}, SocketType::Udp);
    ASSERT_TRUE(receiver);
    uint16_t port = 0;
    ASSERT_EQ(receiver->localPort(port), IoResult::Ok);
    ASSERT_NE(port, 0);

    SocketConfig senderConfig;
    senderConfig.srcHost = "127.0.0.1";
    senderConfig.destination = hvtest::mappedLoopback(port);
    std::optional<Socket> sender = Socket::create(senderConfig, SocketType::Udp);
    ASSERT_TRUE(sender);
    uint16_t senderPort = 0;
    ASSERT_EQ(sender->localPort(senderPort), IoResult::Ok);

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
        // Each datagram is filled with the low byte of its size, so its first byte tells which one
        // arrived; 500 becomes 244.
        std::vector<uint8_t> datagram(static_cast<size_t>(size), static_cast<uint8_t>(size));
        ASSERT_EQ(sender->send(datagram.data(), size), IoResult::Ok);
    }
    // Receives come in send order, each returning one whole datagram with its own length.
    for (int32_t size : sizes) {
        ASSERT_TRUE(hvtest::waitFor(receiver->descriptor(), POLLIN, 10000));
        uint8_t buffer[2048];
        int32_t length = -1;
        ASSERT_EQ(receiver->recv(buffer, sizeof buffer, length), IoResult::Ok);
        EXPECT_EQ(length, size);
        EXPECT_EQ(buffer[0], static_cast<uint8_t>(size));
    }

    uint8_t buffer[64];
    int32_t length = -1;
    // With nothing left the receive is WouldBlock and length is set to 0, not left at -1.
    EXPECT_EQ(receiver->recv(buffer, sizeof buffer, length), IoResult::WouldBlock);
    EXPECT_EQ(length, 0);

    uint32_t mtu = 0;
    EXPECT_EQ(receiver->mtu(mtu), hv::NetResult::Ok);
    EXPECT_EQ(mtu, 1500u);
}

TEST(Socket, DestinationWithPortZeroGivesTheShortCreationLine) {
    hvtest::LogCapture log;
    SocketConfig config;
    // Port 0 as the destination: the creation line is expected without its " to [...]" part.
    config.destination = hvtest::mappedLoopback(0);
    std::optional<Socket> socket = Socket::create(config, SocketType::Udp);
    const std::string lines = log.take();
    // Some systems refuse a connect to port 0, and then the test skips rather than fails.
    if (!socket) GTEST_SKIP() << "this system refuses a connect to port 0: " << lines;
    uint16_t port = 0;
    ASSERT_EQ(socket->localPort(port), IoResult::Ok);
    EXPECT_TRUE(contains(lines, "Created a UDP socket from [::]:" + std::to_string(port) + "\n"))
        << lines;
    EXPECT_FALSE(contains(lines, " to [")) << lines;
}

TEST(Socket, BindConflictFailsAndReleasesTheDescriptor) {
    std::optional<Socket> first = Socket::create(SocketConfig{}, SocketType::Udp);
    ASSERT_TRUE(first);
    uint16_t port = 0;
    ASSERT_EQ(first->localPort(port), IoResult::Ok);

    // Counted before the capture, which holds descriptors of its own until
    // it is taken.
    const int nextBefore = hvtest::nextFreeDescriptor();
    hvtest::LogCapture log;
    SocketConfig config;
    // Binding the port the first socket already holds fails with EADDRINUSE.
    config.srcPort = port;
    std::optional<Socket> second = Socket::create(config, SocketType::Udp);
    const std::string lines = log.take();
    EXPECT_FALSE(second);
    // The same next free number as before shows that the failed create closed the descriptor it
    // had opened.
    EXPECT_EQ(hvtest::nextFreeDescriptor(), nextBefore);
    EXPECT_TRUE(contains(lines, "Could not bind src, error: " + std::to_string(EADDRINUSE) + "\n"))
        << lines;
    EXPECT_TRUE(contains(lines, "Could not create Socket\n")) << lines;
    EXPECT_FALSE(contains(lines, "Created a")) << lines;
}

TEST(Socket, TcpConnectsWithoutWaitingAndCarriesBytes) {
    uint16_t listenPort = 0;
    // A listening TCP socket on loopback; its port comes back in listenPort.
    hvtest::Fd listener = hvtest::loopbackSocket(SOCK_STREAM, listenPort);
    ASSERT_GE(listener.get(), 0);

    hvtest::LogCapture log;
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(listenPort);
    // create returns before the handshake is done: the socket is non-blocking, and the accept and
    // the POLLOUT wait come only afterwards.
    std::optional<Socket> client = Socket::create(config, SocketType::Tcp);
    const std::string lines = log.take();
    ASSERT_TRUE(client) << lines;
    uint16_t localPort = 0;
    ASSERT_EQ(client->localPort(localPort), IoResult::Ok);
    EXPECT_TRUE(contains(lines, "Created a TCP socket from [::]:" + std::to_string(localPort) +
                                    " to [::ffff:127.0.0.1]:" + std::to_string(listenPort) + "\n"))
        << lines;
    EXPECT_EQ(fcntl(client->descriptor(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);

    hvtest::Fd server = hvtest::acceptWithin(listener.get(), 10000);
    ASSERT_GE(server.get(), 0);
    // Writability shows that the connect has finished.
    ASSERT_TRUE(hvtest::waitFor(client->descriptor(), POLLOUT, 10000));

    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(client->send(hello, sizeof hello), IoResult::Ok);
    char received[16] = {};
    ASSERT_EQ(recv(server.get(), received, sizeof received, 0), 5);
    EXPECT_EQ(std::string(received, 5), "hello");

    uint8_t buffer[16];
    int32_t length = -1;
    // The server has sent nothing yet, so the receive reports WouldBlock.
    EXPECT_EQ(client->recv(buffer, sizeof buffer, length), IoResult::WouldBlock);
    ASSERT_EQ(send(server.get(), "back", 4, 0), 4);
    ASSERT_TRUE(hvtest::waitFor(client->descriptor(), POLLIN, 10000));
    ASSERT_EQ(client->recv(buffer, sizeof buffer, length), IoResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), "back");

    // The end of the stream is a closed connection, not "try again".
    server.reset();
    ASSERT_TRUE(hvtest::waitFor(client->descriptor(), POLLIN, 10000));
    // A zero-byte read at the end of the stream maps to Closed, with length 0.
    EXPECT_EQ(client->recv(buffer, sizeof buffer, length), IoResult::Closed);
    EXPECT_EQ(length, 0);
}

TEST(Socket, SendToAResetPeerFailsWithoutSigpipe) {
    uint16_t listenPort = 0;
    hvtest::Fd listener = hvtest::loopbackSocket(SOCK_STREAM, listenPort);
    ASSERT_GE(listener.get(), 0);
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(listenPort);
    std::optional<Socket> client = Socket::create(config, SocketType::Tcp);
    ASSERT_TRUE(client);
    hvtest::Fd server = hvtest::acceptWithin(listener.get(), 10000);
    ASSERT_GE(server.get(), 0);
    hvtest::resetConnection(server);

    // The first send may still be taken before the reset is seen; a broken
    // pipe must come back as a result, not as a signal.
    const uint8_t data[64] = {};
    IoResult result = IoResult::Ok;
    // Up to 1000 sends 5 ms apart, about 5 s, until one fails; a write to a reset connection
    // raises SIGPIPE unless it is suppressed, and that would end the process here rather than
    // return a result.
    for (int i = 0; i < 1000 && result == IoResult::Ok; ++i) {
        result = client->send(data, sizeof data);
        if (result == IoResult::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(hv::isFatal(result)) << static_cast<int>(result);
    // Once a send has failed, further sends stay fatal.
    result = client->send(data, sizeof data);
    EXPECT_TRUE(hv::isFatal(result)) << static_cast<int>(result);
}

TEST(Socket, RefusedTcpConnectIsAnError) {
    // A loopback port with nothing listening on it.
    const uint16_t port = hvtest::closedLoopbackPort();
    const int nextBefore = hvtest::nextFreeDescriptor();
    hvtest::LogCapture log;
    SocketConfig config;
    config.destination = hvtest::mappedLoopback(port);
    std::optional<Socket> client = Socket::create(config, SocketType::Tcp);
    // The refusal may come from the connect at once or only later; both paths are accepted.
    if (!client) {
        // Refused at once: the connect itself reports it.
        const std::string lines = log.take();
        EXPECT_TRUE(
            contains(lines, "Could not connect dst, error: " + std::to_string(ECONNREFUSED) + "\n"))
            << lines;
        // The failed create leaves no descriptor open.
        EXPECT_EQ(hvtest::nextFreeDescriptor(), nextBefore);
        return;
    }
    log.take();
    // Waits for the connect to end; the refusal then surfaces in recv, which maps it to Error.
    ASSERT_TRUE(hvtest::waitFor(client->descriptor(), POLLOUT | POLLERR | POLLHUP, 10000));
    uint8_t buffer[8];
    int32_t length = -1;
    EXPECT_EQ(client->recv(buffer, sizeof buffer, length), IoResult::Error);
}

TEST(Socket, CloseIsIdempotentAndNeverClosesTwice) {
    std::optional<Socket> created = Socket::create(SocketConfig{}, SocketType::Tcp);
    ASSERT_TRUE(created);
    Socket& socket = *created;
    const int descriptor = socket.descriptor();
    ASSERT_GE(descriptor, 0);

    // Someone else closed it: the close fails, is logged and still releases
    // the descriptor. (The capture opens its file first so that it cannot
    // take over the number.)
    hvtest::LogCapture log;
    // Closing behind the wrapper's back makes its own close fail with EBADF.
    ASSERT_EQ(::close(descriptor), 0);
    EXPECT_EQ(socket.close(), hv::NetResult::Failed);
    EXPECT_EQ(socket.descriptor(), -1);
    EXPECT_EQ(socket.close(), hv::NetResult::Ok);
    const std::string lines = log.take();
    // find equals rfind only when the close error is logged once, which shows that the second
    // close does not try again.
    EXPECT_EQ(lines.find("Could not close socket, error: " + std::to_string(EBADF) + "\n"),
              lines.rfind("Could not close socket"))
        << lines;
    // The failed close also logs "Could not fully destroy Socket".
    EXPECT_TRUE(contains(lines, "Could not fully destroy Socket\n")) << lines;

    // Without a descriptor, sends and receives fail plainly.
    uint8_t buffer[8] = {};
    int32_t length = -1;
    // Without a descriptor both calls fail, and recv still resets length to 0.
    EXPECT_EQ(socket.recv(buffer, sizeof buffer, length), IoResult::Error);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(socket.send(buffer, sizeof buffer), IoResult::Error);
}

TEST(Socket, CloseOfAnOpenSocketIsQuiet) {
    std::optional<Socket> socket = Socket::create(SocketConfig{}, SocketType::Udp);
    ASSERT_TRUE(socket);
    hvtest::LogCapture log;
    // Closing an open socket twice gives Ok both times and logs nothing.
    EXPECT_EQ(socket->close(), hv::NetResult::Ok);
    EXPECT_EQ(socket->close(), hv::NetResult::Ok);
    EXPECT_EQ(log.take(), "");
}

}  // namespace
